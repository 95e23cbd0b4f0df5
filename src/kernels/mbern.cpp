/*
 * Scores and updates clusterings of binary rows under a Beta-Bernoulli model with the theta's
 * integrated out. MBern has a fixed number K of components, and inf_MBern has a list of slots that
 * grows and shrinks. Constructors tally each component's size and count of ones from the
 * allocation, fill the log caches through refresh, and only then compute log_post, which check
 * later recomputes from scratch and compares. Hyperparameter moves use hyperpar_lfc, which scores
 * a value given as z = its logarithm, and update_atoms, which stores a new value and rebuilds
 * every cache containing alpha0 or beta0. save_parameters turns the counts into one draw of
 * weights and theta.
 */
#include <RcppArmadillo.h>

#include <cmath>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "kernels/mbern.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two multivariate Bernoulli kernel classes of mbern.h, MBern (finite) and
// inf_MBern (Pitman-Yor): the baseline log full conditionals of alpha0 and beta0
// they share, and their constructors, log posterior, hyperparameter updates,
// draws of the weights and success probabilities, and checks; for inf_MBern the
// caches of the baseline and of an empty slot, a slot's log marginal likelihood
// and the merge of two components.

namespace {

// Baseline log full conditionals shared by both classes. `ones(k)` gives the
// count vector (or column) of component k, `sizes[k]` its size. An empty
// component's terms cancel exactly (its posterior is the prior) and are left
// out.
template <class Sizes, class Ones>
double mbern_alpha0_lfc(const double& z, const Sizes& sizes, Ones ones, const unsigned int& K,
                        const unsigned int& D, const double& beta0, const double& A1, const double& A2) {
  const double x = std::exp(z);
  const double Dd = static_cast<double>(D);
  // This is -D log B(x, beta0) per component, without the lgamma(beta0) part, which is constant in
  // x; the lgamma(beta0 + n - c) terms are constant in x too and never appear.
  const double prior = Dd * (std::lgamma(beta0 + x) - std::lgamma(x));
  // A Gamma(A1, A2) log density in x plus the log-Jacobian z of the change to the log scale.
  double out = A1 * z - A2 * x;
  for (unsigned int k = 0; k < K; ++k) {
    // The negated test also skips a NaN size. Example: with sizes {3, 0}, only k = 0 adds terms,
    // because for k = 1 the prior and -D lgamma(beta0 + x) would cancel.
    if (!(sizes[k] > 0.0)) continue;
    out += prior - Dd * std::lgamma(beta0 + x + sizes[k]);
    const double* c = ones(k);
    for (unsigned int j = 0; j < D; ++j) out += std::lgamma(c[j] + x);
  }
  return out;
}

// This mirrors the alpha0 conditional with the roles swapped: failures n - c_j replace the counts
// of ones, and the lgamma(alpha0 + c) terms, constant in beta0, are dropped.
template <class Sizes, class Ones>
double mbern_beta0_lfc(const double& z, const Sizes& sizes, Ones ones, const unsigned int& K,
                       const unsigned int& D, const double& alpha0, const double& B1, const double& B2) {
  const double x = std::exp(z);
  const double Dd = static_cast<double>(D);
  const double prior = Dd * (std::lgamma(alpha0 + x) - std::lgamma(x));
  double out = B1 * z - B2 * x;
  for (unsigned int k = 0; k < K; ++k) {
    const double n = sizes[k];
    if (!(n > 0.0)) continue;
    out += prior - Dd * std::lgamma(alpha0 + x + n);
    const double* c = ones(k);
    for (unsigned int j = 0; j < D; ++j) out += std::lgamma((n - c[j]) + x);
  }
  return out;
}

}  // namespace

// ===========================================================================
// MBern
// ===========================================================================

