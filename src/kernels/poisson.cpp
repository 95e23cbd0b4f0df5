/*
 * Gamma-Poisson conjugate clustering: each component's rate has a Gamma(alpha0, beta0) prior and
 * is integrated out. Each component keeps its size and count sum, and from them alpha_n = alpha0 +
 * sum and beta_n = beta0 + size. Cached logs of beta_n, refreshed by refresh(k), and
 * lgamma(alpha_n) are kept alongside. When alpha0 or beta0 changes, update_atoms rebuilds these
 * caches, and in inf_Poiss refresh_baseline rebuilds the baseline constants. hyperpar_lfc indexes
 * its targets as alpha, then delta for inf_Poiss, then alpha0 and beta0; update_atoms uses 0 for
 * alpha0 and 1 for beta0.
 */
#include <RcppArmadillo.h>

#include <cmath>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "kernels/poisson.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two Poisson kernel classes of poisson.h, Poiss (finite) and inf_Poiss
// (Pitman-Yor): a component's log marginal likelihood and the baseline log full
// conditionals of alpha0 and beta0 they share, and their constructors, log
// posterior, hyperparameter updates, draws of the weights and rates, and checks;
// for inf_Poiss the caches of the baseline and the merge of two components.

namespace {

// Log marginal likelihood of one component (log factorials of the counts left
// out) without the prior normaliser alpha0 log(beta0) - lgamma(alpha0).
inline double poisson_component(const double& a_n, const double& b_n) {
  // A component with counts 2 and 3 under alpha0 = beta0 = 1 has a_n = 6 and b_n = 3: lgamma(6) -
  // 6 log 3 = log 120 - 6 log 3.
  return std::lgamma(a_n) - a_n * std::log(b_n);
}

// Baseline log full conditionals, shared by both classes, from the data sums:
// `sizes[k]` and `sums[k]` hold component k's size and sum of counts. An empty
// component's terms cancel exactly (its posterior is the prior) and are left
// out; log t is z itself.
template <class V>
double poisson_alpha0_lfc(const double& z, const V& sizes, const V& sums, const unsigned int& K,
                          const double& beta0, const double& A1, const double& A2) {
  // z is alpha0 on the log scale, so t stays positive whatever z the slice sampler tries.
  const double t = std::exp(z);
  const double log_beta0 = std::log(beta0);
  const double lgamma_t = std::lgamma(t);
  // A1 z - A2 t is a Gamma(A1, A2) log density of t plus the log Jacobian z of the log transform.
  double out = A1 * z - A2 * t;
  for (unsigned int k = 0; k < K; ++k) {
    if (!(sizes[k] > 0.0)) continue;
    const double a = sums[k] + t;
    // The prior normaliser t log beta0 - lgamma t and the marginal term with a = sum + t; the
    // lgamma_t computed once serves every component.
    out += t * log_beta0 - lgamma_t + std::lgamma(a) - a * std::log(beta0 + sizes[k]);
  }
  return out;
}

template <class V>
double poisson_beta0_lfc(const double& z, const V& sizes, const V& sums, const unsigned int& K,
                         const double& alpha0, const double& B1, const double& B2) {
  // Here t is beta0; lgamma terms do not depend on beta0 and are dropped.
  const double t = std::exp(z);
  double out = B1 * z - B2 * t;
  for (unsigned int k = 0; k < K; ++k) {
    if (!(sizes[k] > 0.0)) continue;
    // With alpha0 = 2, size 3, sum 5 and z = 0 (t = 1), this term is 0 - 7 log 4.
    out += alpha0 * z - (alpha0 + sums[k]) * std::log(sizes[k] + t);
  }
  return out;
}

}  // namespace

// ===========================================================================
// Poiss
// ===========================================================================

