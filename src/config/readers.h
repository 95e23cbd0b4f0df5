#pragma once
#include <RcppArmadillo.h>
#include <string>

// Read one named element of a list into `out`, or copy `fallback` when the list has
// no names, no element of that name, or a NULL element there. A present element of
// the wrong kind raises Rcpp's conversion error and leaves `out` untouched.
void assign_str(std::string& out, const Rcpp::List& list, const std::string& name,
                const std::string& fallback);
void assign_bool(bool& out, const Rcpp::List& list, const std::string& name,
                 const bool& fallback);
// Values that do not fit an unsigned 32-bit integer (negative, NA, NaN, >= 2^32) or
// are not whole numbers are refused with an error naming the key instead of being
// wrapped around or truncated.
void assign_unsigned_int(unsigned int& out, const Rcpp::List& list,
                         const std::string& name, const unsigned int& fallback);
void assign_double(double& out, const Rcpp::List& list, const std::string& name,
                   const double& fallback);
void assign_vec(arma::Col<double>& out, const Rcpp::List& list,
                const std::string& name, const arma::Col<double>& fallback);
void assign_mat(arma::Mat<double>& out, const Rcpp::List& list,
                const std::string& name, const arma::Mat<double>& fallback);

// A number as R prints it in a message: "NA", "NaN", or up to 15 significant digits.
std::string format_number(const double& x);

// Setting checks shared by the fit and the simulation: `key` names the setting and
// `what` says what it is, in the error message.
void require_positive(const double& x, const char* key, const char* what);  // positive and finite
void require_finite(const double& x, const char* key, const char* what);

// Checked double -> unsigned conversion for counts and labels that come from outside:
// a value out of range or with a fractional part is refused, never truncated.
// `what` names the argument or key in the error message.
unsigned int checked_unsigned(double x, const std::string& what);
// Rcpp's scalar conversion (same messages for a wrong length or type), then the check.
unsigned int as_checked_unsigned(SEXP x, const std::string& what);
