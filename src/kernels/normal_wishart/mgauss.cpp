/*
 * Builds and runs the finite and the infinite Normal-Wishart mixture kernels: each constructor
 * moves the data and the baseline into internal units, checks the start, sizes the shared tables
 * and scratch, then adds every observation of the starting allocation to its component's centred
 * statistics before deriving each component's factor and term once. The log posterior is always
 * rebuilt from the stored per-component df, hld and lambda, plus the partition or concentration
 * terms, a sampled baseline's prior and the units' offset. Hyperparameter sweeps update the
 * concentration, then a sampled baseline and alpha0, then recompute that sum. Operations that
 * rewrite slots empty the undo record first.
 */
#include <RcppArmadillo.h>

#include "kernels/normal_wishart/mgauss.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kernels/common.h"
#include "kernels/normal_wishart/baseline.h"
#include "kernels/normal_wishart/draws.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two dense kernel classes of mgauss.h, MGauss and inf_MGauss, wired to
// the free functions of this folder: their constructors, log posterior,
// hyperparameter updates, parameter draws and checks, and the Pitman-Yor
// operations on slots (appended, copied, dropped and merged components).

namespace {

// update_hyperpars of both classes but the log posterior: the concentration
// (and discount), then a sampled baseline: mu0, lambda0 and B0 by
// nw_update_baseline, and alpha0 by the slice sampler on its state
// z = log(alpha0 - D) itself (the sampler's plain scale), `which` its index in
// hyperpar_lfc.
template <class K>
void update_hyperparameters(K& k, const unsigned int& which) {
  // Emptied before anything below rewrites the slots, so that the record never holds a state from
  // before this sweep.
  k.undo.clear();
  update_hyperpars_in_order(k, {});
  // With a fixed baseline only the concentration (and discount) moves.
  if (!k.hyperpar_baseline) return;
  nw_update_baseline(k, k.slots(), k.n_atoms);
  nw_truncation& t = k.held.truncated;
  // Cleared before the slice step and read after it, so it reports only what this step met.
  t.alpha0_met = false;
  // Latches: once the log excess has been below the high bound less `scale`, alpha0_came_down
  // stays set for later steps.
  if (k.log_alpha0_excess < nw_alpha0_excess_high(k.D) - k.scale) t.alpha0_came_down = true;
  // The sampler starts from k.log_alpha0_excess and returns the new state z; `which` selects the
  // alpha0 branch of hyperpar_lfc.
  const double z = slice_sampler(k, k.log_alpha0_excess, which, false, false, 0.0, 1.0, "alpha0");
  // Every step counts in alpha0_moves; alpha0_beyond only the steps that met the bound, and
  // alpha0_beyond_after_start only those after the latch above.
  t.alpha0_moves += 1.0;
  if (t.alpha0_met) {
    t.alpha0_beyond += 1.0;
    if (t.alpha0_came_down) t.alpha0_beyond_after_start += 1.0;
  }
  // alpha0 = D + exp(z) always exceeds D (z = 0 gives D + 1); z is passed too so alpha0 and its
  // log excess stay in step.
  nw_set_alpha0(k, k.slots(), k.D + std::exp(z), z, k.n_atoms);
}

}  // namespace

// -------------------------------------------------------------------- MGauss