Poiss::Poiss(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Col<unsigned int>& y,
             const unsigned int& K, const arma::Col<double>& alpha, const double& alpha0,
             const double& beta0, const arma::Col<unsigned int>& allocation, const bool& gibbs,
             const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
             const double& A1, const double& A2, const double& B1, const double& B2, const double& scale,
             const double& slice_max_iter)
    : y(y), hyperpar_alpha(hyperpar_alpha), hyperpar_baseline(hyperpar_baseline), a0(a0), b0(b0), A1(A1),
      A2(A2), B1(B1), B2(B2), scale(scale), slice_max_iter(slice_budget(slice_max_iter)), n_atoms(K),
      alpha(alpha), alpha0(alpha0), beta0(beta0), n_obs(y.n_elem), log_post(0.0), current_obs(0), x(0.0) {
  // Checked before the counting loop, so a bad alpha stops construction before cluster_members is
  // touched.
  check_finite_start(alpha);
  // The Gamma baseline enters every predictive score through log(beta0) and lgamma(alpha0).
  check_positive_start("alpha0", alpha0);
  check_positive_start("beta0", beta0);
  // Counts and sums start at zero for all K atoms; an atom with no observations keeps both at
  // zero.
  atom_sizes.zeros(K);
  sum_y.zeros(K);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    atom_sizes(k) += 1.0;
    sum_y(k) += static_cast<double>(y(i));
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  // Posterior shape and rate per atom: counts 2 and 3 with alpha0 = beta0 = 1 give 6 and 3.
  alpha_n = sum_y + alpha0;
  beta_n = atom_sizes + beta0;
  // Sized before the loop, which writes lgamma_alpha_n(k) by index and calls refresh(k) for the
  // same k.
  log_beta_n.set_size(K);
  log1p_beta_n.set_size(K);
  lgamma_alpha_n.set_size(K);
  for (unsigned int k = 0; k < K; ++k) {
    refresh(k);
    lgamma_alpha_n(k) = std::lgamma(alpha_n(k));
  }
  // Uses the caches just filled; check later recomputes the same function from an allocation.
  log_post = log_posterior(atom_sizes, alpha_n, beta_n);
}

// lgamma(alpha_k + n_k) plus each component's marginal. The prior normaliser that
// poisson_component leaves out is added K times, and only when the baseline is sampled, together
// with the Gamma priors of alpha0 and beta0.
double Poiss::log_posterior(const arma::Col<double>& sizes, const arma::Col<double>& a_n,
                            const arma::Col<double>& b_n) const {
  const unsigned int K = n_atoms;
  // Armadillo's size check on this sum stops an alpha of the wrong length.
  const arma::Col<double> a_sizes = alpha + sizes;
  double out = 0.0;
  for (unsigned int k = 0; k < K; ++k)
    out += std::lgamma(a_sizes(k)) + poisson_component(a_n(k), b_n(k));
  if (hyperpar_alpha)
    out += finite_alpha_terms(alpha(0), static_cast<double>(K), static_cast<double>(n_obs), a0, b0);
  if (hyperpar_baseline)
    out += A1 * std::log(alpha0) - A2 * alpha0 + B1 * std::log(beta0) - B2 * beta0 +
           static_cast<double>(K) * (alpha0 * std::log(beta0) - std::lgamma(alpha0));
  return out;
}

double Poiss::hyperpar_lfc(const double& z, unsigned int which) const {
  switch (which) {
    case 0:
      // Index 0 is alpha, 1 alpha0, 2 beta0; any other index gives 0.
      return finite_alpha_lfc(z, atom_sizes, n_atoms, static_cast<double>(n_obs), a0, b0);
    case 1:
      return poisson_alpha0_lfc(z, atom_sizes, sum_y, n_atoms, beta0, A1, A2);
    case 2:
      return poisson_beta0_lfc(z, atom_sizes, sum_y, n_atoms, alpha0, B1, B2);
    default:
      return 0.0;
  }
}

// which 0 replaces alpha0 and recomputes every alpha_n with its lgamma. which 1 replaces beta0,
// and beta_n must be reassigned before refresh(k) recomputes each atom from it.
void Poiss::update_atoms(double x_new, unsigned int which) {
  if (which == 0) {
    alpha0 = x_new;
    alpha_n = sum_y + alpha0;
    for (unsigned int k = 0; k < n_atoms; ++k) lgamma_alpha_n(k) = std::lgamma(alpha_n(k));
  } else if (which == 1) {
    beta0 = x_new;
    beta_n = atom_sizes + beta0;
    for (unsigned int k = 0; k < n_atoms; ++k) refresh(k);
  }
}

void Poiss::update_hyperpars() {
  // alpha0 and beta0 are registered in this order, matching the which values of update_atoms.
  update_hyperpars_in_order(*this, {{&alpha0, true, "alpha0"}, {&beta0, true, "beta0"}});
}

void Poiss::save_parameters(Rcpp::List& out) const {
  const unsigned int K = n_atoms;
  const arma::Col<double> shapes = alpha + atom_sizes;
  // Weights ~ Dirichlet(alpha + sizes).
  const arma::Col<double> w = rdirichlet(shapes);
  arma::Col<double> lambda(K);
  interrupt_poll poll;
  for (unsigned int k = 0; k < K; ++k) {
    // Rf_rgamma takes shape and scale, so 1 / beta_n gives a rate of beta_n: alpha_n = 6 and
    // beta_n = 3 draw a rate with mean 2.
    lambda(k) = Rf_rgamma(alpha_n(k), 1.0 / beta_n(k));
    // Checks for a user interrupt as the draws go on.
    poll.tick();
  }
  Rcpp::List draw;
  draw.push_back(w, "w");
  draw.push_back(lambda, "lambda");
  finish_draw(*this, draw, out, {{"alpha0", alpha0}, {"beta0", beta0}});
}

