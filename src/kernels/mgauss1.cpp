/*
 * Keeps, for every component, the posterior mean of its centre, (sum of its rows + lambda0*mu0)/(n
 * + lambda0), and updates these stored means in place rather than re-summing the data. Each
 * constructor builds the sizes and means from the starting allocation, fills the predictive terms
 * with refresh_pred, and computes log_post once. update_hyperpars first runs the scalar slice
 * updates, then the baseline Gibbs block; any change to mu0 or lambda0 goes through update_atoms,
 * so the stored means follow it. check rebuilds the sums from an allocation and compares the log
 * posterior with the tracked log_post.
 */
#include <RcppArmadillo.h>

#include "kernels/mgauss1.h"

#include "kernels/common.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two multivariate Gaussian kernel classes with a known spherical covariance
// of mgauss1.h, MGauss1 (finite) and inf_MGauss1 (Pitman-Yor): the steps they
// share (the data's centre their log posterior is measured from, a component's
// term, the hyperprior of mu0 and lambda0 and its setting, the Gibbs block that
// draws the component means and then mu0 and lambda0), and their constructors,
// log posterior, hyperparameter updates, draws of the weights and means, and
// checks; for inf_MGauss1 the merge of two components and a component's log
// marginal likelihood.

// Steps the finite and the Pitman-Yor class take in the same way. They reach a
// class through its public members and `mean_of(k)`.

namespace {

// Column means of the data: the fixed point that log_post measures from.
arma::Col<double> data_centre(const arma::Mat<double>& data) {
  // With no rows the centre is a zero vector of length D, so the D-long distance loops still have
  // D values to read.
  if (data.n_rows == 0) return arma::Col<double>(data.n_cols, arma::fill::zeros);
  return arma::mean(data, 0).t();
}

// Log marginal likelihood of a component of size n with posterior mean m, less
// the terms common to every partition (see the class comment), and the same for
// an empty component: the part of every component term that K or the number of
// clusters multiplies.
template <class KK>
double component_term(const KK& k, const double& n, const double* m) {
  // kappa is the posterior precision scale of the component's centre; for example, lambda0 = 1 and
  // n = 3 give kappa = 4, so with D = 2 the log term is -log 4.
  const double kappa = k.lambda0 + n;
  // Added to empty_term this gives D/2*log(lambda0/kappa) - (lambda0*|mu0-c|^2 -
  // kappa*|m-c|^2)/(2*sigma2), with c the data centre.
  return -0.5 * k.D * std::log(kappa) + 0.5 * kappa * sq_dist(m, k.centre.memptr(), k.D) / k.sigma2;
}
template <class KK>
double empty_term(const KK& k) {
  // An empty component has m = mu0 and kappa = lambda0, so its component_term is exactly the
  // negative of this; summed, an empty component contributes zero.
  return 0.5 * k.D * std::log(k.lambda0) - 0.5 * k.lambda0 * sq_dist(k.mu0.memptr(), k.centre.memptr(), k.D) / k.sigma2;
}
// log hyperprior of mu0 and of log(lambda0).
template <class KK>
double baseline_hyperprior(const KK& k) {
  // Writing the gamma(L1, L2) density of lambda0 on the log scale adds one to the power of lambda0
  // through the Jacobian, which gives L1*log(lambda0).
  return mean_hyperprior(k.mu0, k.m0, k.V0) + k.L1 * std::log(k.lambda0) - k.L2 * k.lambda0;
}

// One draw of every component mean, D x K, component by component.
template <class KK>
void draw_means(const KK& k, arma::Mat<double>& M) {
  const unsigned int K = k.n_atoms;
  M.set_size(k.D, K);
  interrupt_poll poll;
  for (unsigned int c = 0; c < K; ++c) {
    // Posterior sd is sqrt(sigma2/(lambda0+n)); for example, sigma2 = 2, lambda0 = 1 and n = 3
    // give sqrt(0.5), about 0.707. An empty component's stored mean is mu0, so it is drawn from
    // the prior N(mu0, sigma2/lambda0).
    const double sd = std::sqrt(k.sigma2 / (k.lambda0 + k.atom_sizes[c]));
    const double* m = k.mean_of(c);
    for (unsigned int d = 0; d < k.D; ++d) M(d, c) = Rf_rnorm(m[d], sd);
    poll.tick(k.D);
  }
}

// Moves every stored posterior mean to match a new mu0 coordinate (which < D) or a new lambda0
// (which == D); any other index changes nothing.
template <class KK>
void set_baseline(KK& k, const double& x, const unsigned int& which) {
  const std::size_t J = k.atom_sizes.size();
  if (which < k.D) {
    const double shift = x - k.mu0[which];
    for (std::size_t c = 0; c < J; ++c) {
      const double n = k.atom_sizes[c];
      double* m = k.mean_of(c);
      // The mean depends on mu0 with weight lambda0/(lambda0+n); for example, lambda0 = 1, n = 3
      // and shift = 2 move it by 0.5. Empty components are set straight to x.
      m[which] = n == 0.0 ? x : m[which] + shift * k.lambda0 / (k.lambda0 + n);
    }
    k.mu0[which] = x;
  } else if (which == k.D) {
    for (std::size_t c = 0; c < J; ++c) {
      const double n = k.atom_sizes[c];
      double* m = k.mean_of(c);
      // Solving the old mean for the row sum and re-weighting gives m' = m + (x - lambda0)/(n +
      // x)*(mu0 - m); for example, lambda0 = 1 -> x = 3 with n = 1 moves m halfway to mu0.
      const double f = (x - k.lambda0) / (n + x);
      for (unsigned int d = 0; d < k.D; ++d) m[d] += f * (k.mu0[d] - m[d]);
    }
    // lambda0 is stored only after the loop, because f uses the old value; refresh_pred runs after
    // this so that it sees the new one.
    k.lambda0 = x;
    interrupt_poll poll;
    for (std::size_t c = 0; c < J; ++c) {
      k.refresh_pred(c);
      poll.tick();
    }
  }
}

// Gibbs block of the baseline: the component means given the allocation, then mu0
// given the means, then lambda0 given the means and the new mu0. The means are
// drawn exactly from their full conditional, so the two conditional draws leave the
// posterior of (allocation, mu0, lambda0) invariant once the means are forgotten.
template <class KK>
void baseline_gibbs(KK& k) {
  const unsigned int K = k.n_atoms, D = k.D;
  arma::Mat<double> M;
  draw_means(k, M);
  // Each drawn mean is N(mu0, sigma2/lambda0), so every coordinate of mu0 has posterior precision
  // P = K*lambda0/sigma2 + 1/V0.
  const double c = k.lambda0 / k.sigma2;
  const double P = c * K + 1.0 / k.V0;
  arma::Col<double> new_mu0(D);
  for (unsigned int d = 0; d < D; ++d) {
    double s = 0.0;
    for (unsigned int j = 0; j < K; ++j) s += M(d, j);
    // For example, K = 2, lambda0 = sigma2 = V0 = 1, m0 = 0 and a coordinate sum of 4 give P = 3,
    // mean 4/3 and sd sqrt(1/3).
    new_mu0[d] = Rf_rnorm((k.m0[d] / k.V0 + c * s) / P, std::sqrt(1.0 / P));
  }
  // Going through update_atoms shifts the stored posterior means with each coordinate, so they
  // stay consistent before lambda0 is drawn.
  for (unsigned int d = 0; d < D; ++d) k.update_atoms(new_mu0[d], d);
  double rate = k.L2;
  // Uses k.mu0, which already holds the new draw, so lambda0 is conditioned on the updated mu0.
  for (unsigned int j = 0; j < K; ++j) rate += 0.5 * sq_dist(M.colptr(j), k.mu0.memptr(), D) / k.sigma2;
  // The gamma posterior has shape L1 + D*K/2 and rate L2 + sum of |M_j - mu0|^2/(2*sigma2); the
  // second argument is the scale, 1/rate.
  k.update_atoms(positive_gamma_draw(k.L1 + 0.5 * D * K, 1.0 / rate), D);
}

}  // namespace