MGauss::MGauss(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& y_,
               const unsigned int& K, const arma::Col<double>& alpha_, const arma::Col<double>& mu0_,
               const double& lambda0_, const double& alpha0_, const arma::Mat<double>& B0_,
               const arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha_,
               const bool& hyperpar_baseline_, const double& a0_, const double& b0_, const arma::Col<double>& m0_,
               const double& V0_, const double& L1_, const double& L2_, const double& A1_, const double& A2_,
               const double& nu0_, const arma::Mat<double>& Psi0_, const double& scale_,
               const double& slice_max_iter_)
    : units(nw_units_of(y_, mu0_, B0_, hyperpar_baseline_, m0_, V0_, Psi0_)),
      y(units.data(y_)),
      hyperpar_alpha(hyperpar_alpha_),
      hyperpar_baseline(hyperpar_baseline_),
      a0(a0_),
      b0(b0_),
      m0(units.point_in(m0_)),
      V0(V0_),
      L1(L1_),
      L2(L2_),
      A1(A1_),
      A2(A2_),
      nu0(nu0_),
      Psi0(units.scale_in(Psi0_)),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(K),
      D(y_.n_cols),
      alpha(alpha_),
      mu0(units.point_in(mu0_)),
      lambda0(lambda0_),
      alpha0(alpha0_),
      log_alpha0_excess(std::log(alpha0_ - static_cast<double>(y_.n_cols))),
      B0(units.scale_in(B0_)),
      n_obs(y_.n_rows),
      atom_sizes(K, arma::fill::zeros),
      log_post(0.0),
      current_obs(y_.n_cols, arma::fill::zeros),
      n_packed(y_.n_cols * (y_.n_cols + 1) / 2),
      prior_hld(0.0),
      current_index(0),
      score_centre(nw_score_centre(y)) {
  // The start is checked before any table below is built from it.
  check_finite_start(alpha);
  nw_check_start(D, mu0, lambda0, alpha0, B0, hyperpar_baseline, m0, nu0, Psi0);
  // Built once for this D and shared by every packed factor.
  chol_index = packed_chol_index(D);
  nw_hold_prior(*this);
  // Tables of per-size steps up to n_obs observations; e.g. D = 2, alpha0 = 5 start them at 2 and
  // 1.
  dof_steps.reset(0.5 * (alpha0 - D + 1.0), 0.5 * D, n_obs);
  kappa_ratios.reset(lambda0, n_obs);
  pm_scales.reset(lambda0, n_obs);
  // Scratch reused by every update: three vectors of D doubles and 4 D double-doubles.
  for (auto* w : {&work_a, &work_b, &work_c}) w->assign(D, 0.0);
  work_dd.assign(4 * static_cast<std::size_t>(D), dd{});
  // Storage for K slots must exist before slot(j) is read below.
  nw_size_components(*this, K);
  approx_arguments.assign(K, 1.0);
  undo.init(D);
  member_marks.assign(n_obs, 0u);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int j = allocation(i);
    // Allocations outside 0..K-1 stop the fit before any statistics change.
    if (j >= K) Rcpp::stop("Mat::operator(): index out of bounds");
    set(static_cast<unsigned int>(i));
    atom_sizes(j) += 1.0;
    const nw_slot s = slot(j);
    // The first member becomes the origin: the mean and scatter are held relative to it, so that
    // far-off data keep their digits.
    if (atom_sizes(j) == 1.0) std::copy_n(current_obs.memptr(), D, s.origin);
    nw_welford_add(atom_sizes(j), s.origin, s.ybar, s.scatter, current_obs.memptr(), work_a.data(), D);
    *s.mean_err += nw_step_rounding(s.origin, s.ybar, current_obs.memptr(), D);
    s.members->in.push_back(static_cast<unsigned int>(i));
    // The caller's member lists are filled only when not gibbs; the slot's own list always is.
    if (!gibbs) cluster_members.at(j).push_back(static_cast<unsigned int>(i));
  }
  // No observation stays current after the build.
  current_obs.zeros();
  current_index = 0;
  obs_reach = std::numeric_limits<double>::infinity();
  // Derived values come only after every observation is in, so each factor is built once from the
  // final statistics.
  for (unsigned int j = 0; j < K; ++j) nw_set_derived_values(*this, slot(j));
  log_post = log_post_now();
}

