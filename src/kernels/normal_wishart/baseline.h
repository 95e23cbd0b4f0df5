#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/normal_wishart/component.h"
#include "kernels/normal_wishart/draws.h"
#include "kernels/normal_wishart/moves.h"
#include "utils/interrupt.h"

// The baseline of the Normal-Wishart kernel under its hyperprior: setting mu0,
// lambda0 and alpha0 with what depends on them, the slice target of alpha0, and
// the update of mu0, lambda0 and B0 from auxiliary component parameters.
//
// K is the kernel (its baseline values, constants and tables, read and set
// here); `slot_of(s)` gives the storage of its slot s, for s < S.

// Log hyperprior of the baseline on the sampling scales (log lambda0,
// log(alpha0 - D), given as `log_alpha0_excess`; the Wishart density of B0^-1,
// its trace term from the root of B0 and that of Psi0).
double nw_baseline_prior(const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
                         const double& log_alpha0_excess, const double& prior_hld, const std::vector<double>& B0_root,
                         const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2,
                         const double& A1, const double& A2, const double& nu0, const std::vector<double>& Psi0_root);

// The conditional N(mu0 + delta, (R^T R)^-1) of mu0 given the auxiliary
// parameters: R upper triangular with R^T R = I / V0 + lambda0 P, from the
// stacked factors (R_P, never from the formed sum, whose weak direction a wide
// hyperprior of mu0 leaves to rounding), and the shift delta of its mean from
// the current mu0, from u_k = M_k^T (mu_k - mu0).
struct nw_mu0_law {
  dd_matrix R;
  std::vector<dd> delta;
};
nw_mu0_law nw_mu0_conditional(const std::vector<nw_aux_draw>& aux, const dd_matrix& R_P,
                              const arma::Col<double>& mu0, const double& lambda0, const arma::Col<double>& m0,
                              const double& V0);

// R_P, upper triangular with R_P^T R_P = P = sum_k M_k M_k^T: the stacked
// factors M_k^T reduced by plane rotations in double-double, once per update,
// for the conditionals of mu0 and of B0 alike.
dd_matrix nw_stacked_factor(const std::vector<nw_aux_draw>& aux, const unsigned int& D);

// A draw from that law (D standard normals), rounded to doubles.
arma::Col<double> nw_draw_mu0(const nw_mu0_law& law, const arma::Col<double>& mu0);

// L2 + (1/2) sum_k (mu_k - mu0')^T Prec_k (mu_k - mu0'), the rate of the
// conditional of lambda0 at the new mean mu0', with mu_k - mu0' = dmu_k -
// (mu0' - mu0) taken exactly.
double nw_lambda0_rate(const std::vector<nw_aux_draw>& aux, const arma::Col<double>& mu0_old,
                       const arma::Col<double>& mu0_new, const double& L2);

// The range the kernel computes exactly in, which a fit refuses to start
// outside and which a sampled baseline is truncated to.
//
// B0 against the data's spread: the largest eigenvalue of B0 plus the scatter
// of all the data, against the smallest of B0, is bounded by
// (trace(B0) + trace of the data's scatter) trace(B0^-1), at most D^2 times
// that ratio. Within it the rotation form's roots, in double-double, keep the
// weak directions of every component's B0 + S_k to 1e-14 of themselves; far
// beyond it they keep none (B0 1e-70 times a scatter of 1e-6, say, where the
// log posterior was off by hundreds of nats).
constexpr double nw_B0_range = 1e50;

// The data against mu0 on the scale of B0: the reach
//   r = sum_j max_i |y_ij - mu0_j| sqrt((B0^-1)_jj)
// bounds |L0^T (y - mu0)|, L0 L0^T = B0^-1, for every row y (|L0^T x| <=
// sum_j |x_j| times the norm of row j of L0). Every quadratic form a score
// takes is at most (2 r)^2 (the posterior mean lies between mu0 and the rows,
// and B_k >= B0), the whitened prior-mean term at most lambda0 r^2, and the
// baseline update's quadratic forms are of the same size: up to this reach
// none of them, nor a square taken on the way, leaves double range. Beyond it
// (rows 1e100 from mu0 at B0 = 1e-250 I, say) scores of empty components
// overflowed to NaN, and a sampled baseline stopped in its first updates.
constexpr double nw_mu0_range = 1e100;

// The data as those bounds see them: the trace of their scatter about their
// mean, and each column's smallest and largest value.
struct nw_data_extent {
  double trace = 0.0;
  std::vector<double> low, high;
};
nw_data_extent nw_data_extent_of(const arma::Mat<double>& y);

// The two bounds of a baseline (mu0, B0), B0 given by its trace and the
// diagonal of B0^-1 (D values): (trace(B0) + data.trace) trace(B0^-1), and the
// reach r of mu0 (0 for data without rows).
struct nw_range_values {
  double spread = 0.0, reach = 0.0;
  bool inside() const { return spread <= nw_B0_range && reach <= nw_mu0_range; }
};
nw_range_values nw_range_of(const nw_data_extent& data, const double* mu0, const double& B0_trace,
                            const double* B0_inverse_diagonal, const unsigned int& D);