// ------------------------------------------------------------------ MGauss1

MGauss1::MGauss1(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& data_,
                 const unsigned int& K, const arma::Col<double>& alpha_, const double& sigma2_,
                 const arma::Col<double>& mu0_, const double& lambda0_, const arma::Col<unsigned int>& allocation,
                 const bool& gibbs, const bool& hyperpar_alpha_, const bool& hyperpar_baseline_, const double& a0_,
                 const double& b0_, const arma::Col<double>& m0_, const double& V0_, const double& L1_,
                 const double& L2_, const double& scale_, const double& slice_max_iter_)
    : data(data_),
      hyperpar_alpha(hyperpar_alpha_),
      hyperpar_baseline(hyperpar_baseline_),
      a0(a0_),
      b0(b0_),
      m0(m0_),
      V0(V0_),
      L1(L1_),
      L2(L2_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(K),
      D(data_.n_cols),
      alpha(alpha_),
      sigma2(sigma2_),
      mu0(mu0_),
      lambda0(lambda0_),
      n_obs(data_.n_rows),
      atom_sizes(K, arma::fill::zeros),
      log_post(0.0),
      atom_means(D, K, arma::fill::zeros),
      atom_pred_var(K, arma::fill::zeros),
      current_obs(D, arma::fill::zeros),
      centre(data_centre(data_)),
      pred_log_c(K, arma::fill::zeros),
      pred_half_prec(K, arma::fill::zeros) {
  check_dirichlet_length(alpha, K);
  check_finite_start(alpha);
  check_mgauss_lengths(mu0, m0, D, hyperpar_baseline);
  // The allocation may cover only the first rows, but never more rows than the data has.
  if (allocation.n_elem > n_obs) throw std::out_of_range("Mat::row(): index out of bounds");
  arma::Mat<double> sums(D, K, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    atom_sizes(k) += 1.0;
    double* s = sums.colptr(k);
    for (unsigned int d = 0; d < D; ++d) s[d] += data(i, d);
    // cluster_members is filled only when gibbs is false, and .at throws on a label past its end.
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  for (unsigned int k = 0; k < K; ++k) {
    // For example, n = 2, row sum 4, lambda0 = 2 and mu0 = 1 give (4+2)/(2+2) = 1.5; an empty
    // component gets mu0.
    atom_means.col(k) = (sums.col(k) + lambda0 * mu0) / (atom_sizes(k) + lambda0);
    refresh_pred(k);
  }
  log_post = log_post_from(atom_sizes.memptr(), atom_means.memptr());
}

// Sizes and means are passed in so that check can score an allocation independently of the stored
// state.
double MGauss1::log_post_from(const double* sizes, const double* means) const {
  double lp = 0.0;
  for (unsigned int k = 0; k < n_atoms; ++k)
    lp += std::lgamma(alpha[k] + sizes[k]) + component_term(*this, sizes[k], means + k * D);
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), n_atoms, n_obs, a0, b0);
  // empty_term depends only on mu0 and lambda0, so it is added only when these move; otherwise it
  // is a constant.
  if (hyperpar_baseline) lp += n_atoms * empty_term(*this) + baseline_hyperprior(*this);
  return lp;
}