template <class V, class Term>
double MGauss::log_post_from(const V& sizes, Term&& term) const {
  // K as a double, for the K-fold baseline terms below.
  const double K = n_atoms;
  double lp = 0.0;
  for (unsigned int j = 0; j < n_atoms; ++j) lp += std::lgamma(alpha(j) + sizes[j]) + term(j);
  // Only a sampled concentration adds its prior and normalising terms.
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), K, n_obs, a0, b0);
  if (hyperpar_baseline)
    lp += -K * nw_component_term(alpha0, prior_hld, lambda0, D) +
          nw_baseline_prior(units, mu0, lambda0, alpha0, log_alpha0_excess, prior_hld, held.B0_root.data(), m0, V0,
                            L1, L2, A1, A2, nu0, held.Psi0_root.data());
  // back in the data's units (units.h): the components' nu = alpha0 + n_k, less the
  // K alpha0 that a sampled baseline's prior terms take out, and B0's prior's
  // nu0 - D - 1
  if (units.active)
    lp += units.log_post_offset(hyperpar_baseline ? n_obs + nu0 - D - 1.0 : n_obs + K * alpha0);
  return lp;
}

double MGauss::log_post_now() const {
  // From the stored per-component df, hld and lambda, not from the statistics.
  return log_post_from(atom_sizes, [this](const unsigned int& j) {
    return nw_component_term(atom_dfs[j], atom_hld[j], atom_lambdas[j], D);
  });
}

double MGauss::hyperpar_lfc(const double& z, unsigned int which) const {
  // which: 0 the concentration, 1 alpha0; any other index gives 0.
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  if (which == 1) return nw_alpha0_lfc(*this, z, atom_sizes, atom_hld, n_atoms);
  return 0.0;
}

void MGauss::update_atoms(double x, unsigned int which) {
  // Emptied before the atoms change, as in update_hyperparameters.
  undo.clear();
  nw_update_atoms(*this, slots(), x, which, n_atoms);
}

// The log posterior is formed afresh from the components' current terms after
// every sweep, O(K D): a running sum would keep the rounding of every factor it
// ever added, including those rebuilt since.
void MGauss::update_hyperpars() {
  // Index 1 is alpha0's in hyperpar_lfc.
  update_hyperparameters(*this, 1);
  log_post = log_post_now();
}

void MGauss::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  // The weights are drawn from Dirichlet(alpha + n) before the component draws, which fixes the
  // order of the random numbers.
  draw.push_back(rdirichlet(arma::Col<double>(alpha + atom_sizes)), "w");
  nw_save_parameters(*this, slots(), draw, out, n_atoms);
}

void MGauss::check(const arma::Col<unsigned int>& allocation) const {
  nw_groups g;
  // Statistics formed afresh from the allocation alone, independent of the running ones; the
  // posterior from them is compared with log_post.
  nw_group_statistics(y, std::vector<unsigned int>(allocation.begin(), allocation.end()), n_atoms, g);
  std::vector<double> lambdas, dfs, hlds;
  nw_group_terms(*this, g, lambdas, dfs, hlds);
  report_log_post_diff(log_post, log_post_from(g.size, [&](const unsigned int& j) {
                         return nw_component_term(dfs[j], hlds[j], lambdas[j], D);
                       }));
}

// ---------------------------------------------------------------- inf_MGauss