// The diagonal of B^-1 from the packed factor L of B^-1: the squared norms of
// L's rows.
std::vector<double> nw_inverse_diagonal(const double* chol, const unsigned int& D);

// What a sampled baseline proposed, and how much of it the truncation of its
// hyperprior to the range rejected (B0: proposals its steps would otherwise
// have accepted; mu0: draws of its conditional), for the warning after the fit.
struct nw_truncation {
  double B0_proposals = 0.0, B0_beyond = 0.0, mu0_draws = 0.0, mu0_beyond = 0.0;
};

// One update of B0 given the S auxiliary component precisions Prec_k = M_k M_k^T
// ~ Wishart(alpha0, B0^-1) by their stacked factor R_P, under B0^-1 ~ Wishart(nu0,
// Psi0^-1), with B0 = F F^T held by its lower factor F and Psi0 = Y Y^T by a
// factor Y, all in double-double. B0 stays within the range for the data and
// mu0 (see nw_truncation). Returns the new F (Metropolis-Hastings steps; see
// nw_baseline.cpp).
dd_matrix nw_update_B0(const dd_matrix& F, const dd_matrix& R_P, const double& S, const double& alpha0,
                       const double& nu0, const dd_matrix& Psi0_factor, const nw_data_extent& data,
                       const arma::Col<double>& mu0, nw_truncation& truncated);

// A root (see nw_matrix_root) as the upper-triangular U, U U^T = the matrix it
// holds; the lower factor F, F F^T = the same matrix; and the root of F F^T.
dd_matrix nw_upper_of_root(const std::vector<double>& root, const unsigned int& D);
dd_matrix nw_lower_of_root(const std::vector<double>& root, const unsigned int& D);
bool nw_root_of_lower(const dd_matrix& F, std::vector<double>& root);

// The root of a B0 given as a matrix (flip(B0) = C0 C0^T): in double precision,
// as every factor has always been built from it, or, where that root would lose
// B0's weak directions (or fails), in double-double; with the packed factor L0
// of B0^-1, its hld, and whether B0 needed double-double (`ill`). False where B0
// is not positive definite in double precision.
bool nw_B0_root(const arma::Mat<double>& B0, std::vector<double>& root, double* chol, double& hld, bool& ill);

// Refuses, up front, a baseline outside the range: B0 with the data (given by
// the packed factor L0 of B0^-1), mu0 with the data on the scale of B0 and, for
// a sampled baseline, the hyperprior's centre (mu0 = m0, B0 = Psi0 / nu0, the
// inverse of the mean of B0^-1), where the hyperprior would put B0 or mu0
// beyond it. The log posterior and the scores would be off by up to thousands
// of nats, or not numbers; a sampled B0 or mu0 would sit at the range's wall.
void nw_check_range(const arma::Mat<double>& y, const nw_data_extent& data, const arma::Col<double>& mu0,
                    const arma::Mat<double>& B0, const double* prior_chol, const bool& hyperpar_baseline,
                    const arma::Col<double>& m0, const double& nu0, const arma::Mat<double>& Psi0);

// The same from the fit's inputs alone, before anything is drawn.
void nw_check_fit_range(const arma::Mat<double>& y, const arma::Col<double>& mu0, const arma::Mat<double>& B0,
                        const bool& hyperpar_baseline, const arma::Col<double>& m0, const double& nu0,
                        const arma::Mat<double>& Psi0);

// The warning a fit whose sampled baseline met the range ends with (none where
// nothing was rejected).
void nw_report_truncation(const nw_truncation& truncated);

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
    k.pm_scales.reset(x, k.n_obs);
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

// What follows from B0's factor L0 (prior_chol, L0 L0^T = B0^-1) and its hld:
// the smallest diagonal entry of B0, whether B0 alone needs the rotation form
// (`ill`: empty components take it too, with root C0, and their scores and the
// prior predictive's fall back on it) and the trace bound of the prior
// predictive's digits check.
template <class K>
inline void nw_hold_B0_values(K& k, const double& hld, const bool& ill) {
  k.prior_hld = hld;
  k.B0_min_diag = k.B0.diag().min();
  k.B0_ill = ill;
  double tr = 0.0;
  for (unsigned int p = 0; p < k.n_packed; ++p) tr += k.prior_chol[p] * k.prior_chol[p];
  k.prior_ainv_trace = nw_trace_unit(k.D) * tr;
}

// B0 as the kernel holds it: its root C0 (flip(B0) = C0 C0^T, high and low
// parts), from which every component in the rotation form is built and the
// factor L0 of B0^-1 is taken. `exact`: the root's low parts count (it was taken
// in double-double). B0 is ill where it loses more than nw_loss_enter of its
// weak directions in double precision.
template <class K>
inline void nw_hold_B0_root(K& k, const bool& exact) {
  double hld = 0.0;
  if (!nw_factor_of_root(k.B0_root.data(), k.D, exact, k.prior_chol.memptr(), hld))
    Rcpp::stop("MGaussian: the baseline scale matrix 'B0' is not positive definite in double precision.");
  const std::vector<double> none(k.n_packed, 0.0);
  nw_hold_B0_values(k, hld, nw_precision_loss(k.B0, none.data(), k.prior_chol.memptr(), k.D) > nw_loss_enter);
}