MBern::MBern(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<unsigned int>& y,
             const unsigned int& K, const arma::Col<double>& alpha, const double& alpha0, const double& beta0,
             const arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha,
             const bool& hyperpar_baseline, const double& a0, const double& b0, const double& A1,
             const double& A2, const double& B1, const double& B2, const double& scale,
             const double& slice_max_iter)
    : y(y), hyperpar_alpha(hyperpar_alpha), hyperpar_baseline(hyperpar_baseline), a0(a0), b0(b0), A1(A1),
      A2(A2), B1(B1), B2(B2), scale(scale), slice_max_iter(slice_budget(slice_max_iter)), n_atoms(K),
      D(y.n_cols), alpha(alpha), alpha0(alpha0), beta0(beta0), n_obs(y.n_rows), log_post(0.0) {
  check_finite_start(alpha);
  // A non-positive Beta parameter would make every score NaN.
  check_positive_start("alpha0", alpha0);
  check_positive_start("beta0", beta0);
  current_obs.zeros(D);
  atom_sizes.zeros(K);
  n_ones.zeros(D, K);
  // atom_sizes(k) checks k, so each allocation entry must lie in 0..K-1, and members are collected
  // only when gibbs is false.
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    atom_sizes(k) += 1.0;
    for (unsigned int j = 0; j < D; ++j)
      if (y(i, j) == 1u) n_ones(j, k) += 1.0;
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  // The caches must be sized before refresh writes into them, and every column must be refreshed
  // before the first log_pred.
  log_succ.set_size(D, K);
  log_fail.set_size(D, K);
  log_tot.set_size(K);
  for (unsigned int k = 0; k < K; ++k) refresh(k);
  log_post = log_posterior(atom_sizes, n_ones);
}

// Unlike the conditionals, every component contributes here, empty ones included. The Beta
// normalisers are added as -K D log B(alpha0, beta0) only when the baseline is sampled, since they
// are constant otherwise.
double MBern::log_posterior(const arma::Col<double>& sizes, const arma::Mat<double>& ones) const {
  const unsigned int K = n_atoms;
  const double Dd = static_cast<double>(D);
  double out = 0.0;
  for (unsigned int k = 0; k < K; ++k) {
    const double n = sizes(k);
    out += std::lgamma(alpha(k) + n) - Dd * std::lgamma(alpha0 + beta0 + n);
    for (unsigned int j = 0; j < D; ++j)
      out += std::lgamma(beta0 + (n - ones(j, k))) + std::lgamma(alpha0 + ones(j, k));
  }
  if (hyperpar_alpha)
    out += finite_alpha_terms(alpha(0), static_cast<double>(K), static_cast<double>(n_obs), a0, b0);
  if (hyperpar_baseline)
    out += -static_cast<double>(K) * Dd * lbeta(alpha0, beta0) + A1 * std::log(alpha0) - A2 * alpha0 +
           B1 * std::log(beta0) - B2 * beta0;
  return out;
}

// 0 selects the Dirichlet parameter, 1 alpha0 and 2 beta0, and any other value scores 0. The
// lambda hands the conditionals column k of n_ones.
double MBern::hyperpar_lfc(const double& z, unsigned int which) const {
  auto ones = [this](const unsigned int& k) { return n_ones.colptr(k); };
  switch (which) {
    case 0:
      return finite_alpha_lfc(z, atom_sizes, n_atoms, static_cast<double>(n_obs), a0, b0);
    case 1:
      return mbern_alpha0_lfc(z, atom_sizes, ones, n_atoms, D, beta0, A1, A2);
    case 2:
      return mbern_beta0_lfc(z, atom_sizes, ones, n_atoms, D, alpha0, B1, B2);
    default:
      return 0.0;
  }
}

// 0 sets alpha0 and 1 sets beta0, and any other value returns before the caches are touched. All K
// columns are refreshed because every cached logarithm contains alpha0 or beta0.
void MBern::update_atoms(double x, unsigned int which) {
  if (which == 0)
    alpha0 = x;
  else if (which == 1)
    beta0 = x;
  else
    return;
  for (unsigned int k = 0; k < n_atoms; ++k) refresh(k);
}

