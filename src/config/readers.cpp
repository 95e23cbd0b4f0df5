#include "config/readers.h"

#include <cmath>
#include <cstdio>

namespace {

// The element stored under `name` (first occurrence), or NULL when the list has no
// names, no such name, or a NULL element there.
SEXP find_element(const Rcpp::List& list, const std::string& name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (Rf_isNull(names)) return R_NilValue;
  const R_xlen_t len = Rf_xlength(names);
  for (R_xlen_t i = 0; i < len; ++i) {
    if (name == CHAR(STRING_ELT(names, i))) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

}  // namespace

std::string format_number(const double& x) {
  if (R_IsNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char value[64];
  std::snprintf(value, sizeof value, "%.15g", x);
  return value;
}

void require_positive(const double& x, const char* key, const char* what) {
  if (!(x > 0.0) || !std::isfinite(x))
    Rcpp::stop(std::string("'") + key + "' (" + what + ") must be positive and finite; it is " + format_number(x) + ".");
}

void require_finite(const double& x, const char* key, const char* what) {
  if (!std::isfinite(x))
    Rcpp::stop(std::string("'") + key + "' (" + what + ") must be a finite number; it is " + format_number(x) + ".");
}

unsigned int checked_unsigned(double x, const std::string& what) {
  // 4294967296 = 2^32: anything at or above it would wrap around
  if (!(x >= 0.0 && x < 4294967296.0))
    Rcpp::stop("'" + what + "' must be a number between 0 and 4294967295, not " +
               format_number(x) + ".");
  // The cast would drop a fractional part, and K = 2.5 would quietly fit K = 2.
  if (x != std::floor(x))
    Rcpp::stop("'" + what + "' must be a whole number; it is " + format_number(x) + ".");
  return static_cast<unsigned int>(x);
}

unsigned int as_checked_unsigned(SEXP x, const std::string& what) {
  return checked_unsigned(Rcpp::as<double>(x), what);
}

void assign_str(std::string& out, const Rcpp::List& list, const std::string& name,
                const std::string& fallback) {
  SEXP el = find_element(list, name);
  out = Rf_isNull(el) ? fallback : Rcpp::as<std::string>(el);
}

void assign_bool(bool& out, const Rcpp::List& list, const std::string& name,
                 const bool& fallback) {
  SEXP el = find_element(list, name);
  out = Rf_isNull(el) ? fallback : Rcpp::as<bool>(el);
}

void assign_unsigned_int(unsigned int& out, const Rcpp::List& list,
                         const std::string& name, const unsigned int& fallback) {
  SEXP el = find_element(list, name);
  out = Rf_isNull(el) ? fallback : as_checked_unsigned(el, name);
}

void assign_double(double& out, const Rcpp::List& list, const std::string& name,
                   const double& fallback) {
  SEXP el = find_element(list, name);
  out = Rf_isNull(el) ? fallback : Rcpp::as<double>(el);
}

void assign_vec(arma::Col<double>& out, const Rcpp::List& list, const std::string& name,
                const arma::Col<double>& fallback) {
  SEXP el = find_element(list, name);
  if (Rf_isNull(el)) {
    out = fallback;
    return;
  }
  arma::Col<double> value = Rcpp::as<arma::Col<double>>(el);
  out = std::move(value);
}

void assign_mat(arma::Mat<double>& out, const Rcpp::List& list, const std::string& name,
                const arma::Mat<double>& fallback) {
  SEXP el = find_element(list, name);
  if (Rf_isNull(el)) {
    out = fallback;
    return;
  }
  arma::Mat<double> value = Rcpp::as<arma::Mat<double>>(el);
  out = std::move(value);
}
