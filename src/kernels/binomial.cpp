/*
 * Each constructor tallies, per component, the size, the successes and the failures from the
 * allocation. It then derives the posterior Beta parameters alpha_n = alpha0 + successes and
 * beta_n = beta0 + failures, caches their lbeta, and stores log_post. A change of alpha0 or beta0
 * goes through update_atoms, which refreshes every cached parameter from the kept tallies. The
 * hyperparameter log full conditionals read those same tallies on the log scale. check rebuilds
 * everything from an allocation, independently of the running tallies, and compares the result
 * with the stored log_post.
 */
#include <RcppArmadillo.h>

#include <cmath>

#include "kernels/binomial.h"
#include "kernels/common.h"
#include "kernels/contract.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two Binomial kernel classes of binomial.h, Binom (finite) and inf_Binom
// (Pitman-Yor): the baseline log full conditionals of alpha0 and beta0 they
// share, and their constructors, log posterior, hyperparameter updates, draws
// of the weights and success probabilities, and checks; for inf_Binom the merge
// of two components.

namespace {

// Failures of observation i, in floating point (no unsigned wrap-around).
inline double failures(const arma::Col<unsigned int>& y, const arma::Col<unsigned int>& trials,
                       const arma::uword& i) {
  // Both counts are converted before subtracting, so for example trials 10 and 3 successes give
  // 7.0.
  return static_cast<double>(trials(i)) - static_cast<double>(y(i));
}

// Baseline log full conditionals shared by both classes, from the members'
// successes and failures. A component without trials contributes exactly
// nothing (its posterior is the prior) and is left out; log x is z itself.
template <class V>
double binom_alpha0_lfc(const double& z, const V& succ, const V& fail, const unsigned int& K, const double& beta0,
                        const double& A1, const double& A2) {
  // z is log alpha0. A1 z - A2 x is the Gamma(A1, A2) log density of alpha0 expressed in z, with
  // the Jacobian included.
  const double x = std::exp(z);
  // lbeta(alpha0, beta0) does not depend on the component, so it is computed once outside the
  // loop.
  const double prior = lbeta(x, beta0);
  double out = A1 * z - A2 * x;
  for (unsigned int k = 0; k < K; ++k)
    if (succ[k] > 0.0 || fail[k] > 0.0) out += lbeta(succ[k] + x, beta0 + fail[k]) - prior;
  return out;
}

template <class V>
double binom_beta0_lfc(const double& z, const V& succ, const V& fail, const unsigned int& K, const double& alpha0,
                       const double& B1, const double& B2) {
  // This mirrors the alpha0 conditional with the roles of the two Beta parameters swapped, so x =
  // beta0 pairs with the failures.
  const double x = std::exp(z);
  const double prior = lbeta(alpha0, x);
  double out = B1 * z - B2 * x;
  for (unsigned int k = 0; k < K; ++k)
    if (succ[k] > 0.0 || fail[k] > 0.0) out += lbeta(alpha0 + succ[k], fail[k] + x) - prior;
  return out;
}

}  // namespace

// ===========================================================================
// Binom
// ===========================================================================

Binom::Binom(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Col<unsigned int>& y,
             const arma::Col<unsigned int>& trials, const unsigned int& K, const arma::Col<double>& alpha,
             const double& alpha0, const double& beta0, const arma::Col<unsigned int>& allocation,
             const bool& gibbs, const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0,
             const double& b0, const double& A1, const double& A2, const double& B1, const double& B2,
             const double& scale, const double& slice_max_iter)
    : y(y), trials(trials), hyperpar_alpha(hyperpar_alpha), hyperpar_baseline(hyperpar_baseline), a0(a0),
      b0(b0), A1(A1), A2(A2), B1(B1), B2(B2), scale(scale), slice_max_iter(slice_budget(slice_max_iter)),
      n_atoms(K), alpha(alpha), alpha0(alpha0), beta0(beta0), n_obs(y.n_elem), log_post(0.0),
      current_obs{0, 0}, succ(0.0), fail(0.0) {
  check_finite_start(alpha);
  // A non-positive Beta parameter would make every score NaN.
  check_positive_start("alpha0", alpha0);
  check_positive_start("beta0", beta0);
  // Components that receive no observation keep zero tallies.
  atom_sizes.zeros(K);
  n_succ.zeros(K);
  n_fail.zeros(K);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    atom_sizes(k) += 1.0;
    n_succ(k) += static_cast<double>(y(i));
    n_fail(k) += failures(y, trials, i);
    // Member lists are kept only outside Gibbs mode. std::vector::at throws if k is not below the
    // number of lists.
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  // For example, 3 successes and 7 failures with alpha0 = beta0 = 1 give alpha_n = 4 and beta_n =
  // 8.
  alpha_n = n_succ + alpha0;
  beta_n = n_fail + beta0;
  lbeta_n.set_size(K);
  for (unsigned int k = 0; k < K; ++k) lbeta_n(k) = lbeta(alpha_n(k), beta_n(k));
  // This value is what check later compares against a fresh recomputation.
  log_post = log_posterior(atom_sizes, alpha_n, beta_n);
}