inf_MGauss::inf_MGauss(std::vector<std::vector<unsigned int>>& cluster_members,
                       std::unordered_map<unsigned int, unsigned int>& label2atom,
                       std::unordered_map<unsigned int, unsigned int>& atom2label,
                       std::vector<unsigned int>& free_labels, const arma::Mat<double>& y_, const double& alpha_,
                       const double& delta_, const arma::Col<double>& mu0_, const double& lambda0_,
                       const double& alpha0_, const arma::Mat<double>& B0_, arma::Col<unsigned int>& allocation,
                       const bool& gibbs, const bool& hyperpar_alpha_, const bool& hyperpar_delta_,
                       const bool& hyperpar_baseline_, const double& a0_, const double& b0_,
                       const double& lwr_bound_, const double& upr_bound_, const arma::Col<double>& m0_,
                       const double& V0_, const double& L1_, const double& L2_, const double& A1_, const double& A2_,
                       const double& nu0_, const arma::Mat<double>& Psi0_, const double& scale_,
                       const double& slice_max_iter_)
    : units(nw_units_of(y_, mu0_, B0_, hyperpar_baseline_, m0_, V0_, Psi0_)),
      y(units.data(y_)),
      hyperpar_alpha(hyperpar_alpha_),
      hyperpar_delta(hyperpar_delta_),
      hyperpar_baseline(hyperpar_baseline_),
      a0(a0_),
      b0(b0_),
      lwr_bound(lwr_bound_),
      upr_bound(upr_bound_),
      m0(units.point_in(m0_)),
      V0(V0_),
      L1(L1_),
      L2(L2_),
      A1(A1_),
      A2(A2_),
      nu0(nu0_),
      Psi0(units.scale_in(Psi0_)),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(0),
      D(y_.n_cols),
      alpha(alpha_),
      delta(delta_),
      mu0(units.point_in(mu0_)),
      lambda0(lambda0_),
      alpha0(alpha0_),
      log_alpha0_excess(std::log(alpha0_ - static_cast<double>(y_.n_cols))),
      B0(units.scale_in(B0_)),
      prior_pred_exponent(0.0),
      prior_pred_half_df(0.0),
      prior_pred_ratio(0.0),
      prior_pred_const(0.0),
      n_obs(y_.n_rows),
      log_post(0.0),
      current_obs(y_.n_cols, arma::fill::zeros),
      n_packed(y_.n_cols * (y_.n_cols + 1) / 2),
      prior_hld(0.0),
      current_index(0),
      score_centre(nw_score_centre(y)) {
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  nw_check_start(D, mu0, lambda0, alpha0, B0, hyperpar_baseline, m0, nu0, Psi0);
  // An allocation longer than the data stops the build.
  if (allocation.n_elem > n_obs) Rcpp::stop("Mat::row(): index out of bounds");
  member_marks.assign(n_obs, 0u);
  undo.init(D);
  chol_index = packed_chol_index(D);
  nw_hold_prior(*this);
  dof_steps.reset(0.5 * (alpha0 - D + 1.0), 0.5 * D, n_obs);
  kappa_ratios.reset(lambda0, n_obs);
  pm_scales.reset(lambda0, n_obs);
  for (auto* w : {&work_a, &work_b, &work_c}) w->assign(D, 0.0);
  work_dd.assign(4 * static_cast<std::size_t>(D), dd{});
  // Appends a component for each new label through the first callback and adds each observation
  // through the second; returns the number of components.
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, allocation.n_elem, gibbs, atom_sizes,
      [&] { nw_append_component(*this); },
      [&](unsigned int i, unsigned int j) {
        set(i);
        const nw_slot s = slot(j);
        // As in MGauss: the first member becomes the origin.
        if (atom_sizes[j] == 1.0) std::copy(current_obs.begin(), current_obs.end(), s.origin);
        nw_welford_add(atom_sizes[j], s.origin, s.ybar, s.scatter, current_obs.memptr(), work_a.data(), D);
        *s.mean_err += nw_step_rounding(s.origin, s.ybar, current_obs.memptr(), D);
        s.members->in.push_back(i);
      });
  current_obs.zeros();
  current_index = 0;
  obs_reach = std::numeric_limits<double>::infinity();
  for (unsigned int j = 0; j < n_atoms; ++j) nw_set_derived_values(*this, slot(j));
  // The label maps are reset only after the components are complete.
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  log_post = log_post_now();
  // Reads alpha0, lambda0 and prior_hld, so it runs after the prior is held.
  refresh_prior_pred();
}

