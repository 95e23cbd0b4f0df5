#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/normal_wishart/B0_update.h"
#include "kernels/normal_wishart/component.h"
#include "kernels/normal_wishart/draws.h"
#include "kernels/normal_wishart/moves.h"
#include "kernels/normal_wishart/range.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "kernels/normal_wishart/terms.h"
#include "kernels/normal_wishart/units.h"
#include "utils/interrupt.h"

// The baseline of the Normal-Wishart kernel under its hyperprior: setting mu0,
// lambda0 and alpha0 with what depends on them, the slice target of alpha0, and
// the update of mu0, lambda0 and B0 from auxiliary component parameters.
//
// K is the kernel k (its baseline values, constants and tables, read and set
// here); `slot_of(j)` gives the storage of its slot j, for j < S.

// What the kernel keeps of its baseline beyond the values the model names (mu0,
// lambda0, alpha0, B0, and B0's factor prior_chol with prior_hld): B0 by its
// root in double-double, with what follows from it; Psi0's root; and the range
// the kernel computes exactly in (range.h), with what the truncation of a
// sampled baseline to it rejected.
struct nw_held_baseline {
  std::vector<double> B0_root;      // C0, flip(B0) = C0 C0^T, as a dd_triangle's storage
  bool B0_rotation_form = false;    // B0 alone needs the rotation form (empty components take it)
  double B0_min_diag = 0.0;         // the smallest diagonal entry of B0
  double B0_inverse_trace = 0.0;    // trace(B0^-1), from prior_chol
  double B0_loss = 0.0;             // B0's precision loss (nw_precision_loss), an empty component's
  double B0_error = 0.0;            // bound on prior_chol's relative error in any direction, as an empty
                                    // component's factor (nw_factor_error_of_loss)
  std::vector<double> Psi0_root;    // Psi0's root in double-double (sampled baselines)
  nw_data_extent data_extent;       // the data as the range sees them
  mutable nw_truncation truncated;  // what the truncation of a sampled baseline rejected (alpha0's slice
                                    // target, a const query, notes where it met the range)
};

// Log hyperprior of the baseline on the sampling scales (log lambda0,
// log(alpha0 - D), given as `log_alpha0_excess`; the Wishart density of B0^-1,
// its trace term from the root of B0 and that of Psi0), from the values in the
// kernel's coordinates; the kernel adds back what the change of coordinates
// took from prior_hld (nw_units::log_post_offset).
double nw_baseline_prior(const nw_units& units, const arma::Col<double>& mu0, const double& lambda0,
                         const double& alpha0, const double& log_alpha0_excess, const double& prior_hld,
                         const double* B0_root, const arma::Col<double>& m0, const double& V0, const double& L1,
                         const double& L2, const double& A1, const double& A2, const double& nu0,
                         const double* Psi0_root);

// The conditional N(mu0 + delta, (R^T R)^-1) of mu0 given the auxiliary
// parameters: R upper triangular with R^T R = V^-1 + lambda0 P, from the
// stacked factors (R_P, never from the formed sum, whose weak direction a wide
// hyperprior of mu0 leaves to rounding), and the shift delta of its mean from
// the current mu0, from u_k = M_k^T (mu_k - mu0). V is the hyperprior's
// variance in the kernel's coordinates, V0 t_j^2 in column j (V0 I in the
// data's units).
struct nw_mu0_law {
  dd_matrix R;
  std::vector<dd> delta;
};
nw_mu0_law nw_mu0_conditional(const std::vector<nw_aux_draw>& aux, const dd_matrix& R_P,
                              const arma::Col<double>& mu0, const double& lambda0, const arma::Col<double>& m0,
                              const double& V0, const nw_units& units);

// R_P, upper triangular with R_P^T R_P = P = sum_k M_k M_k^T: the stacked
// factors M_k^T reduced by plane rotations in double-double, once per update,
// for the conditionals of mu0 and of B0 alike.
dd_matrix nw_stacked_factor(const std::vector<nw_aux_draw>& aux, const unsigned int& D);

