#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <limits>
#include <vector>

#include "utils/log_space.h"

// ---------------------------------------------------------------------------
// Balancing functions, Gumbel-max categorical draws and alias tables.
// Every uniform comes from R's generator (Rf_runif) in index order.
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

// One standard Gumbel draw -log(-log U), U = Rf_runif(0, 1).
inline double gumbel_draw() {
  return -std::log(-std::log(Rf_runif(0.0, 1.0)));
}

// Uniform index in [0, n): truncation of Rf_runif(0, n). Guarded against a
// uniform that rounds up to n. n = 0 returns 0 without a draw (R's runif(0, 0)).
inline unsigned int uniform_index(const unsigned int& n) {
  const double u = Rf_runif(0.0, static_cast<double>(n));
  unsigned int i = static_cast<unsigned int>(u);
  if (i >= n && n > 0) i = n - 1;
  return i;
}

// Gumbel-max draw over logw[0..K] (K + 1 entries, K + 1 uniforms). The first
// maximum wins; a NaN score never wins; all -inf gives 0.
inline unsigned int gumbel_max(const std::vector<double>& logw, const unsigned int& K) {
  double best = -std::numeric_limits<double>::infinity();
  unsigned int arg = 0;
  const double* w = logw.data();
  for (unsigned int i = 0; i <= K; ++i) {
    const double z = w[i] - std::log(-std::log(Rf_runif(0.0, 1.0)));
    if (z > best) { best = z; arg = i; }
  }
  return arg;
}

// Gumbel-max draw over all n entries of logw (n uniforms).
// Empty: "index_max(): object has no elements", nothing drawn.
unsigned int gumbel_max(const arma::Col<double>& logw);

// Draw index i with probability proportional to g(e^(x_i)) (n uniforms,
// whatever the code). Empty: "index_max(): object has no elements".
unsigned int gumbel_max_g(const arma::Col<double>& x, const unsigned int& g);

// Walker alias table from log weights, in place: w becomes the probability
// column, alias the alias column (sized n by the caller).
void create_aliasing_table(arma::Col<double>& w, arma::Col<unsigned int>& alias);

// One draw from an alias table: Rf_runif(0, n), then Rf_runif(0, 1).
unsigned int sample_alias(const arma::Col<double>& prob, const arma::Col<unsigned int>& alias);
