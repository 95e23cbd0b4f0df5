#include "utils/categorical.h"

#include <vector>

unsigned int gumbel_max(const arma::Col<double>& logw) {
  const arma::uword n = logw.n_elem;
  if (n == 0) Rcpp::stop("index_max(): object has no elements");
  // Scoring does not draw, so scoring each entry right after its uniform uses
  // the same n uniforms in the same order as drawing them all first.
  const double* w = logw.memptr();
  double best = -std::numeric_limits<double>::infinity();
  unsigned int arg = 0;
  for (arma::uword i = 0; i < n; ++i) {
    const double z = w[i] - std::log(-std::log(Rf_runif(0.0, 1.0)));
    if (z > best) { best = z; arg = static_cast<unsigned int>(i); }
  }
  return arg;
}

unsigned int gumbel_max_g(const arma::Col<double>& x, const unsigned int& g) {
  const arma::uword n = x.n_elem;
  if (n == 0) Rcpp::stop("index_max(): object has no elements");
  // Entry i is perturbed by the i-th uniform of the call whatever the code,
  // and its log balancing weight is the same form log_sum_exp_g uses.
  const double* p = x.memptr();
  double best = -std::numeric_limits<double>::infinity();
  unsigned int arg = 0;
  for (arma::uword i = 0; i < n; ++i) {
    const double t = log_balancing(p[i], g);
    const double z = t - std::log(-std::log(Rf_runif(0.0, 1.0)));
    if (z > best) { best = z; arg = static_cast<unsigned int>(i); }
  }
  return arg;
}

void create_aliasing_table(arma::Col<double>& w, arma::Col<unsigned int>& alias) {
  const arma::uword n = w.n_elem;
  const double lse = log_sum_exp(w);
  const double nd = static_cast<double>(n);
  std::vector<double> s(n);
  std::vector<arma::uword> small, large;
  small.reserve(n);
  large.reserve(n);
  for (arma::uword i = 0; i < n; ++i) {
    w[i] = std::exp(w[i] - lse);
    s[i] = nd * w[i];
  }
  for (arma::uword i = 0; i < n; ++i) {
    if (s[i] < 1.0) small.push_back(i);
    else large.push_back(i);  // NaN too
  }
  while (!small.empty() && !large.empty()) {
    const arma::uword l = large.back();
    const arma::uword j = small.back();
    small.pop_back();
    w(j) = s[j];
    alias(j) = static_cast<unsigned int>(l);
    s[l] = s[l] - (1.0 - s[j]);
    if (s[l] < 1.0) {
      large.pop_back();
      small.push_back(l);
    }
  }
  for (arma::uword l : large) w[l] = 1.0;
  for (arma::uword j : small) w[j] = 1.0;
}

unsigned int sample_alias(const arma::Col<double>& prob, const arma::Col<unsigned int>& alias) {
  const unsigned int i = uniform_index(prob.n_elem);
  const double u = Rf_runif(0.0, 1.0);
  return (u < prob(i)) ? i : alias(i);
}
