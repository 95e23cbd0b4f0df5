/*
 * Both classes keep, for each component, its size, the mean of its members and their sum of
 * squared deviations, and rebuild the Normal-Inverse-Gamma posterior and predictive parts from
 * these through refresh after every change. The constructors build these statistics from the
 * starting allocation, refresh every component and then compute log_post from the refreshed
 * posteriors. For a baseline update, hyperpar_lfc scores a candidate value from the cached
 * statistics. update_atoms then stores the accepted value and refreshes every component, resetting
 * the size-indexed caches first when lambda0 or alpha0 changed. check rebuilds everything from the
 * allocation alone and compares the result with the cached log_post.
 */
#include <RcppArmadillo.h>

#include "kernels/gauss2.h"

#include <algorithm>
#include <cfloat>

#include "kernels/common.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two univariate Gaussian kernel classes with an unknown variance of gauss2.h,
// Gauss2 (finite) and inf_Gauss2 (Pitman-Yor): the baseline log full conditionals,
// hyperprior and setting of mu0, lambda0, alpha0 and beta0 they share, a
// component's parameter draw, and their constructors, log posterior,
// hyperparameter updates, draws of the weights, means and variances, and checks;
// for inf_Gauss2 the merge of two components and a component's log marginal
// likelihood.

// Baseline full conditionals shared by both classes (`which` counted from 0 =
// mu0, plain scale; 1 = lambda0, 2 = alpha0, 3 = beta0, log scale). An empty
// component's terms cancel exactly (its posterior is the prior), so only
// occupied components are visited; log t is z itself, so a tiny t loses
// nothing.
template <class V>
static double gauss2_baseline_lfc(const double& z, unsigned int which, const unsigned int& K, const V& sizes,
                                  const V& mean, const V& ss, const V& an, const V& bn, const double& mu0,
                                  const double& lambda0, const double& alpha0, const double& beta0,
                                  const double& m0, const double& V0, const double& L1, const double& L2,
                                  const double& A1, const double& A2, const double& B1, const double& B2) {
  // The cached an and bn may be reused because only the other of them depends on the candidate.
  // alpha_n = n/2 + alpha0 is free of mu0, lambda0 and beta0, while beta_n is recomputed whenever
  // its inputs move. beta_n - beta0 is free of alpha0.
  switch (which) {
    case 0: {
      // Normal(m0, V0) prior on mu0, up to a constant.
      double out = -0.5 * (z - m0) * (z - m0) / V0;
      for (unsigned int k = 0; k < K; ++k)
        if (sizes[k] > 0.0) out -= an[k] * std::log(beta0 + gauss2_spread(sizes[k], mean[k], ss[k], z, lambda0));
      return out;
    }
    case 1: {
      const double t = std::exp(z);
      // Gamma(L1, L2) prior on the log scale: the density t^(L1-1) e^(-L2 t) times the Jacobian
      // dt/dz = t gives L1 z - L2 t.
      double out = L1 * z - L2 * t;
      for (unsigned int k = 0; k < K; ++k) {
        const double n = sizes[k];
        if (!(n > 0.0)) continue;
        // 0.5 (z - log(n + t)) is 0.5 log(lambda0 / lambda_n) from the marginal likelihood, and
        // beta_n is rebuilt with the candidate lambda0.
        out += 0.5 * (z - std::log(n + t)) - an[k] * std::log(beta0 + gauss2_spread(n, mean[k], ss[k], mu0, t));
      }
      return out;
    }
    case 2: {
      const double t = std::exp(z);
      // alpha0 log beta0 - lgamma(alpha0) is the same for every occupied component, so it is
      // computed once and added per component.
      const double per_component = std::log(beta0) * t - std::lgamma(t);
      double out = A1 * z - A2 * t;
      for (unsigned int k = 0; k < K; ++k) {
        const double h = 0.5 * sizes[k];
        // lgamma(alpha_n) - alpha_n log beta_n, with alpha_n = n/2 + t.
        if (h > 0.0) out += per_component + std::lgamma(h + t) - (h + t) * std::log(bn[k]);
      }
      return out;
    }
    case 3: {
      const double t = std::exp(z);
      double out = B1 * z - B2 * t;
      for (unsigned int k = 0; k < K; ++k) {
        const double n = sizes[k];
        // alpha0 z is alpha0 log beta0 at the candidate beta0 = e^z.
        if (n > 0.0) out += alpha0 * z - an[k] * std::log(t + gauss2_spread(n, mean[k], ss[k], mu0, lambda0));
      }
      return out;
    }
    default:
      // Indices outside 0..3 contribute nothing; callers shift their own index down before
      // calling.
      return 0.0;
  }
}

