#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/nw_component.h"
#include "kernels/nw_draws.h"
#include "utils/interrupt.h"

// The baseline of the Normal-Wishart kernel under its hyperprior: setting mu0,
// lambda0 and alpha0 with what depends on them, the slice target of alpha0, and
// the update of mu0, lambda0 and B0 from auxiliary component parameters.
//
// K is the kernel (its baseline values, constants and tables, read and set
// here); `slot_of(s)` gives the storage of its slot s, for s < S.

// Log hyperprior of the baseline on the sampling scales (log lambda0,
// log(alpha0 - D), given as `log_alpha0_excess`; the Wishart density of B0^-1).
double nw_baseline_prior(const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
                         const double& log_alpha0_excess, const double& prior_hld, const arma::Mat<double>& B0,
                         const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2,
                         const double& A1, const double& A2, const double& nu0, const arma::Mat<double>& Psi0);

// One update of B0 given the sum P of S auxiliary component precisions, which
// are Wishart(alpha0, B0^-1), under B0^-1 ~ Wishart(nu0, Psi0^-1). Returns
// the new B0 (Metropolis-Hastings steps; see nw_baseline.cpp).
arma::Mat<double> nw_update_B0(const arma::Mat<double>& B0, const arma::Mat<double>& P, const double& S,
                               const double& alpha0, const double& nu0, const arma::Mat<double>& Psi0);

// The upper factor R (R^T R = Q, positive diagonal) of the precision
// Q = I / V0 + lambda0 sum_s M_s M_s^T of the conditional of mu0, from the
// stacked factors by a QR decomposition, for where Q formed in double precision
// is not positive definite (precisions whose strong directions, some 1e16 times
// the weak ones, round I / V0 away).
arma::Mat<double> nw_mu0_precision_factor(const double& V0, const double& lambda0,
                                          const std::vector<arma::Mat<double>>& factor);

// Baseline values a constructor must refuse before building anything: a
// wrong size or a value outside the support would end as an Armadillo size
// error or as a log posterior that is not a number.
void nw_check_start(const unsigned int& D, const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
                    const arma::Mat<double>& B0, const bool& hyperpar_baseline, const arma::Col<double>& m0,
                    const double& nu0, const arma::Mat<double>& Psi0);

// Sets alpha0 and its state log(alpha0 - D) = log_excess together, with the
// degrees of freedom and predictive constants of slots 0..S-1. The slice move
// of a sampled alpha0 works on log_excess and passes alpha0 = D + exp(log_excess):
// once alpha0 - D falls below the spacing of doubles near D, alpha0 rounds to D
// and log(alpha0 - D) taken from it would be -Inf, while the state keeps the
// value (about 2.5 % of the default Gamma(0.1, 0.1) prior of alpha0 - D lies
// below 1e-15). A value set from outside passes log(alpha0 - D) itself.
template <class K, class Slots>
inline void nw_set_alpha0(K& k, Slots&& slot_of, const double& alpha0, const double& log_excess,
                          const unsigned int& S) {
  const unsigned int D = k.D;
  k.alpha0 = alpha0;
  k.log_alpha0_excess = log_excess;
  k.dof_steps.reset(0.5 * (alpha0 - D + 1.0), 0.5 * D, k.n_obs);
  for (unsigned int s = 0; s < S; ++s) {
    const nw_slot sl = slot_of(s);
    *sl.dof = alpha0 + *sl.size;
    nw_set_pred_const(k, sl);
  }
}

