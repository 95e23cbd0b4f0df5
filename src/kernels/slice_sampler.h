#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <limits>
#include <string>

#include "kernels/contract.h"
#include "utils/interrupt.h"

// Most steps the right end may take when "slice_max_iter" is 0 (no limit was
// asked for). A target whose slice never ends would otherwise keep R busy for
// billions of evaluations.
constexpr unsigned int slice_unbounded_step_cap = 1000000u;

namespace slice_detail {

inline std::string label(const unsigned int& which, const char* name) {
  if (name != nullptr) return std::string("'") + name + "'";
  return "hyperparameter " + std::to_string(which);
}

// Natural-scale value of the sampling-scale point z.
inline double to_natural(const double& z, const bool& log_scale, const bool& logit_scale, const double& lower,
                         const double& upper) {
  if (log_scale) return std::exp(z);
  if (logit_scale) {
    if (z <= 0.0) {
      const double e = std::exp(z);
      return (upper - lower) * e / (e + 1.0) + lower;
    }
    return (upper - lower) / (std::exp(-z) + 1.0) + lower;
  }
  return z;
}

// Whether the value a point maps to is a number the kernel can hold inside the
// support: exp(z) must neither underflow to 0 nor overflow, and a logit-scale
// value must not round onto an end of its interval. A point that fails lies
// outside the slice; otherwise a far step would be accepted on the strength of
// a log full conditional evaluated at 0 or infinity, and the next update would
// start from outside the support.
inline bool representable(const double& z, const bool& log_scale, const bool& logit_scale, const double& lower,
                          const double& upper) {
  if (!std::isfinite(z)) return false;
  if (!log_scale && !logit_scale) return true;
  const double v = to_natural(z, log_scale, logit_scale, lower, upper);
  if (log_scale) return v > 0.0 && std::isfinite(v);
  return v > lower && v < upper;
}

// Cost of one evaluation of the target, in components (1 for a kernel that does
// not count them).
template <class K>
inline unsigned int evaluation_work(const K& kernel) {
  if constexpr (kernel_detail::detect<K, kernel_detail::m_n_atoms>::value) {
    return kernel.n_atoms + 1u;
  } else {
    return 1u;
  }
}

}  // namespace slice_detail

// One univariate slice-sampling update (stepping out, then shrinkage) of
// hyperparameter `which` of `kernel`, whose log full conditional on the
// sampling scale is kernel.hyperpar_lfc(z, which). x0 is the current value on
// the natural scale; the sampling scale is log(x) (`log_scale`),
// log((x - lower) / (upper - x)) (`logit_scale`) or x. Returns the new value
// on the natural scale and adds the change of the log full conditional to
// kernel.log_post. `name` (optional) names the hyperparameter in messages.
//
// Random draws, in order: U1 (level), U2 (interval position), U3 (split of
// the step budget between the two sides), then one uniform per shrinkage
// trial. Stepping out tests an end before moving it, so the interval does not
// depend on where the current point lies inside it (this is what keeps the
// update reversible). A candidate whose log density is not a number is never
// accepted.
//
// The update always ends. The current point belongs to its own slice, so a
// trial that lands on it is accepted; when the log full conditional is so
// large that the level log(U1) + f0 rounds to f0 itself, the shrinkage can
// close in on the current point without ever finding a point above the level,
// and once no other number is left between the ends the current value is kept.
template <class K>
double slice_sampler(K& kernel, double x0, const unsigned int& which, const bool& log_scale,
                     const bool& logit_scale, const double& lower, const double& upper,
                     const char* name = nullptr) {
  using slice_detail::label;
  const double w = kernel.scale;
  const unsigned int m = kernel.slice_max_iter;
  if (!(w > 0.0) || !std::isfinite(w))
    Rcpp::stop("slice sampler: 'scale' must be positive and finite: got " + kernel_detail::num(w) + ".");

  const bool in_support = std::isfinite(x0) && (!log_scale || x0 > 0.0) && (!logit_scale || (x0 > lower && x0 < upper));
  if (!in_support) {
    std::string support = "the real line";
    if (log_scale) support = "(0, Inf)";
    if (logit_scale) support = "(" + kernel_detail::num(lower) + ", " + kernel_detail::num(upper) + ")";
    Rcpp::stop("slice sampler: " + label(which, name) + " has the value " + kernel_detail::num(x0) +
               ", outside the support " + support + " of its prior.");
  }
  double z0 = x0;
  if (log_scale) z0 = std::log(x0);
  if (logit_scale) z0 = std::log(x0 - lower) - std::log(upper - x0);
  const double f0 = kernel.hyperpar_lfc(z0, which);
  if (!std::isfinite(z0) || !std::isfinite(f0))
    Rcpp::stop("slice sampler: the log full conditional of " + label(which, name) + " is " +
               kernel_detail::num(f0) + " at its current value " + kernel_detail::num(x0) +
               ", which lies inside the support of its prior: the model's statistics have left the range of "
               "double precision.");

  // Every evaluation costs a pass over the components; a long stepping-out or
  // shrinkage can be interrupted from R (no random number is drawn for it).
  interrupt_poll poll;
  const unsigned int work = slice_detail::evaluation_work(kernel);
  auto f = [&](const double& z) {
    poll.tick(work);
    if (!slice_detail::representable(z, log_scale, logit_scale, lower, upper))
      return -std::numeric_limits<double>::infinity();
    return kernel.hyperpar_lfc(z, which);
  };

  // Level of the slice.
  const double y = std::log(Rf_runif(0.0, 1.0)) + f0;

  // Initial interval of width w around z0.
  double L = z0 - w * Rf_runif(0.0, 1.0);
  double R = L + w;

  // Budget split: J steps to the left, m - 1 - J to the right (unsigned, so
  // m = 0 gives no left step and an unlimited right side).
  unsigned int J = static_cast<unsigned int>(Rf_runif(0.0, static_cast<double>(m)));
  unsigned int KR = m - 1u - J;
  if (m == 0) KR = slice_unbounded_step_cap;

  while (J > 0 && y < f(L)) {
    L -= w;
    --J;
  }
  while (KR > 0 && y < f(R)) {
    R += w;
    --KR;
  }
  if (m == 0 && KR == 0 && y < f(R))
    Rcpp::stop("slice sampler: " + label(which, name) + " did not leave the slice after " +
               std::to_string(slice_unbounded_step_cap) +
               " steps of stepping out ('slice_max_iter' = 0 sets no limit); its full conditional may be "
               "improper. Use a positive 'slice_max_iter'.");

  double z1, f1;
  for (;;) {
    z1 = L + (R - L) * Rf_runif(0.0, 1.0);
    if (z1 == z0) {
      f1 = f0;
      break;
    }
    f1 = f(z1);
    if (y < f1) break;  // NaN is rejected
    if (z1 < z0)
      L = z1;
    else
      R = z1;
    if (std::nextafter(L, z0) >= z0 && std::nextafter(R, z0) <= z0) {
      z1 = z0;
      f1 = f0;
      break;
    }
  }

  kernel.log_post += f1 - f0;
  if (z1 == z0) return x0;
  return slice_detail::to_natural(z1, log_scale, logit_scale, lower, upper);
}