// Only index 0, alpha, has a slice target here; any other index gives a flat 0.
double MGauss1::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  return 0.0;
}

void MGauss1::update_atoms(double x, unsigned int which) { set_baseline(*this, x, which); }

void MGauss1::update_hyperpars() {
  update_hyperpars_in_order(*this, {});
  if (!hyperpar_baseline) return;
  baseline_gibbs(*this);
  // The baseline block changes mu0, lambda0 and the means, so log_post is recomputed in full.
  log_post = log_post_from(atom_sizes.memptr(), atom_means.memptr());
}

void MGauss1::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  // The weights are drawn from their Dirichlet full conditional, alpha plus the component sizes.
  draw.push_back(rdirichlet(arma::Col<double>(alpha + atom_sizes)), "w");
  arma::Mat<double> M;
  draw_means(*this, M);
  draw.push_back(M, "mu");
  finish_mgauss_draw(*this, draw, out, {{"lambda0", lambda0}});
}

void MGauss1::check(const arma::Col<unsigned int>& allocation) const {
  arma::Col<double> sizes(n_atoms, arma::fill::zeros);
  arma::Mat<double> means(D, n_atoms, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    sizes(k) += 1.0;
    for (unsigned int d = 0; d < D; ++d) means(d, k) += data(i, d);
  }
  for (unsigned int k = 0; k < n_atoms; ++k) means.col(k) = (means.col(k) + lambda0 * mu0) / (sizes(k) + lambda0);
  // Reports the gap between the tracked log_post and one rebuilt from the allocation alone.
  report_log_post_diff(log_post, log_post_from(sizes.memptr(), means.memptr()));
}

// -------------------------------------------------------------- inf_MGauss1

