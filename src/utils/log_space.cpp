#include "utils/log_space.h"
#include "utils/categorical.h"

#include <sstream>

namespace {

// Largest entry, NaN entries ignored (a NaN never exceeds the running maximum).
inline double max_entry(const double* x, const arma::uword n) {
  double m = -std::numeric_limits<double>::infinity();
  for (arma::uword i = 0; i < n; ++i)
    if (x[i] > m) m = x[i];
  return m;
}

}  // namespace

double log_sum_exp(const arma::Col<double>& x) {
  const arma::uword n = x.n_elem;
  if (n == 0) Rcpp::stop("max(): object has no elements");
  const double* p = x.memptr();
  const double m = max_entry(p, n);
  double s = 0.0;
  for (arma::uword i = 0; i < n; ++i) s += std::exp(p[i] - m);
  return std::log(s) + m;
}

double log_sum_exp_g(const arma::Col<double>& x, const unsigned int& g) {
  const arma::uword n = x.n_elem;
  const double* p = x.memptr();
  if (g == 1) {
    // min(1, t): entries that are not below 0 (NaN included) add exactly 1
    double s = 0.0;
    for (arma::uword i = 0; i < n; ++i) s += (p[i] < 0.0) ? std::exp(p[i]) : 1.0;
    return std::log(s);
  }
  if (n == 0) Rcpp::stop("max(): object has no elements");
  if (g == 0) {
    const double hm = 0.5 * max_entry(p, n);
    double s = 0.0;
    for (arma::uword i = 0; i < n; ++i) s += std::exp(0.5 * p[i] - hm);
    return hm + std::log(s);
  }
  // Barker: the log form is increasing in x, so its maximum sits at the
  // largest x and needs no second evaluation of every term.
  const double m = log_barker(max_entry(p, n));
  double s = 0.0;
  for (arma::uword i = 0; i < n; ++i) s += std::exp(log_barker(p[i]) - m);
  return std::log(s) + m;
}

double log_sum_exp_g(const arma::Col<double>& x, const arma::Col<double>& y,
                     const unsigned int& g) {
  if (g == 0) {
    const arma::Col<double> z = 0.5 * x + y;
    return log_sum_exp(z);
  }
  if (g == 1) {
    double s = 0.0;
    for (arma::uword i = 0; i < x.n_elem; ++i)
      s += (x(i) < 0.0) ? std::exp(x(i) + y(i)) : std::exp(y(i));
    return std::log(s);
  }
  const arma::Col<double> z = x - arma::log1p(arma::exp(x)) + y;
  return log_sum_exp(z);
}

double lbeta(const double& a, const double& b) {
  return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
}

arma::Col<double> lbeta(const arma::Col<double>& a, const arma::Col<double>& b) {
  arma::arma_assert_same_size(a, b, "addition");
  arma::Col<double> out(a.n_elem);
  for (arma::uword i = 0; i < a.n_elem; ++i) out[i] = lbeta(a[i], b[i]);
  return out;
}

arma::Col<double> lbeta(const double& a, const arma::Col<double>& b) {
  const double la = std::lgamma(a);
  arma::Col<double> out(b.n_elem);
  for (arma::uword i = 0; i < b.n_elem; ++i)
    out[i] = la + std::lgamma(b[i]) - std::lgamma(a + b[i]);
  return out;
}

arma::Col<double> lbeta(const arma::Col<double>& a, const double& b) {
  const double lb = std::lgamma(b);
  arma::Col<double> out(a.n_elem);
  for (arma::uword i = 0; i < a.n_elem; ++i)
    out[i] = std::lgamma(a[i]) + lb - std::lgamma(a[i] + b);
  return out;
}

arma::Mat<double> lbeta_mat(const arma::Mat<double>& A, const arma::Mat<double>& B) {
  arma::arma_assert_same_size(A, B, "addition");
  arma::Mat<double> out(A.n_rows, A.n_cols);
  for (arma::uword i = 0; i < A.n_elem; ++i) out[i] = lbeta(A[i], B[i]);
  return out;
}

arma::Col<unsigned int> sequence(const unsigned int& n, const double& step) {
  // The step comes from the user: a NaN, negative or huge step must not be
  // converted to an integer unchecked, so b is judged as a double.
  const double bd = std::floor(static_cast<double>(n) * step);
  if (!(bd >= 1.0) || bd > static_cast<double>(n)) {
    arma::Col<unsigned int> out(1);
    out[0] = n + 1;
    return out;
  }
  const unsigned int b = static_cast<unsigned int>(bd);
  const unsigned int q = n / b;
  // q + 1 entries: with n = 4294967295 and b = 1 that count wraps to 0 and the
  // loop below would write far past an empty vector.
  if (q == std::numeric_limits<unsigned int>::max())
    Rcpp::stop("The progress step gives more checkpoints than can be held; use a larger step.");
  arma::Col<unsigned int> out(q + 1);
  for (unsigned int k = 0; k < q; ++k) out[k] = (k + 1) * b;
  out[q] = n + 1;
  return out;
}

unsigned int binaryToDecimal(const arma::Col<unsigned int>& bits) {
  unsigned int v = 0;
  for (arma::uword i = 0; i < bits.n_elem; ++i) v = (v << 1) | bits[i];
  return v;
}

arma::Col<unsigned int> decimalToUvec(const unsigned int& v, const unsigned int& n) {
  arma::Col<unsigned int> out(n, arma::fill::zeros);
  // bits beyond the 32 of v are 0
  for (unsigned int i = 0; i < n && i < 32; ++i) out[n - 1 - i] = (v >> i) & 1u;
  return out;
}

std::string get_tempdir_cpp() {
  // Looked up once and kept protected for the life of the process; it is
  // deliberately never released, so nothing runs at unload after R is gone.
  static SEXP fun = [] {
    SEXP f = Rf_findFun(Rf_install("tempdir"), R_GlobalEnv);
    R_PreserveObject(f);
    return f;
  }();
  Rcpp::Function tempdir(fun);
  return Rcpp::as<std::string>(tempdir());
}

std::string describe_sampler(const std::string& model, const unsigned int& K,
                             const unsigned int& draws, const bool& gibbs,
                             const bool& reversible, const bool& informed,
                             const unsigned int& m) {
  std::ostringstream s;
  if (K > 0) s << K << "-components " << model << " mixture model, ";
  else s << model << " " << "infinite-mixture model, ";
  s << draws << " draws obtained using a ";
  if (gibbs) {
    if (informed) s << "informed gibbs sampler with neighborhood size " << m;
    else s << "gibbs sampler";
  } else if (reversible) {
    if (informed) s << "informed reversible Metropolis-Hastings sampler with neighborhood size " << m;
    else s << "reversible Metropolis-Hastings sampler";
  } else {
    if (informed) s << "informed non-reversible Metropolis-Hastings sampler with neighborhood size " << m;
    else s << "non-reversible Metropolis-Hastings sampler";
  }
  return s.str();
}