void MBern::update_hyperpars() {
  update_hyperpars_in_order(*this, {{&alpha0, true, "alpha0"}, {&beta0, true, "beta0"}});
}

void MBern::save_parameters(Rcpp::List& out) const {
  const unsigned int K = n_atoms;
  // only the first K Dirichlet parameters are in use
  const arma::Col<double> shapes = alpha.head(K) + atom_sizes;
  const arma::Col<double> w = rdirichlet(shapes);
  arma::Mat<double> theta(D, K);
  interrupt_poll poll;
  for (unsigned int k = 0; k < K; ++k) {
    const double n = atom_sizes(k);
    for (unsigned int d = 0; d < D; ++d) {
      const double c = n_ones(d, k);
      // This is the conjugate Beta posterior given the counts. Example: n = 5, c = 2, alpha0 =
      // beta0 = 1 gives Beta(3, 4).
      theta(d, k) = Rf_rbeta(alpha0 + c, beta0 + (n - c));
    }
    // The poll is told of D draws per component.
    poll.tick(D);
  }
  Rcpp::List draw;
  draw.push_back(w, "w");
  draw.push_back(theta, "theta");
  finish_draw(*this, draw, out, {{"alpha0", alpha0}, {"beta0", beta0}});
}

// Sizes and counts are rebuilt from the allocation alone, as the constructor does, so
// report_log_post_diff sees any drift left by the incremental updates.
void MBern::check(const arma::Col<unsigned int>& allocation) const {
  const unsigned int K = n_atoms;
  arma::Col<double> sizes(K, arma::fill::zeros);
  arma::Mat<double> ones(D, K, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    sizes(k) += 1.0;
    for (unsigned int j = 0; j < D; ++j)
      if (y(i, j) == 1u) ones(j, k) += 1.0;
  }
  report_log_post_diff(log_post, log_posterior(sizes, ones));
}

// ===========================================================================
// inf_MBern
// ===========================================================================

inf_MBern::inf_MBern(std::vector<std::vector<unsigned int>>& cluster_members,
                     std::unordered_map<unsigned int, unsigned int>& label2atom,
                     std::unordered_map<unsigned int, unsigned int>& atom2label,
                     std::vector<unsigned int>& free_labels, const arma::Mat<unsigned int>& y,
                     const double& alpha, const double& delta, const double& alpha0, const double& beta0,
                     arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha,
                     const bool& hyperpar_delta, const bool& hyperpar_baseline, const double& a0,
                     const double& b0, const double& lwr_bound, const double& upr_bound, const double& A1,
                     const double& A2, const double& B1, const double& B2, const double& scale,
                     const double& slice_max_iter)
    : y(y), hyperpar_alpha(hyperpar_alpha), hyperpar_delta(hyperpar_delta),
      hyperpar_baseline(hyperpar_baseline), a0(a0), b0(b0), lwr_bound(lwr_bound), upr_bound(upr_bound),
      A1(A1), A2(A2), B1(B1), B2(B2), scale(scale), slice_max_iter(slice_budget(slice_max_iter)),
      n_atoms(0), D(y.n_cols), alpha(alpha), delta(delta), alpha0(alpha0), beta0(beta0), pred0_const(0.0),
      log_alpha0(0.0), log_beta0(0.0), log_ab0(0.0), n_obs(y.n_rows), log_post(0.0) {
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  check_positive_start("alpha0", alpha0);
  check_positive_start("beta0", beta0);
  current_obs.zeros(D);
  empty_counts.zeros(D);
  // Reserving n_obs entries lets up to n_obs slots be pushed without reallocation.
  atom_sizes.reserve(n_obs);
  log_tot.reserve(n_obs);
  n_ones.reserve(n_obs);
  log_succ.reserve(n_obs);
  log_fail.reserve(n_obs);
  // The first callback appends a zero count vector, and the second adds row i's ones to slot s's
  // counts. The return value becomes n_atoms.
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes,
      [this]() { n_ones.push_back(empty_counts); },
      [this](const unsigned int& i, const unsigned int& s) {
        arma::Col<double>& c = n_ones[s];
        for (unsigned int j = 0; j < D; ++j)
          if (this->y.at(i, j) == 1u) c[j] += 1.0;
      });
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  // The cache vectors copy empty_counts only to get length D, and refresh then overwrites them.
  for (unsigned int k = 0; k < n_atoms; ++k) {
    log_succ.push_back(empty_counts);
    log_fail.push_back(empty_counts);
    log_tot.push_back(0.0);
    refresh(k);
  }
  // refresh reads alpha0 and beta0 directly, so the slot caches are valid before refresh_baseline
  // runs, but the empty-slot caches it builds are needed before the first append_slot.
  log_post = log_posterior(atom_sizes, n_ones);
  refresh_baseline();
}