void inf_MGauss::refresh_prior_pred() {
  // Exponent and half df differ by D / 2, so `steps` is lgamma(h + D / 2) - lgamma(h) + prior_hld;
  // e.g. alpha0 = 4, D = 2, lambda0 = 1 give 2.5, 1.5 and ratio 0.5.
  prior_pred_exponent = 0.5 * (alpha0 + 1.0);
  prior_pred_half_df = 0.5 * (alpha0 - D + 1.0);
  prior_pred_ratio = lambda0 / (lambda0 + 1.0);
  // (lgamma itself where its digits suffice)
  const double steps = prior_pred_half_df >= lgamma_series_from
                           ? lgamma_difference(prior_pred_half_df, 0.5 * D) + prior_hld
                           : std::lgamma(prior_pred_exponent) + prior_hld - std::lgamma(prior_pred_half_df);
  // (in the data's own units, as nw_set_pred_const)
  prior_pred_const = steps + 0.5 * D * std::log(prior_pred_ratio) + units.log_det;
}

template <class Term>
double inf_MGauss::log_post_from(const std::vector<double>& sizes, Term&& term) const {
  double lp = inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
                                  upr_bound);
  // The empty-component term is taken out once per component.
  const double empty = nw_component_term(alpha0, prior_hld, lambda0, D);
  for (std::size_t j = 0; j < sizes.size(); ++j) lp += term(static_cast<unsigned int>(j)) - empty;
  if (hyperpar_baseline)
    lp += nw_baseline_prior(units, mu0, lambda0, alpha0, log_alpha0_excess, prior_hld, held.B0_root.data(), m0, V0,
                            L1, L2, A1, A2, nu0, held.Psi0_root.data());
  // back in the data's units (units.h): each component's n_k, and B0's prior's
  // nu0 - D - 1
  if (units.active) lp += units.log_post_offset(hyperpar_baseline ? n_obs + nu0 - D - 1.0 : n_obs);
  return lp;
}

double inf_MGauss::log_post_now() const {
  return log_post_from(atom_sizes, [this](const unsigned int& j) {
    return nw_component_term(atom_dfs[j], atom_hld[j], atom_lambdas[j], D);
  });
}

void inf_MGauss::add_new_atom() {
  // The size is pushed first, so the new slot's index is atom_sizes.size() - 1 when it is reset.
  atom_sizes.push_back(0.0);
  nw_append_component(*this);
  nw_reset(*this, slot(static_cast<unsigned int>(atom_sizes.size() - 1)));
}

void inf_MGauss::copy_atom(const unsigned int& to, const unsigned int& from) {
  // Copying a slot onto itself changes nothing and keeps the undo record.
  if (to == from) return;
  undo.clear();
  atom_sizes[to] = atom_sizes[from];
  nw_copy_component(*this, to, from);
}

void inf_MGauss::delete_last_atom() {
  undo.clear();
  atom_sizes.pop_back();
  nw_drop_last_component(*this);
}

