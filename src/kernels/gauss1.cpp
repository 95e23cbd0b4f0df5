/*
 * Two univariate Gaussian-mean kernels with known variance sigma2: Gauss1 has a fixed K atoms with
 * Dirichlet weights, and inf_Gauss1 has a growing atom list with partition parameters alpha and
 * delta. Each keeps per-atom counts and running means of y, and calls refresh on an atom whenever
 * its count, mean or the baseline changes. The log posterior is the partition or Dirichlet terms
 * plus one gauss1_component per atom, plus optional hyperprior terms. A hyperparameter sampler
 * evaluates hyperpar_lfc and writes accepted values back through update_atoms. check rebuilds
 * counts and means from an allocation and compares the result with the stored log_post.
 */
#include <RcppArmadillo.h>

#include "kernels/gauss1.h"

#include "kernels/common.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two univariate Gaussian kernel classes with a known variance of gauss1.h,
// Gauss1 (finite) and inf_Gauss1 (Pitman-Yor): the mean of the data their log
// posterior is written about, the hyperprior of mu0 and lambda0 and their log
// full conditionals, and the constructors, log posterior, hyperparameter
// updates, draws of the weights and means, and checks; for inf_Gauss1 the merge
// of two components and a component's log marginal likelihood.

// Mean of the data, by Welford's update (stable far from zero).
static double mean_of(const arma::Col<double>& y) {
  double n = 0.0, m = 0.0;
  for (arma::uword i = 0; i < y.n_elem; ++i) running_mean_update(n, m, y(i), 1.0);
  // An empty y skips the loop and returns 0.
  return m;
}

// ------------------------------------------------------------------- Gauss1

Gauss1::Gauss1(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Col<double>& y_,
               const unsigned int& K, const arma::Col<double>& alpha_, const double& sigma2_, const double& mu0_,
               const double& lambda0_, const arma::Col<unsigned int>& allocation, const bool& gibbs,
               const bool& hyperpar_alpha_, const bool& hyperpar_baseline_, const double& a0_, const double& b0_,
               const double& m0_, const double& V0_, const double& L1_, const double& L2_, const double& scale_,
               const double& slice_max_iter_)
    : y(y_),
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
      alpha(alpha_),
      sigma2(sigma2_),
      mu0(mu0_),
      lambda0(lambda0_),
      n_obs(y_.n_elem),
      atom_sizes(K, arma::fill::zeros),
      log_post(0.0),
      post_means(K, arma::fill::zeros),
      pred_vars(K, arma::fill::zeros),
      current_obs(0.0),
      mean_y(K, arma::fill::zeros),
      data_mean(mean_of(y_)),
      half_log_vars(K, arma::fill::zeros) {
  check_finite_start(alpha);
  // Each label must index one of the K atoms. Every atom's count and running mean are built in a
  // single pass over the data.
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    running_mean_update(atom_sizes(k), mean_y(k), y(i), 1.0);  // bounds-checked
    // In Gibbs mode cluster_members is left untouched.
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  // The per-atom caches are derived only after every count and mean is final.
  for (unsigned int k = 0; k < K; ++k) refresh(k);
  log_post = log_post_from(atom_sizes, mean_y);
}

// Hyperprior of the sampled baseline on its sampling scales.
static inline double gauss1_baseline_prior(const double& mu0, const double& lambda0, const double& m0,
                                           const double& V0, const double& L1, const double& L2) {
  // Constants are dropped, so only differences of this value matter. In lambda0 the term is
  // L1*log(lambda0) - L2*lambda0, and in mu0 it is a quadratic centred at m0 with spread V0.
  return L1 * std::log(lambda0) - L2 * lambda0 - 0.5 * (mu0 - m0) * (mu0 - m0) / V0;
}

double Gauss1::log_post_from(const arma::Col<double>& sizes, const arma::Col<double>& means) const {
  const arma::Col<double> dir = alpha + sizes;  // size error when alpha is not K long
  double lp = 0.0;
  for (unsigned int k = 0; k < n_atoms; ++k)
    lp += std::lgamma(dir(k)) + gauss1_component(sizes(k), means(k), data_mean, sigma2, mu0, lambda0);
  // Only the first entry of alpha enters the alpha hyperprior term.
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), n_atoms, n_obs, a0, b0);
  if (hyperpar_baseline) lp += gauss1_baseline_prior(mu0, lambda0, m0, V0, L1, L2);
  return lp;
}