void inf_MBern::refresh_baseline() {
  // log_ab0 becomes log_tot of a newly appended slot. pred0_const equals -D * log_ab0, since
  // adding 0.0 to a positive sum leaves it unchanged, and log_alpha0 and log_beta0 equal the empty
  // caches' entries, so log_pred_prior matches log_pred of an empty slot.
  log_ab0 = std::log(alpha0 + beta0 + 0.0);
  pred0_const = -static_cast<double>(D) * std::log(alpha0 + beta0);
  log_alpha0 = std::log(alpha0);
  log_beta0 = std::log(beta0);
  // an empty slot's caches, as `refresh` would compute them for n = 0, c = 0
  empty_log_succ.set_size(D);
  empty_log_fail.set_size(D);
  empty_log_succ.fill(std::log(0.0 + alpha0));
  empty_log_fail.fill(std::log(beta0 + 0.0 - 0.0));
}

// Log marginal likelihood of a slot of size n with counts c. Each coordinate's
// prior normaliser is subtracted next to the term it cancels, so an empty slot
// gives exactly 0.
static double mbern_log_marginal(const double& n, const double* c, const unsigned int& D,
                                 const double& alpha0, const double& beta0) {
  const double Dd = static_cast<double>(D);
  const double lg_a = std::lgamma(alpha0), lg_b = std::lgamma(beta0);
  // Example: D = 1, alpha0 = beta0 = 1, n = 1, c = 1 gives lgamma(2) - lgamma(3) + (lgamma(2) -
  // lgamma(1)) + 0 = -log 2, which is the probability 1/2 of one success.
  double out = Dd * std::lgamma(alpha0 + beta0) - Dd * std::lgamma(alpha0 + beta0 + n);
  for (unsigned int j = 0; j < D; ++j)
    out += (std::lgamma(alpha0 + c[j]) - lg_a) + (std::lgamma(beta0 + (n - c[j])) - lg_b);
  return out;
}

// The marginals already contain the Beta normalisers, so no separate lbeta term is added, and an
// empty slot contributes 0.
double inf_MBern::log_posterior(const std::vector<double>& sizes,
                                const std::vector<arma::Col<double>>& ones) const {
  double out = inf_partition_terms(sizes, alpha, delta, static_cast<double>(n_obs), hyperpar_alpha,
                                   hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  for (std::size_t k = 0; k < sizes.size(); ++k)
    out += mbern_log_marginal(sizes[k], ones[k].memptr(), D, alpha0, beta0);
  if (hyperpar_baseline) out += A1 * std::log(alpha0) - A2 * alpha0 + B1 * std::log(beta0) - B2 * beta0;
  return out;
}

// The combined size and counts are written into the last slot, overwriting whatever it held, while
// k1 and k2 stay unchanged, and only the last slot's caches are refreshed. Example: sizes 2 and 3
// with counts (1, 0) and (2, 3) give size 5 and counts (3, 3).
void inf_MBern::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  const std::size_t m = atom_sizes.size() - 1;
  atom_sizes[m] = atom_sizes[k1] + atom_sizes[k2];
  double* c = n_ones[m].memptr();
  const double* c1 = n_ones[k1].memptr();
  const double* c2 = n_ones[k2].memptr();
  for (unsigned int j = 0; j < D; ++j) c[j] = c1[j] + c2[j];
  refresh(static_cast<unsigned int>(m));
}