// The union starts from the empty component's values and takes its
// statistics from the two components' centred ones, exactly: n = n1 + n2,
// ybar = (n1 ybar1 + n2 ybar2) / n and
// S = S1 + S2 + (n1 n2 / n) (ybar1 - ybar2)(ybar1 - ybar2)^T, with both means
// taken relative to the first component's origin; the rest follows.
void inf_MGauss::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  // The result goes into the last slot, which must be distinct from k1 and k2.
  const unsigned int t = static_cast<unsigned int>(atom_sizes.size() - 1);
  undo.clear();
  const nw_slot a = slot(k1), b = slot(k2), m = slot(t);
  const double n1 = *a.size, n2 = *b.size, n = n1 + n2;
  nw_write_empty_fields(*this, m);
  *m.size = n;
  *m.mean_err = *a.mean_err + *b.mean_err;
  for (unsigned int i = 0; i < D; ++i) m.scatter_err[i] = a.scatter_err[i] + b.scatter_err[i];
  // Two empty components leave the empty fields as written.
  if (n > 0.0) {
    // The first component's origin unless it is empty; then ya equals a's ybar exactly.
    std::copy_n(n1 > 0.0 ? a.origin : b.origin, D, m.origin);
    std::vector<double> ya(D), yb(D);
    for (unsigned int i = 0; i < D; ++i) {
      ya[i] = (a.origin[i] - m.origin[i]) + a.ybar[i];
      yb[i] = (b.origin[i] - m.origin[i]) + b.ybar[i];
    }
    // Weight of the between-means term; e.g. n1 = 2, n2 = 3 give 1.2.
    const double w = n1 * n2 / n;
    unsigned int p = 0;
    // p walks the packed lower triangle column by column, matching the scatter's layout.
    for (unsigned int j = 0; j < D; ++j)
      for (unsigned int i = j; i < D; ++i, ++p)
        m.scatter[p] = a.scatter[p] + b.scatter[p] + w * (ya[i] - yb[i]) * (ya[j] - yb[j]);
    for (unsigned int i = 0; i < D; ++i) m.ybar[i] = (n1 * ya[i] + n2 * yb[i]) / n;
    *m.mean_err += nw_step_rounding(ya.data(), m.ybar, yb.data(), D);
  }
  const std::vector<unsigned int>* ra = nw_members_of(*this, a);
  const std::vector<unsigned int>* rb = nw_members_of(*this, b);
  nw_members merged;
  // The merged list is known only when both members' lists are; otherwise it is marked unknown.
  if (ra && rb) {
    merged.in.reserve(ra->size() + rb->size());
    merged.in.insert(merged.in.end(), ra->begin(), ra->end());
    merged.in.insert(merged.in.end(), rb->begin(), rb->end());
  } else {
    merged.known = false;
  }
  *m.members = std::move(merged);
  // Only after statistics and members are written can the factor and term be derived.
  nw_set_derived_values(*this, m);
}

// (In the data's own units: each member's log det T back, units.h.)
double inf_MGauss::log_marginal(const unsigned int& k) const {
  // The component's term less the empty component's, as each component enters log_post_from.
  const double lm = nw_component_term(atom_dfs[k], atom_hld[k], atom_lambdas[k], D) -
                    nw_component_term(alpha0, prior_hld, lambda0, D);
  return units.active ? lm + units.log_post_offset(atom_sizes[k]) : lm;
}

double inf_MGauss::hyperpar_lfc(const double& z, unsigned int which) const {
  // which: 0 the concentration, 1 the discount, 2 alpha0; any other index gives 0.
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  if (which == 2) return nw_alpha0_lfc(*this, z, atom_sizes, atom_hld, n_atoms);
  return 0.0;
}

void inf_MGauss::update_atoms(double x, unsigned int which) {
  undo.clear();
  nw_update_atoms(*this, slots(), x, which, n_atoms);
}

// As MGauss::update_hyperpars: the log posterior from the current terms.
void inf_MGauss::update_hyperpars() {
  update_hyperparameters(*this, 2);
  // The prior predictive changes only when alpha0, lambda0 or B0 can move.
  if (hyperpar_baseline) refresh_prior_pred();
  log_post = log_post_now();
}

void inf_MGauss::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  nw_save_parameters(*this, slots(), draw, out, n_atoms);
}

void inf_MGauss::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  // Groups are numbered by first appearance; the posterior does not depend on the components'
  // order.
  const arma::uword J = group_by_first_appearance(allocation, group);
  nw_groups g;
  nw_group_statistics(y, group, J, g);
  std::vector<double> lambdas, dfs, hlds;
  nw_group_terms(*this, g, lambdas, dfs, hlds);
  report_log_post_diff(log_post, log_post_from(g.size, [&](const unsigned int& j) {
                         return nw_component_term(dfs[j], hlds[j], lambdas[j], D);
                       }));
}