// Log hyperprior in the same form as gauss2_baseline_lfc: the Gamma terms lack the -1 on their
// exponents, matching the log-scale densities there, so log_post and the full conditionals agree.
static inline double gauss2_baseline_prior(const double& mu0, const double& lambda0, const double& alpha0,
                                           const double& beta0, const double& m0, const double& V0,
                                           const double& L1, const double& L2, const double& A1, const double& A2,
                                           const double& B1, const double& B2) {
  return -0.5 * (mu0 - m0) * (mu0 - m0) / V0 + L1 * std::log(lambda0) - lambda0 * L2 + A1 * std::log(alpha0) -
         alpha0 * A2 + B1 * std::log(beta0) - beta0 * B2;
}

// Sets baseline hyperparameter `which` (0 mu0, 1 lambda0, 2 alpha0, 3 beta0) to x.
static inline bool gauss2_set_baseline(const unsigned int& which, const double& x, double& mu0, double& lambda0,
                                       double& alpha0, double& beta0) {
  // Returning false for an unknown index makes update_atoms return before any refresh.
  switch (which) {
    case 0: mu0 = x; return true;
    case 1: lambda0 = x; return true;
    case 2: alpha0 = x; return true;
    case 3: beta0 = x; return true;
    default: return false;
  }
}

// One parameter draw of a component: sigma2 from its Inverse-Gamma, then mu.
// Under a vague baseline an empty component's precision can underflow to 0;
// sigma2 is then Inf and mu unbounded, returned as -Inf or +Inf. At the other end,
// repeated observations let a sampled beta0 sink to the smallest subnormal doubles,
// where the precision overflows: the variance is then held at the smallest normal
// double rather than stored as 0.
static inline void gauss2_draw(const double& mu_n, const double& lambda_n, const double& alpha_n,
                               const double& beta_n, double& mu, double& sigma2) {
  // Rf_rgamma takes shape and scale, so this draws the precision from Gamma(alpha_n, rate beta_n);
  // its reciprocal is Inverse-Gamma(alpha_n, beta_n).
  sigma2 = std::max(1.0 / Rf_rgamma(alpha_n, 1.0 / beta_n), DBL_MIN);
  // mu ~ Normal(mu_n, sigma2 / lambda_n), given the standard deviation.
  mu = normal_draw(mu_n, std::sqrt(sigma2 / lambda_n));
}

// ------------------------------------------------------------------- Gauss2

Gauss2::Gauss2(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Col<double>& y_,
               const unsigned int& K, const arma::Col<double>& alpha_, const double& mu0_, const double& lambda0_,
               const double& alpha0_, const double& beta0_, const arma::Col<unsigned int>& allocation,
               const bool& gibbs, const bool& hyperpar_alpha_, const bool& hyperpar_baseline_, const double& a0_,
               const double& b0_, const double& m0_, const double& V0_, const double& L1_, const double& L2_,
               const double& A1_, const double& A2_, const double& B1_, const double& B2_, const double& scale_,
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
      A1(A1_),
      A2(A2_),
      B1(B1_),
      B2(B2_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(K),
      alpha(alpha_),
      mu0(mu0_),
      lambda0(lambda0_),
      alpha0(alpha0_),
      beta0(beta0_),
      n_obs(y_.n_elem),
      atom_sizes(K, arma::fill::zeros),
      mean_y(K, arma::fill::zeros),
      ss_y(K, arma::fill::zeros),
      log_post(0.0),
      mu_n(K, arma::fill::zeros),
      lambda_n(K, arma::fill::zeros),
      alpha_n(K, arma::fill::zeros),
      beta_n(K, arma::fill::zeros),
      current_obs(0.0),
      pred_d(K),
      pred_half(K),
      pred_c(K, arma::fill::zeros),
      approx_c(K),
      approx_scale(K),
      approx_err(K),
      stale(K, 0) {
  // refresh pushes each component at most once, guarded by its stale flag, so K slots keep it from
  // reallocating.
  approx_stale.reserve(K);
  check_finite_start(alpha);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    // Each observation enters its component with weight 1, in allocation order, building size,
    // mean and spread together.
    centred_update(atom_sizes(k), mean_y(k), ss_y(k), y(i), 1.0);  // bounds-checked
    // Member lists are built only for non-Gibbs moves.
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  // The memo must be reset before the refreshes that read it; it covers sizes 0..n_obs.
  size_terms.reset(lambda0, alpha0, n_obs);
  for (unsigned int k = 0; k < K; ++k) refresh(k);
  // log_post is taken only after every component has been refreshed, since it reads lambda_n,
  // alpha_n and beta_n.
  log_post = log_post_from(atom_sizes, lambda_n, alpha_n, beta_n);
}

double Gauss2::log_post_from(const arma::Col<double>& sizes, const arma::Col<double>& lam,
                             const arma::Col<double>& an, const arma::Col<double>& bn) const {
  // Dirichlet-multinomial part: component k contributes lgamma(alpha_k + n_k).
  const arma::Col<double> dir = alpha + sizes;  // size error when alpha is not K long
  const double K = n_atoms;
  double lp = 0.0;
  for (unsigned int k = 0; k < n_atoms; ++k)
    lp += std::lgamma(dir(k)) - 0.5 * std::log(lam(k)) - an(k) * std::log(bn(k)) + std::lgamma(an(k));
  // The normalising terms of the baseline, once for each of the K components.
  lp += K * (0.5 * std::log(lambda0) + alpha0 * std::log(beta0) - std::lgamma(alpha0));
  // Only alpha(0) is passed to the hyperprior terms.
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), K, n_obs, a0, b0);
  if (hyperpar_baseline) lp += gauss2_baseline_prior(mu0, lambda0, alpha0, beta0, m0, V0, L1, L2, A1, A2, B1, B2);
  return lp;
}