double Binom::log_posterior(const arma::Col<double>& sizes, const arma::Col<double>& a_n,
                            const arma::Col<double>& b_n) const {
  const unsigned int K = n_atoms;
  // Armadillo's size check on this sum stops an alpha of the wrong length.
  const arma::Col<double> a_sizes = alpha + sizes;
  double out = 0.0;
  // lgamma(alpha_k + n_k) is the weights' part of the posterior, and lbeta(a_n, b_n) is each
  // component's marginal likelihood. The -lbeta(alpha0, beta0) of each component is constant while
  // the baseline is fixed, so it is added only below, when the baseline is sampled.
  for (unsigned int k = 0; k < K; ++k) out += std::lgamma(a_sizes(k)) + lbeta(a_n(k), b_n(k));
  if (hyperpar_alpha)
    out += finite_alpha_terms(alpha(0), static_cast<double>(K), static_cast<double>(n_obs), a0, b0);
  if (hyperpar_baseline)
    out += A1 * std::log(alpha0) - static_cast<double>(K) * lbeta(alpha0, beta0) - A2 * alpha0 +
           B1 * std::log(beta0) - B2 * beta0;
  return out;
}

double Binom::hyperpar_lfc(const double& z, unsigned int which) const {
  // The conditional indices are 0 for alpha, 1 for alpha0 and 2 for beta0. update_atoms numbers
  // the baseline from 0 instead.
  switch (which) {
    case 0:
      return finite_alpha_lfc(z, atom_sizes, n_atoms, static_cast<double>(n_obs), a0, b0);
    case 1:
      return binom_alpha0_lfc(z, n_succ, n_fail, n_atoms, beta0, A1, A2);
    case 2:
      return binom_beta0_lfc(z, n_succ, n_fail, n_atoms, alpha0, B1, B2);
    default:
      return 0.0;
  }
}

void Binom::update_atoms(double x, unsigned int which) {
  // Here 0 is alpha0 and 1 is beta0. Any other index leaves every cache as it is.
  if (which == 0) {
    alpha0 = x;
  } else if (which == 1) {
    beta0 = x;
  } else {
    return;
  }
  alpha_n = n_succ + alpha0;
  beta_n = n_fail + beta0;
  for (unsigned int k = 0; k < n_atoms; ++k) lbeta_n(k) = lbeta(alpha_n(k), beta_n(k));
}

void Binom::update_hyperpars() {
  // alpha0 is listed before beta0. binom_beta0_lfc reads the member alpha0, so it sees whatever
  // value alpha0 holds at that point.
  update_hyperpars_in_order(*this, {{&alpha0, true, "alpha0"}, {&beta0, true, "beta0"}});
}

void Binom::save_parameters(Rcpp::List& out) const {
  const unsigned int K = n_atoms;
  const arma::Col<double> shapes = alpha + atom_sizes;
  // The weights come from Dirichlet(alpha + sizes) and each theta_k from Beta(alpha_n, beta_n),
  // the conjugate posteriors given the partition.
  const arma::Col<double> w = rdirichlet(shapes);
  arma::Col<double> theta(K);
  interrupt_poll poll;
  for (unsigned int k = 0; k < K; ++k) {
    theta(k) = Rf_rbeta(alpha_n(k), beta_n(k));
    poll.tick();
  }
  Rcpp::List draw;
  draw.push_back(w, "w");
  draw.push_back(theta, "theta");
  finish_draw(*this, draw, out, {{"alpha0", alpha0}, {"beta0", beta0}});
}

