#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "kernels/mgauss_shared.h"
#include "kernels/normal_wishart/baseline.h"
#include "kernels/normal_wishart/component.h"
#include "kernels/normal_wishart/moves.h"
#include "utils/cholesky.h"

// Multivariate Gaussian components with unknown mean and unstructured precision
// under the Normal-Wishart baseline:
//   Prec_k ~ Wishart(alpha0, B0^-1) (mean alpha0 B0^-1),
//   mu_k | Prec_k ~ N(mu0, (lambda0 Prec_k)^-1).
// With hyperpar_baseline: mu0 ~ N(m0, V0 I), lambda0 ~ Gamma(L1, L2),
// alpha0 - D ~ Gamma(A1, A2) and B0^-1 ~ Wishart(nu0, Psi0^-1) (shape / rate,
// and Wishart scale matrices, throughout). A sampled alpha0 is held as its
// sampling-scale value log(alpha0 - D) (see nw_set_alpha0).
//
//
// A component's statistics, factors and moves are in nw_component.h and
// nw_moves.h, the baseline's updates in nw_baseline.h, the parameter draws in
// nw_draws.h; the two classes below wire them into the kernel contract.

// ---------------------------------------------------------------------------
// MGauss: finite mixture of K components
// ---------------------------------------------------------------------------

class MGauss {
 public:
  const arma::Mat<double>& y;
  bool hyperpar_alpha, hyperpar_baseline;
  double a0, b0;
  arma::Col<double> m0;
  double V0, L1, L2, A1, A2, nu0;
  arma::Mat<double> Psi0;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  arma::Col<double> alpha;
  arma::Col<double> mu0;
  double lambda0, alpha0;
  double log_alpha0_excess;  // log(alpha0 - D), the state of a sampled alpha0
  arma::Mat<double> B0;
  arma::Col<double> prior_chol;
  arma::Mat<unsigned int> chol_index;
  unsigned int n_obs;
  arma::Col<double> atom_sizes;
  double log_post;
  arma::Mat<double> atom_origin;   // D x K
  arma::Mat<double> atom_means;    // D x K, relative to the origins
  arma::Col<double> atom_lambdas;  // kappa_k
  arma::Col<double> atom_dfs;      // nu_k
  arma::Mat<double> atom_chols;    // packed factors, one column each
  arma::Col<double> current_obs;
  // centred statistics and cached values
  arma::Mat<double> atom_ybar;     // D x K sample means, relative to the origins
  arma::Mat<double> atom_ybar_lo;  // D x K, their low parts in the rotation form
  arma::Mat<double> atom_scatter;  // packed scatters, one column each
  arma::Col<double> atom_hld;
  arma::Col<double> atom_hld_a;
  arma::Col<double> atom_pred_const;
  arma::Col<double> atom_drift;
  arma::Col<double> atom_mean_err;
  arma::Col<double> atom_scatter_err;
  arma::Col<double> atom_pm_shift, atom_pm_gain;
  arma::Col<double> atom_ainv_trace;
  arma::Col<double> atom_gate;
  arma::Mat<double> atom_pm_dir;   // D x K
  unsigned int n_packed;
  double prior_hld;
  lgamma_steps dof_steps;
  nw_kappa_ratios kappa_ratios;
  mutable nw_pm_scales pm_scales;
  mutable std::vector<double> work_a, work_b, work_c;
  mutable std::vector<dd> work_dd;  // 4 D, for the scores taken in double-double
  std::vector<nw_members> atom_members;
  arma::Mat<double> atom_root;              // packed C (double-double) of components in the rotation form
  std::vector<unsigned char> atom_ill;
  unsigned int current_index;                       // the observation loaded by set
  arma::Col<double> score_centre;                   // the data's mean, from which the score gates are taken
  double obs_reach = std::numeric_limits<double>::infinity();                                 // |current_obs - score_centre|_inf (see nw_set_gate)
  mutable std::vector<unsigned int> member_marks;  // zeros between compactions, one per observation
  double B0_min_diag;                               // the smallest diagonal entry of B0
  nw_undo_log undo;                                 // the last moves, to take back exactly
  std::vector<double> B0_root;    // B0 held by its root, high then low parts (see nw_hold_B0_root)
  bool B0_ill = false;                    // B0 alone needs the rotation form (empty components take it)
  double prior_ainv_trace = 0.0;        // (4 D eps)^2 trace(B0^-1), the prior predictive's digits check
  nw_data_extent data_extent;           // the data as the range checks see them
  nw_truncation truncated;              // a sampled baseline's proposals beyond the range
  std::vector<double> Psi0_root;  // Psi0's root, in double-double (sampled baselines)

