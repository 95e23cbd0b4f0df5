/*
 * Turns elements of the R lists that specify a model and sampler into C++ values. Bad values are
 * refused with a message that names the key and its list, says what the value must be and what it
 * is, and ends with Rcpp's own conversion text. Keys are fetched in two ways: required_element
 * stops when a key is absent, while the assign_ functions look the key up with find_element and
 * take the caller's fallback when it is absent or NULL. Both then hand the element to the same as_
 * converters, which add checks Rcpp skips: NA for flags, wholeness and range for counts.
 */
#include "config/readers.h"

#include <cmath>
#include <cstdio>

namespace {

// The element stored under `name` (first occurrence), or NULL when the list has no
// names, no such name, or a NULL element there.
SEXP find_element(const Rcpp::List& list, const std::string& name) {
  // Names are compared in order, so a duplicated name yields its first element; a list with no
  // names attribute is treated as holding nothing.
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (Rf_isNull(names)) return R_NilValue;
  const R_xlen_t len = Rf_xlength(names);
  for (R_xlen_t i = 0; i < len; ++i) {
    if (name == CHAR(STRING_ELT(names, i))) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// How a message names a value: "'m'", or "'m' in 'sampler_spec'".
std::string subject(const std::string& name, const char* list) {
  std::string s = "'" + name + "'";
  if (list != nullptr) s += std::string(" in '") + list + "'";
  return s;
}

std::string its_type(SEXP x) {
  // A factor is tested first because its storage type is integer, and it would otherwise be
  // reported as an integer.
  if (Rf_isFactor(x)) return "it is a factor";
  return std::string("it is of type ") + Rf_type2char(static_cast<SEXPTYPE>(TYPEOF(x)));
}

std::string its_length(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  if (n == 0) return "it is empty";
  return "it has " + std::to_string(n) + " values";
}

// Rcpp's conversion texts are what callers have always seen for these failures, so
// they stay at the end of the message, after what the value must be.
[[noreturn]] void refuse(const std::string& who, const std::string& must, const std::string& it,
                         const std::exception& e) {
  // The result reads, for example, "'xi' in 'sampler_spec' must be a single number; it has 2
  // values (...)", with Rcpp's text in the brackets.
  Rcpp::stop(who + " must be " + must + "; " + it + " (" + e.what() + ")");
}

// Rcpp's scalar conversion checks the length before the type.
std::string scalar_fault(SEXP x) { return Rf_length(x) != 1 ? its_length(x) : its_type(x); }

}  // namespace

std::string format_number(const double& x) {
  // R's NA is itself a NaN, so it is tested before std::isnan to keep the two apart; %.15g then
  // prints up to 15 significant digits, e.g. 0.1 as "0.1" and 1e20 as "1e+20".
  if (R_IsNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char value[64];
  std::snprintf(value, sizeof value, "%.15g", x);
  return value;
}

void require_positive(const double& x, const char* key, const char* what) {
  // The negated comparison also catches NaN, which fails x > 0.
  if (!(x > 0.0) || !std::isfinite(x))
    Rcpp::stop(std::string("'") + key + "' (" + what + ") must be positive and finite; it is " + format_number(x) + ".");
}

void require_finite(const double& x, const char* key, const char* what) {
  if (!std::isfinite(x))
    Rcpp::stop(std::string("'") + key + "' (" + what + ") must be a finite number; it is " + format_number(x) + ".");
}

void nw_refuse_not_positive_definite(const char* key) {
  const std::string k(key);
  // Only the key Psi0 gets the wording about the prior of B0; any other key is called the baseline
  // scale matrix.
  Rcpp::stop("'" + k + "' (" + (k == "Psi0" ? "scale matrix of the prior of B0" : "baseline scale matrix") +
             ") must be positive definite.");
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

double as_number(SEXP x, const std::string& name, const char* list, const char* must) {
  try {
    return Rcpp::as<double>(x);
  } catch (const std::exception& e) {
    // must defaults to "a single number"; refuse always throws, so no return is needed after the
    // catch.
    refuse(subject(name, list), must != nullptr ? must : "a single number", scalar_fault(x), e);
  }
}

bool as_flag(SEXP x, const std::string& name, const char* list) {
  bool value;
  try {
    value = Rcpp::as<bool>(x);
  } catch (const std::exception& e) {
    refuse(subject(name, list), "TRUE or FALSE", scalar_fault(x), e);
  }
  // Rcpp reads NA as TRUE, which would silently switch on a model or sampler feature.
  if (Rf_asLogical(x) == NA_LOGICAL)
    Rcpp::stop(subject(name, list) + " must be TRUE or FALSE, not " +
               (TYPEOF(x) == REALSXP ? format_number(REAL(x)[0]) : std::string("NA")) + ".");
  // This line is reached only when the element converts and is not NA, so only a non-NA scalar
  // comes back.
  return value;
}

std::string as_text(SEXP x, const std::string& name, const char* list) {
  try {
    return Rcpp::as<std::string>(x);
  } catch (const std::exception& e) {
    // A string vector of the wrong length is reported by its length, anything else by its type;
    // for example, c("a","b","c") gives "it has 3 values".
    refuse(subject(name, list), "a single character string", Rf_isString(x) ? its_length(x) : its_type(x), e);
  }
}

unsigned int as_checked_unsigned(SEXP x, const std::string& what, const char* list) {
  // There are two stages: as_number refuses non-scalars with the whole-number wording, then
  // checked_unsigned refuses NaN, negatives, fractions and values of 2^32 or more.
  return checked_unsigned(as_number(x, what, list, "a whole number from 0 to 4294967295"), what);
}

Rcpp::NumericVector as_numeric_vector(SEXP x, const std::string& name, const char* list, const char* must) {
  try {
    return Rcpp::NumericVector(x);
  } catch (const std::exception& e) {
    refuse(subject(name, list), must, its_type(x), e);
  }
}

Rcpp::NumericMatrix as_numeric_matrix(SEXP x, const std::string& name, const char* list, const char* must) {
  try {
    return Rcpp::NumericMatrix(x);
  } catch (const Rcpp::not_a_matrix& e) {
    refuse(subject(name, list), must, "it has no 'dim' attribute of length 2", e);
  } catch (const std::exception& e) {
    refuse(subject(name, list), must, its_type(x), e);
  }
}

SEXP as_list_argument(SEXP x, const char* name, const char* must, const bool& null_ok) {
  // A string or a number would otherwise pass through as.list() and be read as a list
  // without names: every setting would take its fallback, or the first lookup by name
  // would fail without saying which argument was wrong.
  if ((Rf_isNull(x) && null_ok) || TYPEOF(x) == VECSXP || TYPEOF(x) == LISTSXP) return x;
  Rcpp::stop(std::string("'") + name + "' must be " + must + "; " +
             (Rf_isNull(x) ? std::string("it is NULL") : its_type(x)) + ".");
}

SEXP required_element(const spec_list& l, const std::string& name) {
  try {
    // Rcpp's lookup by name throws when the name is absent or the list has no names; unlike
    // find_element, an element that is present but NULL is returned as it is.
    return l.list[name];
  } catch (const std::exception& e) {
    // The two failures are told apart afterwards from the names attribute: an unnamed list gets
    // one message, and a named list without the key gets another.
    const bool unnamed = Rf_isNull(Rf_getAttrib(l.list, R_NamesSymbol));
    const std::string list = l.arg != nullptr ? "'" + std::string(l.arg) + "'" : std::string("the list");
    const std::string builder = l.builder != nullptr ? std::string(", as ") + l.builder + " builds it" : std::string();
    if (unnamed)
      Rcpp::stop(list + " must be a named list" + builder + "; it has no names (" + e.what() + ")");
    const std::string complete = l.builder != nullptr ? std::string("; ") + l.builder + " builds complete lists"
                                                      : std::string();
    Rcpp::stop("'" + name + "' is missing from " + list + complete + " (" + e.what() + ")");
  }
}

void assign_str(std::string& out, const spec_list& list, const std::string& name,
                const std::string& fallback) {
  // An element that is present but NULL is treated like an absent one and takes the fallback.
  SEXP el = find_element(list.list, name);
  out = Rf_isNull(el) ? fallback : as_text(el, name, list.arg);
}

void assign_bool(bool& out, const spec_list& list, const std::string& name,
                 const bool& fallback) {
  SEXP el = find_element(list.list, name);
  out = Rf_isNull(el) ? fallback : as_flag(el, name, list.arg);
}

void assign_unsigned_int(unsigned int& out, const spec_list& list,
                         const std::string& name, const unsigned int& fallback) {
  SEXP el = find_element(list.list, name);
  out = Rf_isNull(el) ? fallback : as_checked_unsigned(el, name, list.arg);
}

void assign_double(double& out, const spec_list& list, const std::string& name,
                   const double& fallback, const char* must) {
  SEXP el = find_element(list.list, name);
  out = Rf_isNull(el) ? fallback : as_number(el, name, list.arg, must);
}

void assign_vec(arma::Col<double>& out, const spec_list& list, const std::string& name,
                const arma::Col<double>& fallback) {
  SEXP el = find_element(list.list, name);
  if (Rf_isNull(el)) {
    out = fallback;
    return;
  }
  // The element is converted into a local first, so out keeps its old value up to the point where
  // the refusal throws.
  arma::Col<double> value;
  try {
    value = Rcpp::as<arma::Col<double>>(el);
  } catch (const std::exception& e) {
    refuse(subject(name, list.arg), "a numeric vector", its_type(el), e);
  }
  out = std::move(value);
}

void assign_mat(arma::Mat<double>& out, const spec_list& list, const std::string& name,
                const arma::Mat<double>& fallback) {
  SEXP el = find_element(list.list, name);
  if (Rf_isNull(el)) {
    out = fallback;
    return;
  }
  // As in assign_vec, out is written only after the conversion succeeds, and not_a_matrix is
  // caught ahead of the general handler.
  arma::Mat<double> value;
  try {
    value = Rcpp::as<arma::Mat<double>>(el);
  } catch (const Rcpp::not_a_matrix& e) {
    refuse(subject(name, list.arg), "a numeric matrix", "it has no 'dim' attribute of length 2", e);
  } catch (const std::exception& e) {
    refuse(subject(name, list.arg), "a numeric matrix", its_type(el), e);
  }
  out = std::move(value);
}