void Poiss::check(const arma::Col<unsigned int>& allocation) const {
  const unsigned int K = n_atoms;
  // a_n starts at zero and gains alpha0 after the loop, so each atom ends at alpha0 plus its count
  // sum.
  arma::Col<double> sizes(K, arma::fill::zeros), a_n(K, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    sizes(k) += 1.0;
    a_n(k) += static_cast<double>(y(i));
  }
  a_n += alpha0;
  const arma::Col<double> b_n = sizes + beta0;
  report_log_post_diff(log_post, log_posterior(sizes, a_n, b_n));
}

// ===========================================================================
// inf_Poiss
// ===========================================================================

inf_Poiss::inf_Poiss(std::vector<std::vector<unsigned int>>& cluster_members,
                     std::unordered_map<unsigned int, unsigned int>& label2atom,
                     std::unordered_map<unsigned int, unsigned int>& atom2label,
                     std::vector<unsigned int>& free_labels, const arma::Col<unsigned int>& y,
                     const double& alpha, const double& delta, const double& alpha0, const double& beta0,
                     arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha,
                     const bool& hyperpar_delta, const bool& hyperpar_baseline, const double& a0,
                     const double& b0, const double& lwr_bound, const double& upr_bound, const double& A1,
                     const double& A2, const double& B1, const double& B2, const double& scale,
                     const double& slice_max_iter)
    : y(y), hyperpar_alpha(hyperpar_alpha), hyperpar_delta(hyperpar_delta),
      hyperpar_baseline(hyperpar_baseline), a0(a0), b0(b0), lwr_bound(lwr_bound), upr_bound(upr_bound),
      A1(A1), A2(A2), B1(B1), B2(B2), scale(scale), slice_max_iter(slice_budget(slice_max_iter)),
      n_atoms(0), alpha(alpha), delta(delta), alpha0(alpha0), beta0(beta0), log_norm0(0.0),
      log1p_beta0(0.0), log_beta0(0.0), lgamma_alpha0(0.0), n_obs(y.n_elem), log_post(0.0), current_obs(0), x(0.0) {
  // Rejects an empty data set and checks the starting alpha, delta and baseline before any atom is
  // built.
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  check_positive_start("alpha0", alpha0);
  check_positive_start("beta0", beta0);
  // Atoms cannot outnumber observations, so these vectors never need to grow past n_obs.
  for (std::vector<double>* v :
       {&atom_sizes, &alpha_n, &beta_n, &sum_y, &log_beta_n, &log1p_beta_n, &lgamma_alpha_n})
    v->reserve(n_obs);
  // The first callback gives each new atom a zero sum; the second adds y(i) to the sum of the atom
  // s that observation i lands in.
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes,
      [this]() { sum_y.push_back(0.0); },
      [this](const unsigned int& i, const unsigned int& s) { sum_y[s] += static_cast<double>(this->y(i)); });
  // The same posterior shape and rate as in Poiss, one entry per atom in the order
  // relabel_allocation made them.
  for (unsigned int k = 0; k < n_atoms; ++k) {
    alpha_n.push_back(alpha0 + sum_y[k]);
    beta_n.push_back(beta0 + atom_sizes[k]);
  }
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  // Resized to n_atoms so the loop below can write by index.
  log_beta_n.resize(n_atoms);
  log1p_beta_n.resize(n_atoms);
  lgamma_alpha_n.resize(n_atoms);
  for (unsigned int k = 0; k < n_atoms; ++k) {
    refresh(k);
    lgamma_alpha_n[k] = std::lgamma(alpha_n[k]);
  }
  // log_posterior computes its own normaliser from alpha0 and beta0, so it does not need the
  // baseline caches that are filled next.
  log_post = log_posterior(atom_sizes, alpha_n, beta_n);
  refresh_baseline();
}

// log_norm0 is the prior normaliser alpha0 log beta0 - lgamma alpha0 that poisson_component leaves
// out; with beta0 = 1, log1p_beta0 is log 2. These constants must be recomputed after any change
// of alpha0 or beta0.
void inf_Poiss::refresh_baseline() {
  log_beta0 = std::log(beta0);
  lgamma_alpha0 = std::lgamma(alpha0);
  log_norm0 = log_beta0 * alpha0 - lgamma_alpha0;
  log1p_beta0 = std::log(1.0 + beta0);
}