// A draw from that law (D standard normals), rounded to doubles.
arma::Col<double> nw_draw_mu0(const nw_mu0_law& law, const arma::Col<double>& mu0);

// A draw of Gamma(shape, rate) given that it lies within [lo, hi], by inversion
// in the tail the interval lies in (`above`: the upper tail, where an
// untruncated draw fell below lo), on the log scale of that tail's
// probabilities, so that an interval holding 1e-300 of the law keeps its digits.
// One uniform.
double nw_truncated_gamma_draw(const double& shape, const double& rate, const double& lo, const double& hi,
                               const bool& above);

// L2 + (1/2) sum_k (mu_k - mu0')^T Prec_k (mu_k - mu0'), the rate of the
// conditional of lambda0 at the new mean mu0', with mu_k - mu0' = dmu_k -
// (mu0' - mu0) taken exactly.
double nw_lambda0_rate(const std::vector<nw_aux_draw>& aux, const arma::Col<double>& mu0_old,
                       const arma::Col<double>& mu0_new, const double& L2);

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
  for (unsigned int j = 0; j < S; ++j) {
    const nw_slot s = slot_of(j);
    *s.dof = alpha0 + *s.size;
    nw_set_pred_const(k, s);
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
    for (unsigned int j = 0; j < S; ++j) {
      const nw_slot s = slot_of(j);
      if (*s.size > 0.0) {
        s.mean[which] = (k.lambda0 * (x - s.origin[which]) + *s.size * s.ybar[which]) / *s.lambda;
      } else {
        // an empty component keeps its origin at mu0
        s.origin[which] = x;
        s.mean[which] = 0.0;
      }
    }
  } else if (which == D) {
    k.lambda0 = x;
    k.kappa_ratios.reset(x, k.n_obs);
    k.pm_scales.reset(x, k.n_obs);
    for (unsigned int j = 0; j < S; ++j) {
      const nw_slot s = slot_of(j);
      *s.lambda = x + *s.size;
      if (*s.size > 0.0)
        for (unsigned int i = 0; i < D; ++i)
          s.mean[i] = (x * (k.mu0[i] - s.origin[i]) + *s.size * s.ybar[i]) / *s.lambda;
      nw_set_pred_const(k, s);
    }
  } else if (which == D + 1) {
    nw_set_alpha0(k, slot_of, x, std::log(x - D), S);
  }
}

// Target of the slice move on alpha0 = D + e^z: the alpha0-dependent part of
// the components' log marginal likelihoods plus the Gamma(A1, A2) prior of
// alpha0 - D on the log scale, truncated to alpha0 <= nw_alpha0_high (the move
// that looked beyond is noted, for the count of what the truncation changed).
template <class K, class V, class W>
inline double nw_alpha0_lfc(const K& k, const double& z, const V& sizes, const W& hlds, const unsigned int& S) {
  if (!(z <= nw_alpha0_excess_high(k.D))) {
    k.held.truncated.alpha0_met = true;
    return -std::numeric_limits<double>::infinity();
  }
  const double a = static_cast<double>(k.D) + std::exp(z);
  double out = k.A1 * z - k.A2 * a - static_cast<double>(S) * nw_dof_terms(a, k.prior_hld, k.D);
  for (unsigned int j = 0; j < S; ++j) out += nw_dof_terms(sizes[j] + a, hlds[j], k.D);
  return out;
}

// What follows from B0's factor L0 (prior_chol, L0 L0^T = B0^-1) and its hld:
// the smallest diagonal entry of B0, whether B0 alone needs the rotation form
// (empty components take it too, with root C0, and their scores and the prior
// predictive's fall back on it), trace(B0^-1), and the error bound an empty
// component's factor starts from.
template <class K>
inline void nw_hold_B0_values(K& k, const double& hld, const bool& rotation_form) {
  k.prior_hld = hld;
  k.held.B0_min_diag = k.B0.diag().min();
  k.held.B0_rotation_form = rotation_form;
  k.held.B0_inverse_trace = nw_inverse_trace(k.prior_chol.memptr(), k.D);
  const std::vector<double> none(k.n_packed, 0.0);
  k.held.B0_loss = nw_precision_loss(k.B0, none.data(), k.prior_chol.memptr(), k.D);
  k.held.B0_error = nw_factor_error_of_loss(k.held.B0_loss, k.D);
}