double Gauss2::hyperpar_lfc(const double& z, unsigned int which) const {
  // Index 0 is alpha, and 1..4 map to the baseline's 0..3.
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  if (which >= 1 && which <= 4)
    return gauss2_baseline_lfc(z, which - 1, n_atoms, atom_sizes, mean_y, ss_y, alpha_n, beta_n, mu0, lambda0,
                               alpha0, beta0, m0, V0, L1, L2, A1, A2, B1, B2);
  return 0.0;
}

void Gauss2::update_atoms(double x, unsigned int which) {
  // Here `which` is already the baseline index (0 mu0 .. 3 beta0).
  if (!gauss2_set_baseline(which, x, mu0, lambda0, alpha0, beta0)) return;
  // Memo entries depend only on lambda0 and alpha0, so a new mu0 or beta0 keeps them.
  if (which == 1 || which == 2) size_terms.reset(lambda0, alpha0, n_obs);
  // Empty components are refreshed too, because their mu_n and beta_n equal mu0 and beta0.
  for (unsigned int k = 0; k < n_atoms; ++k) refresh(k);
}

void Gauss2::update_hyperpars() {
  // The flags give each scale as in gauss2_baseline_lfc: mu0 is on the plain scale, the other
  // three on the log scale.
  update_hyperpars_in_order(*this, {{&mu0, false, "mu0"}, {&lambda0, true, "lambda0"}, {&alpha0, true, "alpha0"},
                                    {&beta0, true, "beta0"}});
}

void Gauss2::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  // Weights are drawn from Dirichlet(alpha + n).
  draw.push_back(rdirichlet(arma::Col<double>(alpha + atom_sizes)), "w");
  arma::Col<double> mu(n_atoms), s2(n_atoms);
  interrupt_poll poll;
  for (unsigned int k = 0; k < n_atoms; ++k) {
    // Draws read the cached posterior of each component, so the state is left unchanged.
    gauss2_draw(mu_n(k), lambda_n(k), alpha_n(k), beta_n(k), mu(k), s2(k));
    poll.tick();
  }
  draw.push_back(mu, "mu");
  draw.push_back(s2, "sigma2");
  finish_draw(*this, draw, out, {{"mu0", mu0}, {"lambda0", lambda0}, {"alpha0", alpha0}, {"beta0", beta0}});
}

