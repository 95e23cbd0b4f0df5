#include "utils/categorical.h"

#include <algorithm>
#include <vector>

namespace {

// Uniforms, scores and scratch of one draw: on the stack for the usual few entries.
class draw_buffers {
 public:
  explicit draw_buffers(const std::size_t& n) {
    if (n > small) heap_.resize(5 * n);
    double* p = (n > small) ? heap_.data() : stack_;
    u = p;
    w = p + n;
    g = p + 2 * n;
    scratch = p + 3 * n;
  }
  double *u, *w, *g, *scratch;

 private:
  static constexpr std::size_t small = 64;
  double stack_[5 * small];
  std::vector<double> heap_;
};

// The n uniforms first, in index order, then the first maximum of
// w_k - log(-log u_k); scoring draws nothing, so this is also the order of a draw
// that scores each entry right after its uniform.
unsigned int draw_first_max(draw_buffers& b, const unsigned int& n) {
  for (unsigned int k = 0; k < n; ++k) b.u[k] = unit_uniform();
  approx_gumbels(b.u, b.g, n);
  double* z = b.scratch;
  double* margin = b.scratch + n;
  TORVANE_SIMD_LOOP()
  for (unsigned int k = 0; k < n; ++k) {
    z[k] = b.w[k] + b.g[k];
    margin[k] = certified_margin(z[k], 0.0);
  }
  const double* w = b.w;
  return certified_argmax(z, margin, b.u, n, [w](const unsigned int& k) { return w[k]; });
}

}  // namespace

unsigned int gumbel_max(const std::vector<double>& logw, const unsigned int& K) {
  const unsigned int n = K + 1;
  draw_buffers b(n);
  std::copy(logw.data(), logw.data() + n, b.w);
  return draw_first_max(b, n);
}

unsigned int gumbel_max(const arma::Col<double>& logw) {
  const arma::uword n = logw.n_elem;
  if (n == 0) Rcpp::stop("index_max(): object has no elements");
  draw_buffers b(n);
  std::copy(logw.memptr(), logw.memptr() + n, b.w);
  return draw_first_max(b, static_cast<unsigned int>(n));
}

unsigned int gumbel_max_g(const arma::Col<double>& x, const unsigned int& g) {
  const arma::uword n = x.n_elem;
  if (n == 0) Rcpp::stop("index_max(): object has no elements");
  // Entry i is perturbed by the i-th uniform of the call whatever the code, and
  // its log balancing weight is the same form log_sum_exp_g uses.
  draw_buffers b(n);
  for (arma::uword i = 0; i < n; ++i) b.w[i] = log_balancing(x[i], g);
  return draw_first_max(b, static_cast<unsigned int>(n));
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
  const double u = unit_uniform();
  return (u < prob(i)) ? i : alias(i);
}