inf_MGauss1::inf_MGauss1(std::vector<std::vector<unsigned int>>& cluster_members,
                         std::unordered_map<unsigned int, unsigned int>& label2atom,
                         std::unordered_map<unsigned int, unsigned int>& atom2label,
                         std::vector<unsigned int>& free_labels, const arma::Mat<double>& data_,
                         const double& alpha_, const double& delta_, const double& sigma2_,
                         const arma::Col<double>& mu0_, const double& lambda0_, arma::Col<unsigned int>& allocation,
                         const bool& gibbs, const bool& hyperpar_alpha_, const bool& hyperpar_delta_,
                         const bool& hyperpar_baseline_, const double& a0_, const double& b0_,
                         const double& lwr_bound_, const double& upr_bound_, const arma::Col<double>& m0_,
                         const double& V0_, const double& L1_, const double& L2_, const double& scale_,
                         const double& slice_max_iter_)
    : data(data_),
      hyperpar_alpha(hyperpar_alpha_),
      hyperpar_delta(hyperpar_delta_),
      hyperpar_baseline(hyperpar_baseline_),
      a0(a0_),
      b0(b0_),
      lwr_bound(lwr_bound_),
      upr_bound(upr_bound_),
      m0(m0_),
      V0(V0_),
      L1(L1_),
      L2(L2_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(0),
      D(data_.n_cols),
      alpha(alpha_),
      delta(delta_),
      sigma2(sigma2_),
      mu0(mu0_),
      lambda0(lambda0_),
      prior_pred_var(0.0),
      n_obs(data_.n_rows),
      log_post(0.0),
      current_obs(D, arma::fill::zeros),
      centre(data_centre(data_)),
      prior_log_c(0.0),
      prior_half_prec(0.0) {
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  check_mgauss_lengths(mu0, m0, D, hyperpar_baseline);
  refresh_prior();
  // Reserving n_obs keeps these vectors from reallocating while they grow up to n_obs entries.
  for (auto* v : {&atom_sizes, &atom_pred_var, &pred_log_c, &pred_half_prec}) v->reserve(n_obs);
  atom_means.init(D, mgauss_slot_reserve(n_obs));
  slot_rows sums;
  sums.init(D, mgauss_slot_reserve(n_obs));
  // The first lambda adds a zero sum column for each new component; the second adds row i to the
  // sums of slot s.
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes, [&] { sums.push_zeros(); },
      [&](unsigned int i, unsigned int s) {
        double* S = sums[s];
        for (unsigned int d = 0; d < D; ++d) S[d] += data(i, d);
      });
  arma::Col<double> m(D);
  for (unsigned int j = 0; j < n_atoms; ++j) {
    const double n = atom_sizes[j];
    for (unsigned int d = 0; d < D; ++d) m[d] = (sums[j][d] + lambda0 * mu0[d]) / (n + lambda0);
    atom_means.push_back(m.memptr());
    // Placeholders give refresh_pred(j) slots to write into.
    atom_pred_var.push_back(0.0);
    pred_log_c.push_back(0.0);
    pred_half_prec.push_back(0.0);
    refresh_pred(j);
  }
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  log_post = log_post_from(atom_sizes, atom_means.data());
}

double inf_MGauss1::log_post_from(const std::vector<double>& sizes, const double* means) const {
  double lp = inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
                                  upr_bound);
  const double empty = empty_term(*this);
  // Every component carries empty_term here, because the number of components varies, so the term
  // is not a constant.
  for (std::size_t j = 0; j < sizes.size(); ++j) lp += component_term(*this, sizes[j], means + j * D) + empty;
  if (hyperpar_baseline) lp += baseline_hyperprior(*this);
  return lp;
}

// Writes the merged component into the last slot, leaving k1 and k2 untouched; that slot must
// already exist.
void inf_MGauss1::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  const std::size_t l = atom_sizes.size() - 1;
  const double n = atom_sizes[k1] + atom_sizes[k2];
  const double c1 = lambda0 + atom_sizes[k1], c2 = lambda0 + atom_sizes[k2];
  const double* m1 = atom_means[k1];
  const double* m2 = atom_means[k2];
  double* m = atom_means[l];
  for (unsigned int d = 0; d < D; ++d)
    m[d] = n == 0.0 ? mu0[d] : mu0[d] + (c1 * (m1[d] - mu0[d]) + c2 * (m2[d] - mu0[d])) / (lambda0 + n);
  atom_sizes[l] = n;
  refresh_pred(static_cast<unsigned int>(l));
}

double inf_MGauss1::log_marginal(const unsigned int& k) const {
  // Zero for an empty component, since the two terms cancel.
  return component_term(*this, atom_sizes[k], atom_means[k]) + empty_term(*this);
}

// Index 0 is alpha and index 1 is delta; other indices give a flat 0.
double inf_MGauss1::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  return 0.0;
}

void inf_MGauss1::update_atoms(double x, unsigned int which) {
  set_baseline(*this, x, which);
  // The prior quantities depend on mu0 and lambda0, so they are recomputed after every baseline
  // change.
  refresh_prior();
}

void inf_MGauss1::update_hyperpars() {
  update_hyperpars_in_order(*this, {});
  if (!hyperpar_baseline) return;
  baseline_gibbs(*this);
  log_post = log_post_from(atom_sizes, atom_means.data());
}

void inf_MGauss1::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  arma::Mat<double> M;
  draw_means(*this, M);
  draw.push_back(M, "mu");
  finish_mgauss_draw(*this, draw, out, {{"lambda0", lambda0}});
}

void inf_MGauss1::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> sizes;
  // Groups are numbered by first appearance, so labels in the allocation need not be contiguous.
  const arma::uword J = group_sizes_by_first_appearance(allocation, group, sizes);
  arma::Mat<double> means(D, J, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i)
    for (unsigned int d = 0; d < D; ++d) means(d, group[i]) += data(i, d);
  for (arma::uword j = 0; j < J; ++j) means.col(j) = (means.col(j) + lambda0 * mu0) / (sizes[j] + lambda0);
  report_log_post_diff(log_post, log_post_from(sizes, means.memptr()));
}