// Baseline full conditionals shared by both classes (0: mu0, plain scale; 1:
// lambda0, log scale). An empty component's term is 0 whatever the baseline.
template <class Sizes, class Means>
static double gauss1_baseline_lfc(const double& z, unsigned int which, const Sizes& sizes, const Means& means,
                                  const unsigned int& K, const double& sigma2, const double& mu0,
                                  const double& lambda0, const double& m0, const double& V0, const double& L1,
                                  const double& L2) {
  // which is counted from the first baseline parameter, so each caller subtracts its own offset
  // before calling.
  if (which == 0) {
    double out = -0.5 * (z - m0) * (z - m0) / V0;
    for (unsigned int k = 0; k < K; ++k) {
      const double n = sizes[k];
      if (!(n > 0.0)) continue;
      const double d = means[k] - z;
      // An atom mean ybar_k given mu0 has variance sigma2*(n+lambda0)/(n*lambda0), which gives
      // this penalty. For example, with n=4, lambda0=1 and sigma2=1, the coefficient is
      // 4/(2*5)=0.4 times d squared.
      out -= n * lambda0 / (2.0 * sigma2 * (n + lambda0)) * d * d;
    }
    return out;
  }
  if (which == 1) {
    // z is log(lambda0). Sampling on this scale keeps lambda0 positive for every real z.
    const double t = std::exp(z);
    double out = L1 * z - L2 * t;
    for (unsigned int k = 0; k < K; ++k) {
      const double n = sizes[k];
      if (!(n > 0.0)) continue;
      const double d = means[k] - mu0;
      // The first part is half of log(t/(n+t)), the normaliser of that same marginal variance,
      // taken as a function of lambda0.
      out += 0.5 * (z - std::log(n + t)) - n * t / (2.0 * sigma2 * (n + t)) * d * d;
    }
    return out;
  }
  return 0.0;
}

double Gauss1::hyperpar_lfc(const double& z, unsigned int which) const {
  // Index 0 is alpha, and indices 1 and 2 map to mu0 and lambda0 in the shared baseline function.
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  if (which == 1 || which == 2)
    return gauss1_baseline_lfc(z, which - 1, atom_sizes, mean_y, n_atoms, sigma2, mu0, lambda0, m0, V0, L1, L2);
  return 0.0;
}

void Gauss1::update_atoms(double x, unsigned int which) {
  if (which == 0) {
    mu0 = x;
  } else if (which == 1) {
    lambda0 = x;
  } else {
    return;
  }
  // Every atom is refreshed so that caches built from the baseline follow the new value.
  for (unsigned int k = 0; k < n_atoms; ++k) refresh(k);
}

void Gauss1::update_hyperpars() {
  // mu0 is updated first and lambda0 second. The true flag goes with lambda0, which the full
  // conditional treats on the log scale.
  update_hyperpars_in_order(*this, {{&mu0, false, "mu0"}, {&lambda0, true, "lambda0"}});
}

void Gauss1::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(arma::Col<double>(alpha + atom_sizes)), "w");
  arma::Col<double> mu(n_atoms);
  interrupt_poll poll;
  for (unsigned int k = 0; k < n_atoms; ++k) {
    // The variance is sigma2/(lambda0+n_k). For example, sigma2=2, lambda0=1 and n_k=3 give an sd
    // of sqrt(0.5), about 0.707. An empty atom uses sigma2/lambda0.
    mu(k) = Rf_rnorm(post_means(k), std::sqrt(sigma2 / (lambda0 + atom_sizes(k))));
    poll.tick();
  }
  draw.push_back(mu, "mu");
  finish_draw(*this, draw, out, {{"mu0", mu0}, {"lambda0", lambda0}});
}

void Gauss1::check(const arma::Col<unsigned int>& allocation) const {
  // Counts and means are rebuilt from scratch, independently of the incrementally kept state, so
  // drift in that state shows as a difference.
  arma::Col<double> sizes(n_atoms, arma::fill::zeros), means(n_atoms, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    running_mean_update(sizes(k), means(k), y(i), 1.0);  // bounds-checked
  }
  report_log_post_diff(log_post, log_post_from(sizes, means));
}

// --------------------------------------------------------------- inf_Gauss1

