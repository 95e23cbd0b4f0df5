#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "utils/approx_log.h"
#include "utils/log_space.h"

// ---------------------------------------------------------------------------
// Balancing functions, Gumbel-max categorical draws and alias tables.
// Every uniform is R's runif(0, 1) (unit_uniform), drawn in index order.
// ---------------------------------------------------------------------------

// log of the Barker function t / (1 + t) at t = e^x, split by sign so that
// neither branch overflows.
inline double log_barker(const double& x) {
  return (x < 0.0) ? x - std::log1p(std::exp(x)) : -std::log1p(std::exp(-x));
}

// log g(e^x) for the balancing function code g: 0 square root, 1 Metropolis,
// every other code Barker.
inline double log_balancing(const double& x, const unsigned int& g) {
  if (g == 0) return 0.5 * x;
  // min(x, 0); a NaN counts as 0 (weight 1), as in log_sum_exp_g's normaliser
  if (g == 1) return (x < 0.0) ? x : 0.0;
  return log_barker(x);
}

// R's runif(0, 1): unif_rand() with any value outside (0, 1) drawn again, which is
// what runif does (runif(a, b) returns a + (b - a) u with that u, and 0 + 1 u is u).
// Calling unif_rand directly skips runif's checks of its bounds.
inline double unit_uniform() {
  double u;
  do {
    u = unif_rand();
  } while (u <= 0.0 || u >= 1.0);
  return u;
}

// One standard Gumbel draw -log(-log U), U = runif(0, 1).
inline double gumbel_draw() {
  return -std::log(-std::log(unit_uniform()));
}

// Uniform index in [0, n): truncation of runif(0, n) = 0 + n u. Guarded against a
// product that rounds up to n. n = 0 returns 0 without a draw (R's runif(0, 0)).
inline unsigned int uniform_index(const unsigned int& n) {
  if (n == 0) return 0;
  unsigned int i = static_cast<unsigned int>(static_cast<double>(n) * unit_uniform());
  if (i >= n) i = n - 1;
  return i;
}

// ---------------------------------------------------------------------------
// Certified Gumbel-max. Every categorical draw here returns the first index of the
// largest z_k = w_k - log(-log u_k) (a NaN never wins; when nothing exceeds -inf the
// result is 0). Only that index matters, so the perturbed scores are first formed
// with approx_log, whose error is bounded, each with its own bound. When the best
// approximate score, less its bound, still exceeds every other score plus its bound,
// the exact scores have the same first maximum and the draw is decided. Otherwise
// only the candidates that come that close are scored exactly, as the plain rule
// scores them, and the first maximum among them is the plain rule's (the others
// cannot reach the leader). Anything not finite, or a subnormal uniform, sends the
// whole draw to the exact scores. The result is the plain rule's, bit for bit,
// whatever the inputs.
// ---------------------------------------------------------------------------

// -log(-log u) within gumbel_approx_error of the value libm gives, for every normal
// u in (0, 1). With L = -log u: approx_log(u) is within (approx_log_rel_error + 2^-50)
// of L relative to L, which moves log L by at most 1.0004 times that; the outer
// approx_log adds at most approx_log_rel_error log(2) / 2 + 2^-50 |log L|, |log L| < 37
// (L lies in [2^-53, 709]); libm's own error is below 1e-14.
constexpr double gumbel_approx_error = 1.35 * approx_log_rel_error + 1e-13;

inline double approx_gumbel(const double& u) {
  return -approx_log(-approx_log(u));
}

// How far an approximate perturbed score z can lie from the exact one, given the
// error bound of its score: that bound, the perturbation's, and the roundings of the
// sums that form both (a few units of 2^-53 of |z| + 37; generously covered).
inline double certified_margin(const double& z, const double& w_error) {
  return w_error + gumbel_approx_error + 0x1p-48 * (std::fabs(z) + 64.0);
}

// approx_gumbel of n uniforms. Drawing the uniforms of a draw, and taking these,
// before its scores are known lets the two overlap.
inline void approx_gumbels(const double* u, double* g, const unsigned int& n) {
  TORVANE_SIMD_LOOP()
  for (unsigned int k = 0; k < n; ++k) g[k] = approx_gumbel(u[k]);
}

// The first maximum of w_k - log(-log u_k) over k < n, given z_k = w'_k + g_k from
// scores w' within e_k of the exact ones wherever they are finite and g = the
// approx_gumbels of u, and margin_k = certified_margin(z_k, e_k); `exact(k)` returns
// exact score k.
template <class Exact>
[[gnu::always_inline]] inline unsigned int certified_argmax(const double* z, const double* margin, const double* u,
                                                            const unsigned int& n, Exact&& exact) {
  if (n <= 1) return 0;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The leader (first maximum), then the largest upper end z + margin of the others;
  // written without branches, as the leader changes unpredictably. A sum that is not
  // finite, or a subnormal uniform, leaves the approximations out altogether.
  double top = -inf;
  unsigned int arg = 0;
  for (unsigned int k = 0; k < n; ++k) {
    const bool above = z[k] > top;
    top = above ? z[k] : top;
    arg = above ? k : arg;
  }
  double others = -inf, sum = 0.0, u_min = 1.0;
  for (unsigned int k = 0; k < n; ++k) {
    const double hi = (k == arg) ? -inf : z[k] + margin[k];
    others = hi > others ? hi : others;
    sum += z[k];
    u_min = u[k] < u_min ? u[k] : u_min;
  }
  if (std::fabs(sum) <= std::numeric_limits<double>::max() && u_min >= std::numeric_limits<double>::min()) {
    const double floor = top - margin[arg];
    if (others < floor) return arg;
    // the leader and the candidates that may reach it, in index order
    double best = -inf;
    unsigned int winner = arg;
    for (unsigned int k = 0; k < n; ++k) {
      if (k != arg && !(z[k] + margin[k] >= floor)) continue;
      const double zk = exact(k) - std::log(-std::log(u[k]));
      if (zk > best) {
        best = zk;
        winner = k;
      }
    }
    return winner;
  }
  double best = -inf;
  arg = 0;
  for (unsigned int k = 0; k < n; ++k) {
    const double zk = exact(k) - std::log(-std::log(u[k]));
    if (zk > best) {
      best = zk;
      arg = k;
    }
  }
  return arg;
}

// Gumbel-max draw over logw[0..K] (K + 1 entries, K + 1 uniforms drawn first, in
// index order). The first maximum wins; a NaN score never wins; all -inf gives 0.
unsigned int gumbel_max(const std::vector<double>& logw, const unsigned int& K);

// Gumbel-max draw over all n entries of logw (n uniforms).
// Empty: "index_max(): object has no elements", nothing drawn.
unsigned int gumbel_max(const arma::Col<double>& logw);

// Draw index i with probability proportional to g(e^(x_i)) (n uniforms,
// whatever the code). Empty: "index_max(): object has no elements".
unsigned int gumbel_max_g(const arma::Col<double>& x, const unsigned int& g);

// Walker alias table from log weights, in place: w becomes the probability
// column, alias the alias column (sized n by the caller).
void create_aliasing_table(arma::Col<double>& w, arma::Col<unsigned int>& alias);

// One draw from an alias table: runif(0, n), then runif(0, 1).
unsigned int sample_alias(const arma::Col<double>& prob, const arma::Col<unsigned int>& alias);
