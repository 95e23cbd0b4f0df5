#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <string>

#include "kernels/contract.h"

// Most steps the right end may take when "slice_max_iter" is 0 (no limit was
// asked for). A target whose slice never ends would otherwise keep R busy for
// billions of evaluations.
constexpr unsigned int slice_unbounded_step_cap = 1000000u;

// One univariate slice-sampling update (stepping out, then shrinkage) of
// hyperparameter `which` of `kernel`, whose log full conditional on the
// sampling scale is kernel.hyperpar_lfc(z, which). x0 is the current value on
// the natural scale; the sampling scale is log(x) (`log_scale`),
// log((x - lower) / (upper - x)) (`logit_scale`) or x. Returns the new value
// on the natural scale and adds the change of the log full conditional to
// kernel.log_post.
//
// Random draws, in order: U1 (level), U2 (interval position), U3 (split of
// the step budget between the two sides), then one uniform per shrinkage
// trial. Stepping out tests an end before moving it, so the interval does not
// depend on where the current point lies inside it (this is what keeps the
// update reversible). A candidate whose log density is not a number is never
// accepted.
template <class K>
double slice_sampler(K& kernel, double x0, const unsigned int& which, const bool& log_scale,
                     const bool& logit_scale, const double& lower, const double& upper) {
  const double w = kernel.scale;
  const unsigned int m = kernel.slice_max_iter;
  if (!(w > 0.0) || !std::isfinite(w))
    Rcpp::stop("slice sampler: 'scale' must be positive and finite: got " + kernel_detail::num(w) + ".");

  double z0 = x0;
  if (log_scale) z0 = std::log(x0);
  if (logit_scale) z0 = std::log(x0 - lower) - std::log(upper - x0);
  const double f0 = kernel.hyperpar_lfc(z0, which);
  if (!std::isfinite(z0) || !std::isfinite(f0))
    Rcpp::stop("slice sampler: hyperparameter " + std::to_string(which) + " has the value " +
               kernel_detail::num(x0) +
               ", outside the support of its prior (its log full conditional is not finite there).");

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

  while (J > 0 && y < kernel.hyperpar_lfc(L, which)) {
    L -= w;
    --J;
  }
  while (KR > 0 && y < kernel.hyperpar_lfc(R, which)) {
    R += w;
    --KR;
  }
  if (m == 0 && KR == 0 && y < kernel.hyperpar_lfc(R, which))
    Rcpp::stop("slice sampler: hyperparameter " + std::to_string(which) + " did not leave the slice after " +
               std::to_string(slice_unbounded_step_cap) +
               " steps of stepping out ('slice_max_iter' = 0 sets no limit); its full conditional may be "
               "improper. Use a positive 'slice_max_iter'.");

  // Shrinkage. z0 stays inside the interval and f(z0) = f0 > y, so this ends.
  double z1, f1;
  for (;;) {
    z1 = L + (R - L) * Rf_runif(0.0, 1.0);
    f1 = kernel.hyperpar_lfc(z1, which);
    if (y < f1) break;  // NaN is rejected
    if (z1 < z0)
      L = z1;
    else
      R = z1;
    if (!(R > L))  // cannot happen with a deterministic target; guards a hang
      Rcpp::stop("slice sampler: the shrinkage interval collapsed.");
  }

  kernel.log_post += f1 - f0;

  if (log_scale) return std::exp(z1);
  if (logit_scale) {
    if (z1 <= 0.0) {
      const double e = std::exp(z1);
      return (upper - lower) * e / (e + 1.0) + lower;
    }
    return (upper - lower) / (std::exp(-z1) + 1.0) + lower;
  }
  return z1;
}