// B0 as the kernel holds it: its root C0 (flip(B0) = C0 C0^T, high and low
// parts), from which every component in the rotation form is built and the
// factor L0 of B0^-1 is taken. `exact`: the root's low parts count (it was taken
// in double-double). B0 takes the rotation form where it loses more than
// nw_loss_enter of its weak directions in double precision.
template <class K>
inline void nw_hold_B0_root(K& k, const bool& exact) {
  double hld = 0.0;
  if (!nw_factor_of_root(k.held.B0_root.data(), k.D, exact, k.prior_chol.memptr(), hld))
    nw_refuse_root(nw_build::out_of_range, k.B0, "B0");
  const std::vector<double> none(k.n_packed, 0.0);
  nw_hold_B0_values(k, hld, nw_precision_loss(k.B0, none.data(), k.prior_chol.memptr(), k.D) > nw_loss_enter);
}

// The constructors' baseline: B0 given as a matrix held by nw_B0_root, refused
// outside the range in which the kernel is exact for these data (taken in the
// data's own units, units.h: the values there are those of the kernel's
// coordinates taken back, exactly), and, for a sampled baseline, the root of
// Psi0.
template <class K>
inline void nw_hold_prior(K& k) {
  k.prior_chol.set_size(k.n_packed);
  double hld = 0.0;
  bool rotation_form = false;
  const nw_build status = nw_B0_root(k.B0, k.held.B0_root, k.prior_chol.memptr(), hld, rotation_form);
  if (status != nw_build::ok) nw_refuse_root(status, k.B0, "B0");
  nw_hold_B0_values(k, hld, rotation_form);
  const nw_units& u = k.units;
  k.held.data_extent = nw_data_extent_of(*u.user);
  nw_check_range(*u.user, k.held.data_extent, u.point_out(k.mu0), u.scale_out(k.B0),
                 u.inverse_factor_out(k.prior_chol.memptr(), k.D).data(), k.hyperpar_baseline, k.alpha0,
                 nw_most_components(k), k.nu0, u.scale_out(k.Psi0));
  if (k.hyperpar_baseline) {
    k.held.Psi0_root.assign(2 * static_cast<std::size_t>(k.n_packed), 0.0);
    if (!nw_matrix_root(k.Psi0, true, k.held.Psi0_root.data())) nw_refuse_without_root(k.Psi0, "Psi0");
  }
}

// B0 = F F^T drawn by the baseline update, held by the root taken from F in
// double-double; the matrix B0 (for the output, the formed B0 + S of
// well-conditioned components and the tests of precision loss) rounded from it.
template <class K>
inline void nw_hold_B0_factor(K& k, const dd_matrix& F) {
  if (!nw_root_of_lower(F, k.held.B0_root.data())) nw_refuse_not_positive_definite("B0");
  const unsigned int D = k.D;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) {
      dd t;
      for (unsigned int q = 0; q <= j; ++q) t = t + F(i, q) * F(j, q);
      k.B0(i, j) = k.B0(j, i) = t.hi + t.lo;
    }
  nw_hold_B0_root(k, true);
}

// How much of A = B0 + S the rounding a component's scatter carries may move
// before a baseline update takes its statistics from the rows again (see
// nw_update_baseline).
constexpr double nw_scatter_rounding_limit = 1e-11;

// What one baseline update drew and computed (for checks against exact
// arithmetic).
struct nw_baseline_record {
  std::vector<nw_aux_draw> aux;
  dd_matrix R_P;
  nw_mu0_law mu0_law;
  arma::Col<double> mu0_before, mu0_after;
  double lambda0_rate = 0.0;
};