double inf_MBern::log_marginal(const unsigned int& k) const {
  return mbern_log_marginal(atom_sizes[k], n_ones[k].memptr(), D, alpha0, beta0);
}

double inf_MBern::hyperpar_lfc(const double& z, unsigned int which) const {
  // K is the current number of slots, the length of atom_sizes; empty slots are skipped inside the
  // baseline conditionals.
  const unsigned int K = static_cast<unsigned int>(atom_sizes.size());
  auto ones = [this](const unsigned int& k) { return n_ones[k].memptr(); };
  // 0 and 1 score alpha and delta, 2 and 3 score alpha0 and beta0, and other values give 0.
  switch (which) {
    case 0:
      return inf_alpha_lfc(z, atom_sizes, delta, static_cast<double>(n_obs), a0, b0);
    case 1:
      return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
    case 2:
      return mbern_alpha0_lfc(z, atom_sizes, ones, K, D, beta0, A1, A2);
    case 3:
      return mbern_beta0_lfc(z, atom_sizes, ones, K, D, alpha0, B1, B2);
    default:
      return 0.0;
  }
}

// refresh_baseline runs for every value of which, but the slot refresh runs only for 0 and 1.
// Pooled vectors beyond the live slots are left stale, because append_slot overwrites them from
// the empty caches.
void inf_MBern::update_atoms(double x, unsigned int which) {
  if (which == 0) alpha0 = x;
  if (which == 1) beta0 = x;
  refresh_baseline();
  if (which <= 1)
    for (unsigned int k = 0; k < atom_sizes.size(); ++k) refresh(k);
}

void inf_MBern::update_hyperpars() {
  update_hyperpars_in_order(*this, {{&alpha0, true, "alpha0"}, {&beta0, true, "beta0"}});
}

void inf_MBern::save_parameters(Rcpp::List& out) const {
  const unsigned int K = n_atoms;
  const arma::Col<double> w = rdirichlet(atom_sizes, alpha, delta);
  arma::Mat<double> theta(D, K);
  interrupt_poll poll;
  for (unsigned int k = 0; k < K; ++k) {
    const double n = atom_sizes[k];
    const double* c = n_ones[k].memptr();
    // This is the same conjugate Beta draw as in MBern, read from each slot's count vector.
    for (unsigned int d = 0; d < D; ++d) theta(d, k) = Rf_rbeta(alpha0 + c[d], beta0 + (n - c[d]));
    poll.tick(D);
  }
  Rcpp::List draw;
  draw.push_back(w, "w");
  draw.push_back(theta, "theta");
  finish_draw(*this, draw, out, {{"alpha0", alpha0}, {"beta0", beta0}});
}

void inf_MBern::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> sizes;
  // Only the first n_obs allocation entries are grouped, numbered by first appearance. The
  // marginal terms are summed over groups, so their order does not change that sum.
  const arma::uword J = group_sizes_by_first_appearance(allocation.head(n_obs), group, sizes);
  // Each group starts with a zero vector of length D, a copy of empty_counts.
  std::vector<arma::Col<double>> ones(J, empty_counts);
  for (arma::uword i = 0; i < n_obs; ++i) {
    const unsigned int s = group[i];
    for (unsigned int j = 0; j < D; ++j)
      if (y(i, j) == 1u) ones[s][j] += 1.0;
  }
  report_log_post_diff(log_post, log_posterior(sizes, ones));
}