// update_atoms over slots 0..S-1: which < D a coordinate of mu0, D lambda0,
// D + 1 alpha0; the means, kappas and degrees of freedom follow (the factors
// and the prior-mean terms, which depend on mu0 and lambda0, are left to the
// caller, which rebuilds them once all values are set).
template <class K, class Slots>
inline void nw_update_atoms(K& k, Slots&& slot_of, const double& x, const unsigned int& which, const unsigned int& S) {
  const unsigned int D = k.D;
  if (which < D) {
    k.mu0[which] = x;
    for (unsigned int s = 0; s < S; ++s) {
      const nw_slot sl = slot_of(s);
      if (*sl.size > 0.0) {
        sl.mean[which] = (k.lambda0 * (x - sl.origin[which]) + *sl.size * sl.ybar[which]) / *sl.lambda;
      } else {
        // an empty component keeps its origin at mu0
        sl.origin[which] = x;
        sl.mean[which] = 0.0;
      }
    }
  } else if (which == D) {
    k.lambda0 = x;
    k.kappa_ratios.reset(x, k.n_obs);
    for (unsigned int s = 0; s < S; ++s) {
      const nw_slot sl = slot_of(s);
      *sl.lambda = x + *sl.size;
      if (*sl.size > 0.0)
        for (unsigned int i = 0; i < D; ++i)
          sl.mean[i] = (x * (k.mu0[i] - sl.origin[i]) + *sl.size * sl.ybar[i]) / *sl.lambda;
      nw_set_pred_const(k, sl);
    }
  } else if (which == D + 1) {
    nw_set_alpha0(k, slot_of, x, std::log(x - D), S);
  }
}

// Target of the slice move on alpha0 = D + e^z: the alpha0-dependent part of
// the components' log marginal likelihoods plus the Gamma(A1, A2) prior of
// alpha0 - D on the log scale.
template <class K, class V>
inline double nw_alpha0_lfc(const K& k, const double& z, const V& sizes, const V& hlds, const unsigned int& S) {
  const double a = static_cast<double>(k.D) + std::exp(z);
  if (!std::isfinite(a)) return -std::numeric_limits<double>::infinity();
  double out = k.A1 * z - k.A2 * a - static_cast<double>(S) * nw_dof_terms(a, k.prior_hld, k.D);
  for (unsigned int s = 0; s < S; ++s) out += nw_dof_terms(sizes[s] + a, hlds[s], k.D);
  return out;
}

// The baseline block of update_hyperpars over slots 0..S-1: auxiliary
// component parameters, then mu0 and lambda0 from their conjugate
// conditionals, B0 by nw_update_B0, and every factor rebuilt (the kernel then
// moves alpha0 by its slice sampler).
template <class K, class Slots>
inline void nw_update_baseline(K& k, Slots&& slot_of, const unsigned int& S) {
  const unsigned int D = k.D;
  arma::Cube<double> Prec;
  arma::Mat<double> mu;
  std::vector<arma::Mat<double>> factor;
  nw_draw_components(k, slot_of, S, Prec, mu, factor);
  arma::Mat<double> P(D, D, arma::fill::zeros);
  arma::Col<double> Pmu(D, arma::fill::zeros);
  for (unsigned int s = 0; s < S; ++s) {
    P += Prec.slice(s);
    Pmu += Prec.slice(s) * mu.col(s);
  }
  const arma::Mat<double> Q = arma::eye<arma::Mat<double>>(D, D) / k.V0 + k.lambda0 * P;
  arma::Mat<double> R;
  if (!arma::chol(R, Q)) R = nw_mu0_precision_factor(k.V0, k.lambda0, factor);
  const arma::Col<double> new_mu0 = rmvnorm2_upper(k.m0 / k.V0 + k.lambda0 * Pmu, R);
  for (unsigned int j = 0; j < D; ++j) nw_update_atoms(k, slot_of, new_mu0[j], j, S);

  double rate = k.L2;
  for (unsigned int s = 0; s < S; ++s) {
    const arma::Col<double> u = factor[s].t() * (mu.col(s) - k.mu0);
    rate += 0.5 * arma::dot(u, u);
  }
  nw_update_atoms(k, slot_of, positive_gamma_draw(k.L1 + 0.5 * D * S, 1.0 / rate), D, S);

  k.B0 = nw_update_B0(k.B0, P, S, k.alpha0, k.nu0, k.Psi0);
  k.B0_min_diag = k.B0.diag().min();
  k.prior_hld = nw_factor(k.B0, k.prior_chol.memptr());
  interrupt_poll poll;
  for (unsigned int s = 0; s < S; ++s) {
    nw_refresh(k, slot_of(s));
    poll.tick(D * D);
  }
}