// The baseline block of update_hyperpars over slots 0..S-1: auxiliary
// component parameters drawn from what each component holds (nw_draw_from_factor_parts),
// then mu0 and lambda0 from their conjugate conditionals, B0 by nw_update_B0,
// and every factor rebuilt (the kernel then moves alpha0 by its slice
// sampler). Plain loops throughout: no call into R's BLAS or LAPACK.
template <class K, class Slots>
inline void nw_update_baseline(K& k, Slots&& slot_of, const unsigned int& S, nw_baseline_record* record = nullptr) {
  const unsigned int D = k.D;
  std::vector<nw_aux_draw> aux(S);
  interrupt_poll poll;
  for (unsigned int j = 0; j < S; ++j) {
    nw_draw_from_factor_parts(k, slot_of(j), aux[j]);
    poll.tick(D * D);
  }
  const arma::Col<double> mu0_before = k.mu0;
  const dd_matrix R_P = nw_stacked_factor(aux, D);
  const nw_mu0_law law = nw_mu0_conditional(aux, R_P, k.mu0, k.lambda0, k.m0, k.V0, k.units);
  const arma::Col<double> new_mu0 = nw_draw_mu0(law, mu0_before);
  // The conditional truncated to the range: a draw beyond it is rejected (an
  // independence step from the untruncated conditional, whose ratio is one
  // inside the range), and counted.
  // (The range in the data's own units, units.h: its reach alone, which mu0 moves.)
  k.held.truncated.mu0_draws += 1.0;
  if (nw_range_in_data_units(k.units, k.held.data_extent, new_mu0, 0.0, 0.0,
                             nw_inverse_diagonal(k.prior_chol.memptr(), D))
          .reach <= nw_mu0_range) {
    for (unsigned int i = 0; i < D; ++i) nw_update_atoms(k, slot_of, new_mu0[i], i, S);
  } else {
    k.held.truncated.mu0_beyond += 1.0;
  }
  const double rate = nw_lambda0_rate(aux, mu0_before, k.mu0, k.L2);
  // lambda0's conditional truncated to its range: a draw beyond it is drawn again
  // from the truncated conditional, so that the new value follows that law
  // exactly, however little of the conditional lies inside
  const double shape = k.L1 + 0.5 * D * S;
  double lambda0 = positive_gamma_draw(shape, 1.0 / rate);
  k.held.truncated.lambda0_draws += 1.0;
  if (!(lambda0 >= nw_lambda0_low && lambda0 <= nw_lambda0_high)) {
    k.held.truncated.lambda0_beyond += 1.0;
    lambda0 = nw_truncated_gamma_draw(shape, rate, nw_lambda0_low, nw_lambda0_high, !(lambda0 > nw_lambda0_high));
  }
  nw_update_atoms(k, slot_of, lambda0, D, S);
  nw_hold_B0_factor(k, nw_update_B0(nw_lower_of_root(k.held.B0_root.data(), D), R_P, S, k.alpha0, k.nu0,
                                    nw_lower_of_root(k.held.Psi0_root.data(), D, "Psi0"), k.held.data_extent,
                                    k.units, k.mu0, k.held.truncated));
  if (record) {
    record->aux = std::move(aux);
    record->R_P = R_P;
    record->mu0_law = law;
    record->mu0_before = mu0_before;
    record->mu0_after = k.mu0;
    record->lambda0_rate = rate;
  }
  // The rounding that removals left in a component's scatter was small beside
  // the B0 they were made under; beside a new B0 smaller in some direction it
  // need not be (rows 1e9 apart that left a component of two rows 1 apart
  // leave some 1e2 in its scatter, nothing beside a B0 of 1e13, everything
  // beside one of 1). Where it could move A = B0 + S by more than
  // nw_scatter_rounding_limit of itself (bounded by the sum of its bounds per
  // coordinate times trace(B0^-1)), the statistics are taken from the members
  // again.
  for (unsigned int j = 0; j < S; ++j) {
    const nw_slot s = slot_of(j);
    double rounding = 0.0;
    for (unsigned int i = 0; i < D; ++i) rounding += s.scatter_err[i];
    if (*s.size > 0.0 && !(rounding * k.held.B0_inverse_trace <= nw_scatter_rounding_limit))
      nw_statistics_from_members(k, s, nullptr);
    nw_set_derived_values(k, s);
    poll.tick(D * D);
  }
}