void Binom::check(const arma::Col<unsigned int>& allocation) const {
  const unsigned int K = n_atoms;
  // These tallies are rebuilt from the allocation alone, without reading n_succ or n_fail, so a
  // drift in the running values shows up as a difference.
  arma::Col<double> sizes(K, arma::fill::zeros), a_n(K, arma::fill::zeros), b_n(K, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    sizes(k) += 1.0;
    a_n(k) += static_cast<double>(y(i));
    b_n(k) += failures(y, trials, i);
  }
  // The baseline is added after the loop, matching alpha_n = n_succ + alpha0 in the constructor.
  a_n += alpha0;
  b_n += beta0;
  report_log_post_diff(log_post, log_posterior(sizes, a_n, b_n));
}

// ===========================================================================
// inf_Binom
// ===========================================================================

inf_Binom::inf_Binom(std::vector<std::vector<unsigned int>>& cluster_members,
                     std::unordered_map<unsigned int, unsigned int>& label2atom,
                     std::unordered_map<unsigned int, unsigned int>& atom2label,
                     std::vector<unsigned int>& free_labels, const arma::Col<unsigned int>& y,
                     const arma::Col<unsigned int>& trials, const double& alpha, const double& delta,
                     const double& alpha0, const double& beta0, arma::Col<unsigned int>& allocation,
                     const bool& gibbs, const bool& hyperpar_alpha, const bool& hyperpar_delta,
                     const bool& hyperpar_baseline, const double& a0, const double& b0,
                     const double& lwr_bound, const double& upr_bound, const double& A1, const double& A2,
                     const double& B1, const double& B2, const double& scale, const double& slice_max_iter)
    : y(y), trials(trials), hyperpar_alpha(hyperpar_alpha), hyperpar_delta(hyperpar_delta),
      hyperpar_baseline(hyperpar_baseline), a0(a0), b0(b0), lwr_bound(lwr_bound), upr_bound(upr_bound),
      A1(A1), A2(A2), B1(B1), B2(B2), scale(scale), slice_max_iter(slice_budget(slice_max_iter)),
      n_atoms(0), alpha(alpha), delta(delta), alpha0(alpha0), beta0(beta0), lbeta0(0.0), n_obs(y.n_elem),
      log_post(0.0), current_obs{0, 0}, succ(0.0), fail(0.0) {
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  check_positive_start("alpha0", alpha0);
  check_positive_start("beta0", beta0);
  // Every component holds at least one observation, so there are at most n_obs components, and
  // reserving that many slots avoids reallocation as components are appended.
  for (std::vector<double>* v : {&atom_sizes, &alpha_n, &beta_n, &n_succ, &n_fail, &lbeta_n}) v->reserve(n_obs);
  // The first lambda opens zero tallies for each new component. The second adds observation i to
  // component s. The return value is the number of components.
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes,
      [this]() {
        n_succ.push_back(0.0);
        n_fail.push_back(0.0);
      },
      [this](const unsigned int& i, const unsigned int& s) {
        n_succ[s] += static_cast<double>(this->y(i));
        n_fail[s] += failures(this->y, this->trials, i);
      });
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  for (unsigned int k = 0; k < n_atoms; ++k) {
    alpha_n.push_back(alpha0 + n_succ[k]);
    beta_n.push_back(beta0 + n_fail[k]);
    lbeta_n.push_back(lbeta(alpha_n[k], beta_n[k]));
  }
  log_post = log_posterior(atom_sizes, alpha_n, beta_n);
  lbeta0 = lbeta(alpha0, beta0);
}