  MGauss(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& y, const unsigned int& K,
         const arma::Col<double>& alpha, const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
         const arma::Mat<double>& B0, const arma::Col<unsigned int>& allocation, const bool& gibbs,
         const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
         const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2, const double& A1,
         const double& A2, const double& nu0, const arma::Mat<double>& Psi0, const double& scale,
         const double& slice_max_iter);

  [[gnu::always_inline]] nw_slot slot(const unsigned int& k) {
    checked_column(k, n_atoms);
    return nw_slot{&atom_sizes[k],         &atom_lambdas[k],      &atom_dfs[k],          &atom_hld[k],
                   &atom_hld_a[k],         &atom_pred_const[k],   &atom_drift[k],        &atom_mean_err[k],
                   &atom_scatter_err[k],   &atom_pm_shift[k],      &atom_pm_gain[k],      &atom_ainv_trace[k],   &atom_gate[k],
                   atom_origin.colptr(k),
                   atom_means.colptr(k),
                   atom_ybar.colptr(k),    atom_ybar_lo.colptr(k), atom_pm_dir.colptr(k), atom_scatter.colptr(k),
                   atom_chols.colptr(k),
                   &atom_members[k],       atom_root.colptr(k),   &atom_ill[k]};
  }
  [[gnu::always_inline]] nw_slot slot(const unsigned int& k) const { return const_cast<MGauss*>(this)->slot(k); }
  // slot() as the baseline's updates and the parameter draws take it
  auto slots() const {
    return [this](const unsigned int& k) { return slot(k); };
  }

  void set(const unsigned int& i) {
    load_row(y, i, current_obs.memptr());
    current_index = i;
    obs_reach = nw_centre_reach(*this);
  }
  void update_par(const unsigned int& k, double s) { nw_update_par(*this, k, s); }
  [[gnu::always_inline]] double log_pred(const unsigned int& k) const { return nw_log_pred(*this, k); }
  [[gnu::always_inline]] bool log_pred_without(const unsigned int& k, double& score) {
    return nw_log_pred_without(*this, k, score);
  }
  // Approximate scores for the Gibbs move's certified draw: the quadratic form
  // as log_pred takes it, a cheap logarithm of it (nothing is cached).
  void approx_prepare(const unsigned int&) const {}
  [[gnu::always_inline]] double approx_score(const unsigned int& k, double& err) const {
    return nw_approx_log_pred(*this, k, err);
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  template <class V>
  double log_post_from(const V& sizes, const V& lambdas, const V& dfs, const V& hlds) const;
};

// ---------------------------------------------------------------------------
// inf_MGauss: Pitman-Yor mixture; per-slot values in growable flat vectors
// ---------------------------------------------------------------------------

class inf_MGauss {
 public:
  const arma::Mat<double>& y;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  arma::Col<double> m0;
  double V0, L1, L2, A1, A2, nu0;
  arma::Mat<double> Psi0;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  double alpha, delta;
  arma::Col<double> mu0;
  double lambda0, alpha0;
  double log_alpha0_excess;  // log(alpha0 - D), the state of a sampled alpha0
  arma::Mat<double> B0;
  arma::Col<double> prior_chol;
  arma::Mat<unsigned int> chol_index;
  double prior_pred_exponent, prior_pred_half_df, prior_pred_ratio, prior_pred_const;
  unsigned int n_obs;
  std::vector<double> atom_sizes;
  double log_post;
  std::vector<double> atom_origin;   // D per slot
  std::vector<double> atom_means;    // D per slot, relative to the origins
  std::vector<double> atom_lambdas;  // kappa_k
  std::vector<double> atom_dfs;      // nu_k
  std::vector<double> atom_chols;    // n_packed per slot
  arma::Col<double> current_obs;
  std::vector<double> atom_ybar;     // D per slot, relative to the origins
  std::vector<double> atom_ybar_lo;  // D per slot, their low parts in the rotation form
  std::vector<double> atom_scatter;  // n_packed per slot
  std::vector<double> atom_hld, atom_hld_a, atom_pred_const, atom_drift, atom_mean_err, atom_scatter_err;
  std::vector<double> atom_pm_shift, atom_pm_gain, atom_ainv_trace, atom_gate;
  std::vector<double> atom_pm_dir;   // D per slot
  unsigned int n_packed;
  double prior_hld;
  lgamma_steps dof_steps;
  nw_kappa_ratios kappa_ratios;
  mutable nw_pm_scales pm_scales;
  mutable std::vector<double> work_a, work_b, work_c;
  mutable std::vector<dd> work_dd;  // 4 D, for the scores taken in double-double
  std::vector<nw_members> atom_members;
  std::vector<double> atom_root;  // 2 n_packed per slot: C (double-double) of components in the rotation form
  std::vector<unsigned char> atom_ill;
  unsigned int current_index;                       // the observation loaded by set
  arma::Col<double> score_centre;                   // the data's mean, from which the score gates are taken
  double obs_reach = std::numeric_limits<double>::infinity();                                 // |current_obs - score_centre|_inf (see nw_set_gate)
  mutable std::vector<unsigned int> member_marks;  // zeros between compactions, one per observation
  double B0_min_diag;                               // the smallest diagonal entry of B0
  nw_undo_log undo;                                 // the last moves, to take back exactly
  std::vector<double> B0_root;    // B0 held by its root, high then low parts (see nw_hold_B0_root)
  bool B0_ill = false;                    // B0 alone needs the rotation form (empty components take it)
  double prior_ainv_trace = 0.0;        // (4 D eps)^2 trace(B0^-1), the prior predictive's digits check
  nw_data_extent data_extent;           // the data as the range checks see them
  nw_truncation truncated;              // a sampled baseline's proposals beyond the range
  std::vector<double> Psi0_root;  // Psi0's root, in double-double (sampled baselines)