void Gauss2::check(const arma::Col<unsigned int>& allocation) const {
  // Statistics are rebuilt from the allocation, independent of the cached ones.
  arma::Col<double> n(n_atoms, arma::fill::zeros), m(n_atoms, arma::fill::zeros), q(n_atoms, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    centred_update(n(k), m(k), q(k), y(i), 1.0);  // bounds-checked
  }
  arma::Col<double> mu(n_atoms), lam(n_atoms), an(n_atoms), bn(n_atoms);
  for (unsigned int k = 0; k < n_atoms; ++k)
    gauss2_posterior(n(k), m(k), q(k), mu0, lambda0, alpha0, beta0, mu(k), lam(k), an(k), bn(k));
  report_log_post_diff(log_post, log_post_from(n, lam, an, bn));
}

// --------------------------------------------------------------- inf_Gauss2

inf_Gauss2::inf_Gauss2(std::vector<std::vector<unsigned int>>& cluster_members,
                       std::unordered_map<unsigned int, unsigned int>& label2atom,
                       std::unordered_map<unsigned int, unsigned int>& atom2label,
                       std::vector<unsigned int>& free_labels, const arma::Col<double>& y_, const double& alpha_,
                       const double& delta_, const double& mu0_, const double& lambda0_, const double& alpha0_,
                       const double& beta0_, arma::Col<unsigned int>& allocation, const bool& gibbs,
                       const bool& hyperpar_alpha_, const bool& hyperpar_delta_, const bool& hyperpar_baseline_,
                       const double& a0_, const double& b0_, const double& lwr_bound_, const double& upr_bound_,
                       const double& m0_, const double& V0_, const double& L1_, const double& L2_,
                       const double& A1_, const double& A2_, const double& B1_, const double& B2_,
                       const double& scale_, const double& slice_max_iter_)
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
      A1(A1_),
      A2(A2_),
      B1(B1_),
      B2(B2_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(0),
      alpha(alpha_),
      delta(delta_),
      mu0(mu0_),
      lambda0(lambda0_),
      alpha0(alpha0_),
      beta0(beta0_),
      pred0_const(0.0),
      pred0_scale(0.0),
      n_obs(y_.n_elem),
      log_post(0.0),
      current_obs(0.0),
      pred_c_empty(0.0) {
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  // The prior predictive used by log_pred_prior for a new component.
  refresh_pred0();
  // Value given to slots that add_new_atom appends.
  pred_c_empty = gauss2_pred_const(alpha0, beta0, lambda0);
  // There can be at most n_obs occupied components.
  for (auto* v : {&atom_sizes, &mean_y, &ss_y, &mu_n, &lambda_n, &alpha_n, &beta_n, &pred_c}) v->reserve(n_obs);
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes,
      [&] {
        mean_y.push_back(0.0);
        ss_y.push_back(0.0);
      },
      [&](unsigned int i, unsigned int s) {
        // A copy of the size is passed, so centred_update moves mean and spread as if i had just
        // joined, while the already counted atom_sizes stays as it is.
        double before = atom_sizes[s] - 1.0;  // the pass has counted i already
        centred_update(before, mean_y[s], ss_y[s], y(i), 1.0);
      });
  // half_steps must be set before the refreshes, which read it at each component's size.
  half_steps.reset(alpha0, 0.5, n_obs);
  // The posterior vectors are sized only once the number of components is known.
  for (auto* v : {&mu_n, &lambda_n, &alpha_n, &beta_n, &pred_c}) v->resize(n_atoms);
  for (std::size_t j = 0; j < n_atoms; ++j) refresh(j);
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  log_post = log_post_from(atom_sizes, lambda_n, alpha_n, beta_n);
}

// Log marginal likelihood of a component's members under the Normal-Inverse-Gamma baseline,
// without the -n/2 log(2 pi) term, whose total is the same for every partition. It is 0 for an
// empty component.
static inline double gauss2_marginal(const double& lam, const double& an, const double& bn, const double& lambda0,
                                     const double& alpha0, const double& beta0) {
  return 0.5 * std::log(lambda0) - 0.5 * std::log(lam) - an * std::log(bn) + alpha0 * std::log(beta0) +
         std::lgamma(an) - std::lgamma(alpha0);
}

double inf_Gauss2::log_post_from(const std::vector<double>& sizes, const std::vector<double>& lam,
                                 const std::vector<double>& an, const std::vector<double>& bn) const {
  double lp = inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
                                  upr_bound);
  // Every slot is summed, and empty slots add 0.
  for (std::size_t j = 0; j < sizes.size(); ++j) lp += gauss2_marginal(lam[j], an[j], bn[j], lambda0, alpha0, beta0);
  if (hyperpar_baseline) lp += gauss2_baseline_prior(mu0, lambda0, alpha0, beta0, m0, V0, L1, L2, A1, A2, B1, B2);
  return lp;
}