double inf_Binom::log_posterior(const std::vector<double>& sizes, const std::vector<double>& a_n,
                                const std::vector<double>& b_n) const {
  // Each component adds its ratio lbeta(a_n, b_n) - lbeta(alpha0, beta0). The baseline normaliser
  // is included whether or not the baseline is sampled.
  double out = inf_partition_terms(sizes, alpha, delta, static_cast<double>(n_obs), hyperpar_alpha,
                                   hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  const double lb0 = lbeta(alpha0, beta0);
  for (std::size_t j = 0; j < sizes.size(); ++j) out += lbeta(a_n[j], b_n[j]) - lb0;
  if (hyperpar_baseline) out += A1 * std::log(alpha0) - A2 * alpha0 + B1 * std::log(beta0) - B2 * beta0;
  return out;
}

void inf_Binom::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  // The merged component is written into the last existing slot m. Slots k1 and k2 are left
  // unchanged. For example, sizes 3 and 5 give 8 in slot m.
  const std::size_t m = atom_sizes.size() - 1;
  atom_sizes[m] = atom_sizes[k1] + atom_sizes[k2];
  n_succ[m] = n_succ[k1] + n_succ[k2];
  n_fail[m] = n_fail[k1] + n_fail[k2];
  alpha_n[m] = alpha0 + n_succ[m];
  beta_n[m] = beta0 + n_fail[m];
  lbeta_n[m] = lbeta(alpha_n[m], beta_n[m]);
}

double inf_Binom::hyperpar_lfc(const double& z, unsigned int which) const {
  // K is the length of the vectors, including any slot at the end.
  const unsigned int K = static_cast<unsigned int>(atom_sizes.size());
  // The indices are 0 for alpha, 1 for delta, 2 for alpha0 and 3 for beta0, while update_atoms
  // uses 0 and 1 for the baseline.
  switch (which) {
    case 0:
      return inf_alpha_lfc(z, atom_sizes, delta, static_cast<double>(n_obs), a0, b0);
    case 1:
      return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
    case 2:
      return binom_alpha0_lfc(z, n_succ, n_fail, K, beta0, A1, A2);
    case 3:
      return binom_beta0_lfc(z, n_succ, n_fail, K, alpha0, B1, B2);
    default:
      return 0.0;
  }
}

void inf_Binom::update_atoms(double x, unsigned int which) {
  const std::size_t K = atom_sizes.size();
  if (which == 0) {
    alpha0 = x;
  } else if (which == 1) {
    beta0 = x;
  }
  if (which <= 1) {
    for (std::size_t k = 0; k < K; ++k) {
      alpha_n[k] = alpha0 + n_succ[k];
      beta_n[k] = beta0 + n_fail[k];
      lbeta_n[k] = lbeta(alpha_n[k], beta_n[k]);
    }
  }
  // lbeta0 is recomputed on every call, including one with an index above 1 that changes nothing
  // else.
  lbeta0 = lbeta(alpha0, beta0);
}

void inf_Binom::update_hyperpars() {
  update_hyperpars_in_order(*this, {{&alpha0, true, "alpha0"}, {&beta0, true, "beta0"}});
}

void inf_Binom::save_parameters(Rcpp::List& out) const {
  const unsigned int K = n_atoms;
  const arma::Col<double> w = rdirichlet(atom_sizes, alpha, delta);
  arma::Col<double> theta(K);
  interrupt_poll poll;
  for (unsigned int k = 0; k < K; ++k) {
    theta(k) = Rf_rbeta(alpha_n[k], beta_n[k]);
    poll.tick();
  }
  Rcpp::List draw;
  draw.push_back(w, "w");
  draw.push_back(theta, "theta");
  finish_draw(*this, draw, out, {{"alpha0", alpha0}, {"beta0", beta0}});
}

void inf_Binom::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> sizes;
  // group[i] is the position of observation i's label in order of first appearance, so labels need
  // not run from 0. sizes holds the count of each group.
  const arma::uword J = group_sizes_by_first_appearance(allocation.head(n_obs), group, sizes);
  std::vector<double> a_n(J, alpha0), b_n(J, beta0);
  for (arma::uword i = 0; i < n_obs; ++i) {
    const unsigned int s = group[i];
    a_n[s] += static_cast<double>(y(i));
    b_n[s] += failures(y, trials, i);
  }
  // The stored log_post is compared with the value recomputed from the allocation alone.
  report_log_post_diff(log_post, log_posterior(sizes, a_n, b_n));
}
