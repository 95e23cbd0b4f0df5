#pragma once
#include <RcppArmadillo.h>
#include <string>

// A list as the readers see it: the list itself, the argument it came in by
// ("model_spec", "sampler_spec", ...) and the function that builds complete lists of
// its kind. Both names only serve the messages, so that an element that is missing
// or of the wrong kind is named together with its list; a plain list converts to a
// spec_list without them.
struct spec_list {
  spec_list(const Rcpp::List& list, const char* arg = nullptr, const char* builder = nullptr)
      : list(list), arg(arg), builder(builder) {}
  Rcpp::List list;
  const char* arg;
  const char* builder;
};

// Read one named element of a list into `out`, or copy `fallback` when the list has
// no names, no element of that name, or a NULL element there. A present element of
// the wrong kind is refused with a message naming the key (and its list) and what it
// must be, Rcpp's own text following in parentheses; `out` is then left untouched.
void assign_str(std::string& out, const spec_list& list, const std::string& name,
                const std::string& fallback);
// A logical NA is refused: read as TRUE it would quietly fit another model.
void assign_bool(bool& out, const spec_list& list, const std::string& name,
                 const bool& fallback);
// Values that do not fit an unsigned 32-bit integer (negative, NA, NaN, >= 2^32) or
// are not whole numbers are refused with an error naming the key instead of being
// wrapped around or truncated.
void assign_unsigned_int(unsigned int& out, const spec_list& list,
                         const std::string& name, const unsigned int& fallback);
// `must` replaces "a single number" in the message where the setting needs saying
// more precisely.
void assign_double(double& out, const spec_list& list, const std::string& name,
                   const double& fallback, const char* must = nullptr);
void assign_vec(arma::Col<double>& out, const spec_list& list,
                const std::string& name, const arma::Col<double>& fallback);
void assign_mat(arma::Mat<double>& out, const spec_list& list,
                const std::string& name, const arma::Mat<double>& fallback);

// The element stored under `name`, read without a fallback: a list without names, or
// one that lacks the key, is refused naming the list, the key and the builder.
SEXP required_element(const spec_list& list, const std::string& name);

// A number as R prints it in a message: "NA", "NaN", or up to 15 significant digits.
std::string format_number(const double& x);

// Setting checks shared by the fit and the simulation: `key` names the setting and
// `what` says what it is, in the error message.
void require_positive(const double& x, const char* key, const char* what);  // positive and finite
void require_finite(const double& x, const char* key, const char* what);

// The refusal of a B0 or Psi0 (`key`) that is not positive definite as the dense
// multivariate Gaussian kernel holds it: one text for the settings, the kernel's
// constructors, its baseline update and the simulated data.
[[noreturn]] void nw_refuse_not_positive_definite(const char* key);

// Checked double -> unsigned conversion for counts and labels that come from outside:
// a value out of range or with a fractional part is refused, never truncated.
// `what` names the argument or key in the error message.
unsigned int checked_unsigned(double x, const std::string& what);

// Conversions of one argument or list element by Rcpp's rules, each refusing what it
// cannot convert with a message that names the argument (`list`: the list it came
// from, if any) and says what it must be, followed by Rcpp's text in parentheses.
double as_number(SEXP x, const std::string& name, const char* list = nullptr, const char* must = nullptr);
bool as_flag(SEXP x, const std::string& name, const char* list = nullptr);
std::string as_text(SEXP x, const std::string& name, const char* list = nullptr);
unsigned int as_checked_unsigned(SEXP x, const std::string& what, const char* list = nullptr);
Rcpp::NumericVector as_numeric_vector(SEXP x, const std::string& name, const char* list = nullptr,
                                      const char* must = "a numeric vector");
Rcpp::NumericMatrix as_numeric_matrix(SEXP x, const std::string& name, const char* list = nullptr,
                                      const char* must = "a numeric matrix");
// A list argument that has no sensible reading as anything else: a list (a data frame
// is one) or, when `null_ok`, NULL. `must` says what it must be.
SEXP as_list_argument(SEXP x, const char* name, const char* must, const bool& null_ok);