// The merged component is written into the last slot, which must already exist, for example
// through add_new_atom. k1 and k2 are left untouched.
void inf_Gauss2::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  // pooled mean and spread of the two member sets (Chan et al.)
  const std::size_t l = atom_sizes.size() - 1;
  const double n1 = atom_sizes[k1], n2 = atom_sizes[k2], n = n1 + n2;
  const double d = mean_y[k2] - mean_y[k1];
  atom_sizes[l] = n;
  mean_y[l] = pooled_mean(n1, mean_y[k1], n2, mean_y[k2]);
  // Example: {0, 2} has n1 = 2, mean 1, ss 2, and {4} has n2 = 1, mean 4, ss 0. With d = 3 this
  // gives ss = 2 + 9 * 2/3 = 8, the spread of {0, 2, 4} about 2. The n > 0 guard avoids 0/0 when
  // both are empty.
  ss_y[l] = n > 0.0 ? ss_y[k1] + ss_y[k2] + d * d * (n1 * n2 / n) : 0.0;
  // Rebuilds the posterior and pred_c of the merged slot.
  refresh(l);
}

double inf_Gauss2::log_marginal(const unsigned int& k) const {
  // Read from the cached posterior, so refresh must have run after the last change to k.
  return gauss2_marginal(lambda_n[k], alpha_n[k], beta_n[k], lambda0, alpha0, beta0);
}

double inf_Gauss2::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  // 0 is alpha, 1 is delta, and 2..5 map to the baseline's 0..3.
  if (which >= 2 && which <= 5)
    return gauss2_baseline_lfc(z, which - 2, n_atoms, atom_sizes, mean_y, ss_y, alpha_n, beta_n, mu0, lambda0,
                               alpha0, beta0, m0, V0, L1, L2, A1, A2, B1, B2);
  return 0.0;
}

void inf_Gauss2::update_atoms(double x, unsigned int which) {
  if (!gauss2_set_baseline(which, x, mu0, lambda0, alpha0, beta0)) return;
  // half_steps depends only on alpha0, and lambda0 reaches pred_c through lambda_n in refresh.
  if (which == 2) half_steps.reset(alpha0, 0.5, n_obs);
  for (std::size_t k = 0; k < atom_sizes.size(); ++k) refresh(k);
  // Appended empty slots must match the new baseline.
  pred_c_empty = gauss2_pred_const(alpha0, beta0, lambda0);
}

void inf_Gauss2::update_hyperpars() {
  update_hyperpars_in_order(*this, {{&mu0, false, "mu0"}, {&lambda0, true, "lambda0"}, {&alpha0, true, "alpha0"},
                                    {&beta0, true, "beta0"}});
  // Keeps log_pred_prior in line with any new baseline values.
  if (hyperpar_baseline) refresh_pred0();
}

void inf_Gauss2::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  arma::Col<double> mu(n_atoms), s2(n_atoms);
  interrupt_poll poll;
  for (unsigned int k = 0; k < n_atoms; ++k) {
    gauss2_draw(mu_n[k], lambda_n[k], alpha_n[k], beta_n[k], mu(k), s2(k));
    poll.tick();
  }
  draw.push_back(mu, "mu");
  draw.push_back(s2, "sigma2");
  finish_draw(*this, draw, out, {{"mu0", mu0}, {"lambda0", lambda0}, {"alpha0", alpha0}, {"beta0", beta0}});
}

void inf_Gauss2::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> n;
  // Groups are numbered by first appearance in the allocation, and n receives their sizes.
  const arma::uword J = group_sizes_by_first_appearance(allocation, group, n);
  std::vector<double> count(J, 0.0), m(J, 0.0), q(J, 0.0), mu(J), lam(J), an(J), bn(J);
  // count is a separate counter, because centred_update increments it while n already holds the
  // final sizes.
  for (arma::uword i = 0; i < allocation.n_elem; ++i)
    centred_update(count[group[i]], m[group[i]], q[group[i]], y(i), 1.0);
  for (arma::uword j = 0; j < J; ++j)
    gauss2_posterior(n[j], m[j], q[j], mu0, lambda0, alpha0, beta0, mu[j], lam[j], an[j], bn[j]);
  // Any difference between the running log_post and the rebuilt value is reported.
  report_log_post_diff(log_post, log_post_from(n, lam, an, bn));
}