// B0 given as a matrix (the constructors), by nw_B0_root.
template <class K>
inline void nw_hold_B0_matrix(K& k) {
  double hld = 0.0;
  bool ill = false;
  if (!nw_B0_root(k.B0, k.B0_root, k.prior_chol.memptr(), hld, ill))
    Rcpp::stop("MGaussian: the baseline scale matrix 'B0' is not positive definite in double precision.");
  nw_hold_B0_values(k, hld, ill);
}

// The constructors' baseline: B0 held (nw_hold_B0_matrix) and refused outside
// the range in which the kernel is exact for these data, and, for a sampled
// baseline, the root of Psi0.
template <class K>
inline void nw_hold_prior(K& k) {
  k.prior_chol.set_size(k.n_packed);
  nw_hold_B0_matrix(k);
  k.data_extent = nw_data_extent_of(k.y);
  nw_check_range(k.y, k.data_extent, k.mu0, k.B0, k.prior_chol.memptr(), k.hyperpar_baseline, k.m0, k.nu0, k.Psi0);
  if (k.hyperpar_baseline) {
    k.Psi0_root.assign(2 * static_cast<std::size_t>(k.n_packed), 0.0);
    if (!nw_matrix_root(k.Psi0, true, k.Psi0_root.data())) Rcpp::stop("MGaussian: 'Psi0' is not positive definite.");
  }
}

// B0 = F F^T drawn by the baseline update, held by the root taken from F in
// double-double; the matrix B0 (for the output, the formed B0 + S of
// well-conditioned components and the tests of precision loss) rounded from it.
template <class K>
inline void nw_hold_B0_factor(K& k, const dd_matrix& F) {
  if (!nw_root_of_lower(F, k.B0_root)) Rcpp::stop("MGaussian: 'B0' is not positive definite.");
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
// component parameters drawn from what each component holds (nw_draw_held),
// then mu0 and lambda0 from their conjugate conditionals, B0 by nw_update_B0,
// and every factor rebuilt (the kernel then moves alpha0 by its slice
// sampler). Plain loops throughout: no call into R's BLAS or LAPACK.
template <class K, class Slots>
inline void nw_update_baseline(K& k, Slots&& slot_of, const unsigned int& S, nw_baseline_record* record = nullptr) {
  const unsigned int D = k.D;
  std::vector<nw_aux_draw> aux(S);
  interrupt_poll poll;
  for (unsigned int s = 0; s < S; ++s) {
    nw_draw_held(k, slot_of(s), aux[s]);
    poll.tick(D * D);
  }
  const arma::Col<double> mu0_before = k.mu0;
  const dd_matrix R_P = nw_stacked_factor(aux, D);
  const nw_mu0_law law = nw_mu0_conditional(aux, R_P, k.mu0, k.lambda0, k.m0, k.V0);
  const arma::Col<double> new_mu0 = nw_draw_mu0(law, mu0_before);
  // The conditional truncated to the range: a draw beyond it is rejected (an
  // independence step from the untruncated conditional, whose ratio is one
  // inside the range), and counted.
  k.truncated.mu0_draws += 1.0;
  const std::vector<double> b0_inverse_diagonal = nw_inverse_diagonal(k.prior_chol.memptr(), D);
  if (nw_range_of(k.data_extent, new_mu0.memptr(), arma::trace(k.B0), b0_inverse_diagonal.data(), D).reach <=
      nw_mu0_range) {
    for (unsigned int j = 0; j < D; ++j) nw_update_atoms(k, slot_of, new_mu0[j], j, S);
  } else {
    k.truncated.mu0_beyond += 1.0;
  }
  const double rate = nw_lambda0_rate(aux, mu0_before, k.mu0, k.L2);
  nw_update_atoms(k, slot_of, positive_gamma_draw(k.L1 + 0.5 * D * S, 1.0 / rate), D, S);
  nw_hold_B0_factor(k, nw_update_B0(nw_lower_of_root(k.B0_root, D), R_P, S, k.alpha0, k.nu0,
                                    nw_lower_of_root(k.Psi0_root, D), k.data_extent, k.mu0, k.truncated));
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
  // nw_scatter_rounding_limit of itself (bounded by its size times
  // trace(B0^-1)), the statistics are taken from the members again.
  double b0_inverse_trace = 0.0;
  for (unsigned int p = 0; p < k.n_packed; ++p) b0_inverse_trace += k.prior_chol[p] * k.prior_chol[p];
  for (unsigned int s = 0; s < S; ++s) {
    const nw_slot sl = slot_of(s);
    if (*sl.size > 0.0 && !(*sl.scatter_err * b0_inverse_trace <= nw_scatter_rounding_limit))
      nw_recompute(k, sl, nullptr);
    nw_refresh(k, sl);
    poll.tick(D * D);
  }
}
