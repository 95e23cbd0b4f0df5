#pragma once
#include <Rcpp.h>

#include <string>

// Raises an R warning from C++. Where warnings are turned into errors
// (options(warn = 2)) or a calling handler exits (tryCatch(warning = ...)), R
// leaves the warning call by a long jump, which would skip the destructors of
// everything the routine holds. unwindProtect turns that jump into a C++
// exception instead; the objects are released on the way out, and the
// routine's END_RCPP resumes the jump.
inline void r_warning(const std::string& text) {
  Rcpp::unwindProtect([&]() -> SEXP {
    Rf_warning("%s", text.c_str());
    return R_NilValue;
  });
}
