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
#include "kernels/normal_wishart/score.h"
#include "kernels/normal_wishart/terms.h"
#include "kernels/normal_wishart/undo_log.h"
#include "kernels/normal_wishart/units.h"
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
// The kernel computes in coordinates of its own, each column of the data
// scaled by a power of two where the columns' units lie far apart (units.h):
// y, mu0, B0, m0 and Psi0 are held in them; log_post and the parameter draws
// are those of the data's own units.
//
// README.md beside this file maps the folder: what each file holds, the two
// factor conventions of B0 and the words the comments use. The two classes
// below wire the folder's free functions into the kernel contract.

// What both classes hold beyond the contract's members and the model's values,
// in the order the constructors set it: the row loaded by set, every
// component's state (component.h), the tables and scratch of the scores and
// moves, the undo log and what the kernel holds of its baseline.
#define NW_KERNEL_STATE                                                                                       \
  arma::Col<double> current_obs;                                                                              \
  NW_COMPONENT_STORAGE                                                                                        \
  unsigned int n_packed;                           /* P = D (D + 1) / 2, the doubles of a packed factor */    \
  double prior_hld;                                /* sum log diag(L0) = -0.5 log det B0 */                   \
  lgamma_steps dof_steps;                                                                                     \
  nw_kappa_ratios kappa_ratios;                                                                               \
  mutable nw_pm_scales pm_scales;                                                                             \
  mutable std::vector<double> work_a, work_b, work_c;                                                         \
  mutable std::vector<dd> work_dd;                 /* 4 D, for the scores taken in double-double */           \
  unsigned int current_index;                      /* the observation loaded by set */                        \
  arma::Col<double> score_centre;                  /* the data's mean, from which the score gates are taken */ \
  double obs_reach = std::numeric_limits<double>::infinity(); /* |current_obs - score_centre|_inf */          \
  mutable std::vector<unsigned int> member_marks;  /* zeros between compactions, one per observation */       \
  nw_undo_log undo;                                /* the last moves, to take back exactly */                 \
  nw_held_baseline held;                           /* B0's root and the range (baseline.h) */

// ---------------------------------------------------------------------------
// MGauss: finite mixture of K components
// ---------------------------------------------------------------------------

class MGauss {
 public:
  nw_units units;                      // the coordinates the kernel computes in (units.h)
  const arma::Mat<double>& y;          // the rows in those coordinates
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
  arma::Col<double> prior_chol;        // L0, packed: a factor of the inverse, L0 L0^T = B0^-1
  arma::Mat<unsigned int> chol_index;  // packed_chol_index(D): the position of L(i, j) in a packed factor
  unsigned int n_obs;
  arma::Col<double> atom_sizes;        // n_k of each component
  double log_post;
  NW_KERNEL_STATE
  mutable std::vector<double> approx_arguments;  // approx_prepare's arguments t_k, one per component

  MGauss(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& y, const unsigned int& K,
         const arma::Col<double>& alpha, const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
         const arma::Mat<double>& B0, const arma::Col<unsigned int>& allocation, const bool& gibbs,
         const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
         const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2, const double& A1,
         const double& A2, const double& nu0, const arma::Mat<double>& Psi0, const double& scale,
         const double& slice_max_iter);

  [[gnu::always_inline]] nw_slot slot(const unsigned int& j) {
    checked_column(j, n_atoms);
    return nw_slot_at(*this, j, &atom_sizes[j]);
  }
  [[gnu::always_inline]] nw_slot slot(const unsigned int& j) const { return const_cast<MGauss*>(this)->slot(j); }
  // slot() as the baseline's updates and the parameter draws take it
  auto slots() const {
    return [this](const unsigned int& j) { return slot(j); };
  }

  void set(const unsigned int& i) {
    load_row(y, i, current_obs.memptr());
    current_index = i;
    obs_reach = nw_centre_reach(*this);
  }
  void update_par(const unsigned int& k, double s) { nw_update_par(*this, slot(k), k, s); }
  [[gnu::always_inline]] double log_pred(const unsigned int& k) const { return nw_log_pred(*this, slot(k), k); }
  [[gnu::always_inline]] bool log_pred_without(const unsigned int& k, double& score) {
    return nw_log_pred_without(*this, k, score);
  }
  // Approximate scores for the Gibbs move's certified draw (see
  // nw_approx_log_pred): approx_prepare takes the argument of each score's
  // logarithm, its quadratic form as log_pred takes it, for every component but
  // skip (a member's own, scored in place; skip >= K skips none), and
  // approx_score a cheap logarithm of it.
  void approx_prepare(const unsigned int& skip) const {
    const unsigned int before = std::min(skip, n_atoms);
    for (unsigned int k = 0; k < before; ++k) approx_arguments[k] = nw_approx_argument(*this, slot(k), k);
    if (before < n_atoms) approx_arguments[before] = 1.0;
    for (unsigned int k = before + 1; k < n_atoms; ++k) approx_arguments[k] = nw_approx_argument(*this, slot(k), k);
  }
  [[gnu::always_inline]] double approx_score(const unsigned int& k, double& err) const {
    return nw_approx_log_pred(*this, k, approx_arguments[k], err);
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  // The log posterior from component sizes and their terms (term(j) =
  // nw_component_term of component j): the components as they stand
  // (log_post_now), or groups built from the rows (check).
  template <class V, class Term>
  double log_post_from(const V& sizes, Term&& term) const;
  double log_post_now() const;
};

// ---------------------------------------------------------------------------
// inf_MGauss: Pitman-Yor mixture; slots appended and dropped at the end
// ---------------------------------------------------------------------------

class inf_MGauss {
 public:
  nw_units units;                      // the coordinates the kernel computes in (units.h)
  const arma::Mat<double>& y;          // the rows in those coordinates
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
  arma::Col<double> prior_chol;        // L0, packed: a factor of the inverse, L0 L0^T = B0^-1
  arma::Mat<unsigned int> chol_index;  // packed_chol_index(D): the position of L(i, j) in a packed factor
  double prior_pred_exponent, prior_pred_half_df, prior_pred_ratio, prior_pred_const;
  unsigned int n_obs;
  std::vector<double> atom_sizes;      // n_k of each slot
  double log_post;
  NW_KERNEL_STATE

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

  [[gnu::always_inline]] nw_slot slot(const unsigned int& j) { return nw_slot_at(*this, j, &atom_sizes[j]); }
  [[gnu::always_inline]] nw_slot slot(const unsigned int& j) const {
    return const_cast<inf_MGauss*>(this)->slot(j);
  }
  auto slots() const {
    return [this](const unsigned int& j) { return slot(j); };
  }

  void set(const unsigned int& i) {
    load_row(y, i, current_obs.memptr());
    current_index = i;
    obs_reach = nw_centre_reach(*this);
  }
  void update_par(const unsigned int& k, double s) { nw_update_par(*this, slot(k), k, s); }
  [[gnu::always_inline]] double log_pred(const unsigned int& k) const { return nw_log_pred(*this, slot(k), k); }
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

  template <class Term>
  double log_post_from(const std::vector<double>& sizes, Term&& term) const;
  double log_post_now() const;

  // The prior predictive constants after a change of the baseline.
  void refresh_prior_pred();
};

// The most components a fit can hold: K, or one per observation.
inline double nw_most_components(const MGauss& k) { return k.n_atoms; }
inline double nw_most_components(const inf_MGauss& k) { return k.n_obs; }

static_assert(check_kernel_contract<MGauss>(), "");
static_assert(check_inf_kernel_contract<inf_MGauss>(), "");