double inf_Poiss::log_posterior(const std::vector<double>& sizes, const std::vector<double>& a_n,
                                const std::vector<double>& b_n) const {
  double out = inf_partition_terms(sizes, alpha, delta, static_cast<double>(n_obs), hyperpar_alpha,
                                   hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  const double norm0 = alpha0 * std::log(beta0) - std::lgamma(alpha0);
  // The normaliser is added once per component, because the number of components changes as the
  // sampler runs.
  for (std::size_t j = 0; j < sizes.size(); ++j) out += poisson_component(a_n[j], b_n[j]) + norm0;
  // The baseline's Gamma priors only; the normalisers are already counted in the loop above.
  if (hyperpar_baseline) out += A1 * std::log(alpha0) - A2 * alpha0 + B1 * std::log(beta0) - B2 * beta0;
  return out;
}

// Writes into the last slot, which the caller adds first: sizes 2 and 3 with sums 4 and 6 under
// alpha0 = beta0 = 1 leave size 5, sum 10, alpha_n 11 and beta_n 6 there, with its caches
// refreshed.
void inf_Poiss::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  const std::size_t l = atom_sizes.size() - 1;
  atom_sizes[l] = atom_sizes[k1] + atom_sizes[k2];
  sum_y[l] = sum_y[k1] + sum_y[k2];
  alpha_n[l] = alpha0 + sum_y[l];
  beta_n[l] = beta0 + atom_sizes[l];
  refresh(static_cast<unsigned int>(l));
  lgamma_alpha_n[l] = std::lgamma(alpha_n[l]);
}

double inf_Poiss::hyperpar_lfc(const double& z, unsigned int which) const {
  // The live atom count, taken from atom_sizes.size() and not from n_atoms.
  const unsigned int K = static_cast<unsigned int>(atom_sizes.size());
  switch (which) {
    case 0:
      // Index 0 is alpha, 1 delta, 2 alpha0, 3 beta0; any other index gives 0.
      return inf_alpha_lfc(z, atom_sizes, delta, static_cast<double>(n_obs), a0, b0);
    case 1:
      return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
    case 2:
      return poisson_alpha0_lfc(z, atom_sizes, sum_y, K, beta0, A1, A2);
    case 3:
      return poisson_beta0_lfc(z, atom_sizes, sum_y, K, alpha0, B1, B2);
    default:
      return 0.0;
  }
}

// As in Poiss, except that refresh_baseline runs after any call, so the cached baseline constants
// follow the new alpha0 or beta0.
void inf_Poiss::update_atoms(double x_new, unsigned int which) {
  const std::size_t K = atom_sizes.size();
  if (which == 0) {
    alpha0 = x_new;
    for (std::size_t k = 0; k < K; ++k) {
      alpha_n[k] = alpha0 + sum_y[k];
      lgamma_alpha_n[k] = std::lgamma(alpha_n[k]);
    }
  } else if (which == 1) {
    beta0 = x_new;
    for (std::size_t k = 0; k < K; ++k) {
      beta_n[k] = beta0 + atom_sizes[k];
      refresh(static_cast<unsigned int>(k));
    }
  }
  refresh_baseline();
}

void inf_Poiss::update_hyperpars() {
  update_hyperpars_in_order(*this, {{&alpha0, true, "alpha0"}, {&beta0, true, "beta0"}});
}

void inf_Poiss::save_parameters(Rcpp::List& out) const {
  const unsigned int K = n_atoms;
  // Weights come from the live counts together with alpha and delta.
  const arma::Col<double> w = rdirichlet(atom_sizes, alpha, delta);
  arma::Col<double> lambda(K);
  interrupt_poll poll;
  for (unsigned int k = 0; k < K; ++k) {
    // Scale 1 / beta_n, so each rate is a Gamma draw with rate beta_n; n_atoms fixes how many
    // rates are drawn.
    lambda(k) = Rf_rgamma(alpha_n[k], 1.0 / beta_n[k]);
    poll.tick();
  }
  Rcpp::List draw;
  draw.push_back(w, "w");
  draw.push_back(lambda, "lambda");
  finish_draw(*this, draw, out, {{"alpha0", alpha0}, {"beta0", beta0}});
}

void inf_Poiss::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> sizes;
  // Only the first n_obs labels are grouped, in order of first appearance; J is the number of
  // groups.
  const arma::uword J = group_sizes_by_first_appearance(allocation.head(n_obs), group, sizes);
  // Each group starts at the prior alpha0 and beta0, and each observation adds its count and 1.
  std::vector<double> a_n(J, alpha0), b_n(J, beta0);
  for (arma::uword i = 0; i < n_obs; ++i) {
    const unsigned int s = group.at(i);
    a_n[s] += static_cast<double>(y(i));
    b_n[s] += 1.0;
  }
  report_log_post_diff(log_post, log_posterior(sizes, a_n, b_n));
}
