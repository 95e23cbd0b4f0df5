#pragma once
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "config/readers.h"

// Log-space sums for the summaries. Unlike the samplers' log_sum_exp, an event that is
// impossible in every term stays impossible: a sum of nothing but -inf is -inf (a
// density of 0), never the NaN that -inf - (-inf) would give.

// log(1 + y) for finite y >= 0 from one call of log, which the math library computes
// several times faster than log1p: the rounding of u = 1 + y is corrected to first
// order, which keeps the result within a few units in the last place.
inline double log1p_nonneg(const double& y) {
  const double u = 1.0 + y;
  if (u == 1.0) return y;
  return std::log(u) - ((u - 1.0) - y) / u;
}

inline double log_add(const double& a, const double& b) {
  const double m = (a > b) ? a : b;
  if (m == -std::numeric_limits<double>::infinity()) return m;
  return m + log1p_nonneg(std::exp(-std::fabs(a - b)));
}

inline double log_sum(const double* x, const std::size_t n) {
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] > m) m = x[i];
  if (m == -std::numeric_limits<double>::infinity()) return m;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += std::exp(x[i] - m);
  return m + std::log(s);
}