  inf_MGauss(std::vector<std::vector<unsigned int>>& cluster_members,
             std::unordered_map<unsigned int, unsigned int>& label2atom,
             std::unordered_map<unsigned int, unsigned int>& atom2label, std::vector<unsigned int>& free_labels,
             const arma::Mat<double>& y, const double& alpha, const double& delta, const arma::Col<double>& mu0,
             const double& lambda0, const double& alpha0, const arma::Mat<double>& B0,
             arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha,
             const bool& hyperpar_delta, const bool& hyperpar_baseline, const double& a0, const double& b0,
             const double& lwr_bound, const double& upr_bound, const arma::Col<double>& m0, const double& V0,
             const double& L1, const double& L2, const double& A1, const double& A2, const double& nu0,
             const arma::Mat<double>& Psi0, const double& scale, const double& slice_max_iter);

  [[gnu::always_inline]] nw_slot slot(const unsigned int& k) {
    const std::size_t d = static_cast<std::size_t>(k) * D, p = static_cast<std::size_t>(k) * n_packed;
    const std::size_t r = 2 * p;
    return nw_slot{&atom_sizes[k],      &atom_lambdas[k],   &atom_dfs[k],      &atom_hld[k],      &atom_hld_a[k],
                   &atom_pred_const[k], &atom_drift[k],     &atom_mean_err[k], &atom_scatter_err[k],
                   &atom_pm_shift[k],   &atom_pm_gain[k],
                   &atom_ainv_trace[k], &atom_gate[k],
                   &atom_origin[d],     &atom_means[d],     &atom_ybar[d],     &atom_ybar_lo[d],  &atom_pm_dir[d],
                   &atom_scatter[p],    &atom_chols[p],     &atom_members[k],  &atom_root[r],     &atom_ill[k]};
  }
  [[gnu::always_inline]] nw_slot slot(const unsigned int& k) const {
    return const_cast<inf_MGauss*>(this)->slot(k);
  }
  auto slots() const {
    return [this](const unsigned int& k) { return slot(k); };
  }

  void set(const unsigned int& i) {
    load_row(y, i, current_obs.memptr());
    current_index = i;
    obs_reach = nw_centre_reach(*this);
  }
  void update_par(const unsigned int& k, double s) { nw_update_par(*this, k, s); }
  [[gnu::always_inline]] double log_pred(const unsigned int& k) const { return nw_log_pred(*this, k); }
  [[gnu::always_inline]] bool log_pred_without(const unsigned int& k, double& score) {
    return nw_log_pred_without(*this, k, score);
  }
  double log_pred_prior() const {
    return prior_pred_const - prior_pred_exponent * std::log1p(prior_pred_ratio * nw_prior_quad_form(*this));
  }
  void add_new_atom();
  void copy_atom(const unsigned int& to, const unsigned int& from);
  void delete_last_atom();
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const;
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double log_post_from(const std::vector<double>& sizes, const std::vector<double>& lambdas,
                       const std::vector<double>& dfs, const std::vector<double>& hlds) const;

  // The prior predictive constants after a change of the baseline.
  void refresh_prior_pred();
};

static_assert(check_kernel_contract<MGauss>(), "");
static_assert(check_inf_kernel_contract<inf_MGauss>(), "");
