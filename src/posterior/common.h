#pragma once
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "config/readers.h"

// A number in a message as R prints it (Inf and -Inf included).
inline std::string r_number(const double& x) {
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  return format_number(x);
}

// Log-space sums for the summaries. Unlike the samplers' log_sum_exp, an event that is
// impossible in every term stays impossible: a sum of nothing but -inf is -inf (a
// density of 0), never the NaN that -inf - (-inf) would give.

inline double log_add(const double& a, const double& b) {
  const double m = (a > b) ? a : b;
  if (m == -std::numeric_limits<double>::infinity()) return m;
  return m + std::log1p(std::exp(-std::fabs(a - b)));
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