inf_Gauss1::inf_Gauss1(std::vector<std::vector<unsigned int>>& cluster_members,
                       std::unordered_map<unsigned int, unsigned int>& label2atom,
                       std::unordered_map<unsigned int, unsigned int>& atom2label,
                       std::vector<unsigned int>& free_labels, const arma::Col<double>& y_, const double& alpha_,
                       const double& delta_, const double& sigma2_, const double& mu0_, const double& lambda0_,
                       arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha_,
                       const bool& hyperpar_delta_, const bool& hyperpar_baseline_, const double& a0_,
                       const double& b0_, const double& lwr_bound_, const double& upr_bound_, const double& m0_,
                       const double& V0_, const double& L1_, const double& L2_, const double& scale_,
                       const double& slice_max_iter_)
    : y(y_),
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
      alpha(alpha_),
      delta(delta_),
      sigma2(sigma2_),
      mu0(mu0_),
      lambda0(lambda0_),
      prior_pred_var(0.0),
      n_obs(y_.n_elem),
      log_post(0.0),
      current_obs(0.0),
      mean_y(),
      data_mean(mean_of(y_)),
      half_log_prior_var(0.0) {
  // The data must be non-empty before the start values are checked and the prior caches are built.
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  refresh_prior();
  // Each atom holds at least one observation, so there are never more than n_obs atoms. Reserving
  // n_obs means no later push_back reallocates.
  for (auto* v : {&atom_sizes, &post_means, &pred_vars, &half_log_vars, &mean_y}) v->reserve(n_obs);
  // The allocation must cover the data: its first n_obs labels are read.
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes, [&] { mean_y.push_back(0.0); },
      [&](unsigned int i, unsigned int s) {
        // For example, with i as an atom's third member atom_sizes[s] is already 3. Starting this
        // local copy at 2 folds y(i) into the mean with weight 1/3 and leaves atom_sizes as
        // counted.
        double before = atom_sizes[s] - 1.0;  // the pass has counted i already
        running_mean_update(before, mean_y[s], y(i), 1.0);
      });
  // The derived vectors are only sized once relabeling has fixed the atom count, and then every
  // slot is filled by refresh.
  for (auto* v : {&post_means, &pred_vars, &half_log_vars}) v->resize(n_atoms);
  for (std::size_t j = 0; j < n_atoms; ++j) refresh(j);
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  log_post = log_post_from(atom_sizes, mean_y);
}

// Unlike the finite class, the number of component terms follows the length of sizes, not a fixed
// K.
double inf_Gauss1::log_post_from(const std::vector<double>& sizes, const std::vector<double>& means) const {
  double lp = inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
                                  upr_bound);
  for (std::size_t j = 0; j < sizes.size(); ++j)
    lp += gauss1_component(sizes[j], means[j], data_mean, sigma2, mu0, lambda0);
  if (hyperpar_baseline) lp += gauss1_baseline_prior(mu0, lambda0, m0, V0, L1, L2);
  return lp;
}

void inf_Gauss1::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  // The merged atom is written into the last stored slot, which the caller must have appended. k1
  // and k2 are read first and keep their values.
  const std::size_t l = atom_sizes.size() - 1;
  const double n1 = atom_sizes[k1], n2 = atom_sizes[k2];
  // For example, sizes 2 and 3 give a merged size of 5.
  atom_sizes[l] = n1 + n2;
  mean_y[l] = pooled_mean(n1, mean_y[k1], n2, mean_y[k2]);
  refresh(l);
}

double inf_Gauss1::log_marginal(const unsigned int& k) const {
  return gauss1_component(atom_sizes[k], mean_y[k], data_mean, sigma2, mu0, lambda0);
}

double inf_Gauss1::hyperpar_lfc(const double& z, unsigned int which) const {
  // Index 0 is alpha and 1 is delta. Indices 2 and 3 map to mu0 and lambda0 in the shared baseline
  // function.
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  if (which == 2 || which == 3)
    return gauss1_baseline_lfc(z, which - 2, atom_sizes, mean_y, n_atoms, sigma2, mu0, lambda0, m0, V0, L1, L2);
  return 0.0;
}

void inf_Gauss1::update_atoms(double x, unsigned int which) {
  if (which == 0) {
    mu0 = x;
  } else if (which == 1) {
    lambda0 = x;
    // Only lambda0 triggers refresh_prior, so the prior-side caches are rebuilt when lambda0
    // changes but not when mu0 does.
    refresh_prior();
  } else {
    return;
  }
  // This refreshes every stored slot, counted by atom_sizes.size(), rather than n_atoms.
  for (std::size_t k = 0; k < atom_sizes.size(); ++k) refresh(k);
}

void inf_Gauss1::update_hyperpars() {
  update_hyperpars_in_order(*this, {{&mu0, false, "mu0"}, {&lambda0, true, "lambda0"}});
}

void inf_Gauss1::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  arma::Col<double> mu(n_atoms);
  interrupt_poll poll;
  for (unsigned int k = 0; k < n_atoms; ++k) {
    // Each mean uses the same conditional as in the finite class, with variance
    // sigma2/(lambda0+n_k).
    mu(k) = Rf_rnorm(post_means[k], std::sqrt(sigma2 / (lambda0 + atom_sizes[k])));
    poll.tick();
  }
  draw.push_back(mu, "mu");
  finish_draw(*this, draw, out, {{"mu0", mu0}, {"lambda0", lambda0}});
}

void inf_Gauss1::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> sizes;
  // Labels are grouped in order of first appearance, so they need not match the stored atom
  // indices.
  const arma::uword J = group_sizes_by_first_appearance(allocation, group, sizes);
  std::vector<double> count(J, 0.0), means(J, 0.0);
  // Means are rebuilt with their own counter, while the sizes passed on come from the grouping.
  for (arma::uword i = 0; i < allocation.n_elem; ++i)
    running_mean_update(count[group[i]], means[group[i]], y(i), 1.0);
  report_log_post_diff(log_post, log_post_from(sizes, means));
}
