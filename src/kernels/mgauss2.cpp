#include <RcppArmadillo.h>

#include "kernels/mgauss2.h"

#include "kernels/common.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two multivariate Gaussian kernel classes with a diagonal covariance of
// mgauss2.h, MGauss2 (finite) and inf_MGauss2 (Pitman-Yor): the steps they share
// (centred statistics of groups of rows, a component's term, the hyperprior of
// mu0, lambda0, alpha0 and beta0 with alpha0's log full conditional and the
// setting of each, the baseline block of the hyperparameter update, the draws of
// the components' variances and means), and their constructors, log posterior,
// hyperparameter updates, draws, and checks; for inf_MGauss2 the prior predictive
// refreshed with the baseline, the merge of two components and a component's log
// marginal likelihood.

// Steps the finite and the Pitman-Yor class take in the same way. They reach a
// class through its public members and the per-component accessors.

namespace {

// Centred statistics (sizes, ybar, ssd; D x J end to end) of the groups
// group[i] of the data, in two passes so that they match what the one-pass
// updates keep.
void centred_stats(const arma::Mat<double>& data, const std::vector<unsigned int>& group, const arma::uword& J,
                   arma::Col<double>& sizes, arma::Mat<double>& ybar, arma::Mat<double>& ssd) {
  const arma::uword D = data.n_cols;
  sizes.zeros(J);
  ybar.zeros(D, J);
  ssd.zeros(D, J);
  for (std::size_t i = 0; i < group.size(); ++i) {
    sizes(group[i]) += 1.0;
    for (arma::uword d = 0; d < D; ++d) ybar(d, group[i]) += data(i, d);
  }
  for (arma::uword j = 0; j < J; ++j)
    if (sizes(j) > 0.0) ybar.col(j) /= sizes(j);
  for (std::size_t i = 0; i < group.size(); ++i) {
    for (arma::uword d = 0; d < D; ++d) {
      const double e = data(i, d) - ybar(d, group[i]);
      ssd(d, group[i]) += e * e;
    }
  }
}

// Log marginal likelihood of a component of size n with centred statistics
// (ybar, ssd), without -(n D / 2) log(2 pi) and without the part that every
// component shares (`empty_term`), which a finite fit counts K times.
template <class KK>
double marginal_term(const KK& k, const double& n, const double* ybar, const double* ssd) {
  const double a = k.alpha0 + 0.5 * n;
  return -0.5 * k.D * std::log(k.lambda0 + n) + k.D * std::lgamma(a) -
         a * mgauss2_detail::sum_log_rate(ybar, ssd, n, k.mu0.memptr(), k.lambda0, k.beta0, k.D);
}
template <class KK>
double empty_term(const KK& k) {
  return k.D * (0.5 * std::log(k.lambda0) + k.alpha0 * std::log(k.beta0) - std::lgamma(k.alpha0));
}
// log hyperprior of mu0 and of the logarithms of lambda0, alpha0 and beta0.
template <class KK>
double baseline_hyperprior(const KK& k) {
  return mean_hyperprior(k.mu0, k.m0, k.V0) + k.L1 * std::log(k.lambda0) - k.L2 * k.lambda0 +
         k.A1 * std::log(k.alpha0) - k.A2 * k.alpha0 + k.B1 * std::log(k.beta0) - k.B2 * k.beta0;
}

// Log full conditional of alpha0 on z = log(alpha0), its Gamma(A1, A2)
// hyperprior counted once. The rates do not depend on alpha0.
template <class KK>
double alpha0_lfc(const KK& k, const double& z) {
  const double x = std::exp(z);
  const unsigned int K = k.n_atoms;
  double out = static_cast<double>(k.D) * K * (x * std::log(k.beta0) - std::lgamma(x)) + k.A1 * z - k.A2 * x;
  for (unsigned int c = 0; c < K; ++c) {
    const double a = 0.5 * k.atom_sizes[c] + x;
    out += k.D * std::lgamma(a) - a * log_of_product(k.rate_of(c), k.D);
  }
  return out;
}

template <class KK>
void set_baseline(KK& k, const double& x, const unsigned int& which) {
  const unsigned int D = k.D;
  if (which < D) {
    k.mu0[which] = x;
  } else if (which == D) {
    k.lambda0 = x;
  } else if (which == D + 1) {
    k.alpha0 = x;
    k.half_steps.reset(x, 0.5, k.n_obs);
  } else if (which == D + 2) {
    k.beta0 = x;
  } else {
    return;
  }
  const std::size_t J = k.atom_sizes.size();
  interrupt_poll poll;
  for (std::size_t c = 0; c < J; ++c) {
    diag_refresh(k, static_cast<unsigned int>(c));
    poll.tick(D);
  }
}

// The baseline block of update_hyperpars. The component variances and means are
// drawn from their full conditional given the allocation; mu0, lambda0 and beta0
// are then drawn from their conditionals given those draws, and last alpha0 moves
// by a slice step on its collapsed conditional (variances and means integrated
// out). The collapsed step comes last on purpose: a variable drawn given the
// component parameters after alpha0 has moved without them (as beta0 would be)
// would see parameters drawn under the old alpha0, and the block would no longer
// leave the posterior invariant.
//
// Each component parameter is held as its precision tau = 1 / sigma2 and the
// standardised deviation e = (mu - m) sqrt(tau) of its mean, so that a precision
// that underflows to 0 (an empty component under a small alpha0) still gives finite
// sums: mu tau = m tau + e sqrt(tau) and (mu - mu0)^2 tau = ((m - mu0) sqrt(tau) + e)^2.
//
// The other end matters too. Identical observations in one component give it rates
// b_kj near beta0, and the posterior of beta0 then piles up near 0: once beta0
// reaches the smallest normal double, a precision drawn on the scale 1 / b_kj
// overflows. Such a precision is held at the largest double, and the conditional of
// mu0 is then formed with every precision divided by the largest one, so that no
// sum is infinite and no Inf - Inf or Inf / Inf arises. The rates of lambda0 and
// beta0 may still overflow; their draws then sit at the smallest normal double
// (positive_gamma_draw), the limit the conditional points to. Each branch is taken
// only where the plain values are not finite, so every other fit draws exactly the
// same numbers.
template <class KK>
void baseline_block(KK& k) {
  const unsigned int K = k.n_atoms, D = k.D;
  const std::size_t KD = static_cast<std::size_t>(K) * D;
  std::vector<double> tau(KD), root(KD), e(KD), m(KD);
  interrupt_poll poll;
  for (unsigned int c = 0; c < K; ++c) {
    poll.tick(D);
    const double a = k.atom_shape[c];
    const double sk = 1.0 / std::sqrt(k.atom_lambda[c]);
    const double* b = k.rate_of(c);
    const double* mc = k.mean_of(c);
    for (unsigned int j = 0; j < D; ++j) {
      const std::size_t q = static_cast<std::size_t>(c) * D + j;
      tau[q] = std::min(Rf_rgamma(a, 1.0 / b[j]), DBL_MAX);
      root[q] = std::sqrt(tau[q]);
      e[q] = Rf_rnorm(0.0, 1.0) * sk;
      m[q] = mc[j];
    }
  }
  // mu0, coordinate by coordinate, every value drawn before any is applied
  arma::Col<double> new_mu0(D);
  for (unsigned int j = 0; j < D; ++j) {
    double t = 0.0, s = 0.0, top = 0.0;
    for (unsigned int c = 0; c < K; ++c) {
      const std::size_t q = static_cast<std::size_t>(c) * D + j;
      t += tau[q];
      s += m[q] * tau[q] + e[q] * root[q];
      top = std::max(top, tau[q]);
    }
    const double P = k.lambda0 * t + 1.0 / k.V0;
    double mean = (k.lambda0 * s + k.m0[j] / k.V0) / P, sd = 1.0 / std::sqrt(P);
    if (!std::isfinite(mean) || !std::isfinite(P)) {
      // The same conditional with every precision divided by the largest one (top >
      // 0 here: without a positive precision both values are finite).
      double ts = 0.0, ss = 0.0;
      for (unsigned int c = 0; c < K; ++c) {
        const std::size_t q = static_cast<std::size_t>(c) * D + j;
        const double u = tau[q] / top;
        ts += u;
        ss += m[q] * u + e[q] * (root[q] / top);
      }
      const double Ps = k.lambda0 * ts + 1.0 / (k.V0 * top);
      mean = (k.lambda0 * ss + k.m0[j] / (k.V0 * top)) / Ps;
      sd = 1.0 / (std::sqrt(top) * std::sqrt(Ps));
    }
    new_mu0[j] = Rf_rnorm(mean, sd);
  }
  for (unsigned int j = 0; j < D; ++j) k.update_atoms(new_mu0[j], j);
  // lambda0 given the drawn parameters and the new mu0
  double R = k.L2;
  for (unsigned int c = 0; c < K; ++c) {
    for (unsigned int j = 0; j < D; ++j) {
      const std::size_t q = static_cast<std::size_t>(c) * D + j;
      const double z = (m[q] - k.mu0[j]) * root[q] + e[q];
      R += 0.5 * z * z;
    }
  }
  k.update_atoms(positive_gamma_draw(k.L1 + 0.5 * static_cast<double>(KD), 1.0 / R), D);
  // beta0 given the drawn precisions, under the alpha0 they were drawn with
  double T = k.B2;
  for (const double& t : tau) T += t;
  k.update_atoms(positive_gamma_draw(k.B1 + static_cast<double>(KD) * k.alpha0, 1.0 / T), D + 2);
  // alpha0, collapsed
  const unsigned int which = is_inf_kernel<KK> ? 2u : 1u;
  k.update_atoms(slice_sampler(k, k.alpha0, which, true, false, 0.0, 1.0), D + 1);
}

// One draw of every component's variances and means ("sigma2", "mu"), component
// by component, coordinate by coordinate, a Gamma draw then a Normal one. A
// precision that underflows to 0 gives an infinite variance and an unbounded
// mean, not a mean that is not a number; one that overflows (rates at the smallest
// double) gives the smallest normal double as the variance, never 0.
template <class KK>
void draw_components(const KK& k, arma::Mat<double>& s2, arma::Mat<double>& mu) {
  const unsigned int K = k.n_atoms, D = k.D;
  s2.set_size(D, K);
  mu.set_size(D, K);
  interrupt_poll poll;
  for (unsigned int c = 0; c < K; ++c) {
    poll.tick(D);
    const double a = k.atom_shape[c], kappa = k.atom_lambda[c];
    const double* b = k.rate_of(c);
    const double* m = k.mean_of(c);
    for (unsigned int j = 0; j < D; ++j) {
      s2(j, c) = std::max(1.0 / Rf_rgamma(a, 1.0 / b[j]), DBL_MIN);
      mu(j, c) = m[j] + std::sqrt(s2(j, c) / kappa) * Rf_rnorm(0.0, 1.0);
    }
  }
}

template <class KK>
void finish_draw(const KK& k, Rcpp::List& draw, Rcpp::List& out) {
  arma::Mat<double> s2, mu;
  draw_components(k, s2, mu);
  draw.push_back(mu, "mu");
  draw.push_back(s2, "sigma2");
  finish_mgauss_draw(k, draw, out, {{"lambda0", k.lambda0}, {"alpha0", k.alpha0}, {"beta0", k.beta0}});
}

}  // namespace

// ------------------------------------------------------------------ MGauss2

MGauss2::MGauss2(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& data_,
                 const unsigned int& K, const arma::Col<double>& alpha_, const arma::Col<double>& mu0_,
                 const double& lambda0_, const double& alpha0_, const double& beta0_,
                 const arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha_,
                 const bool& hyperpar_baseline_, const double& a0_, const double& b0_, const arma::Col<double>& m0_,
                 const double& V0_, const double& L1_, const double& L2_, const double& A1_, const double& A2_,
                 const double& B1_, const double& B2_, const double& scale_, const double& slice_max_iter_)
    : data(data_),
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
      D(data_.n_cols),
      alpha(alpha_),
      mu0(mu0_),
      lambda0(lambda0_),
      alpha0(alpha0_),
      beta0(beta0_),
      n_obs(data_.n_rows),
      log_post(0.0),
      current_obs(D, arma::fill::zeros) {
  check_dirichlet_length(alpha, K);
  check_finite_start(alpha);
  check_mgauss_lengths(mu0, m0, D, hyperpar_baseline);
  if (allocation.n_elem > n_obs) throw std::out_of_range("Mat::row(): index out of bounds");
  std::vector<unsigned int> group(allocation.n_elem);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    group[i] = allocation(i);
    if (group[i] >= K) throw std::out_of_range("Mat::operator(): index out of bounds");
    if (!gibbs) cluster_members.at(group[i]).push_back(static_cast<unsigned int>(i));
  }
  centred_stats(data, group, K, atom_sizes, atom_data_means, atom_sq_devs);
  atom_means.zeros(D, K);
  atom_rate.zeros(D, K);
  atom_pred_scale.zeros(D, K);
  atom_lambda.zeros(K);
  atom_shape.zeros(K);
  atom_pred_const.zeros(K);
  half_steps.reset(alpha0, 0.5, n_obs);
  for (unsigned int k = 0; k < K; ++k) diag_refresh(*this, k);
  log_post = log_post_from(atom_sizes.memptr(), atom_data_means.memptr(), atom_sq_devs.memptr());
}

double MGauss2::log_post_from(const double* sizes, const double* ybar, const double* ssd) const {
  double lp = 0.0;
  for (unsigned int k = 0; k < n_atoms; ++k)
    lp += std::lgamma(alpha[k] + sizes[k]) + marginal_term(*this, sizes[k], ybar + k * D, ssd + k * D);
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), n_atoms, n_obs, a0, b0);
  if (hyperpar_baseline) lp += n_atoms * empty_term(*this) + baseline_hyperprior(*this);
  return lp;
}

double MGauss2::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  if (which == 1) return alpha0_lfc(*this, z);
  return 0.0;
}

void MGauss2::update_atoms(double x, unsigned int which) { set_baseline(*this, x, which); }

void MGauss2::update_hyperpars() {
  update_hyperpars_in_order(*this, {});
  if (!hyperpar_baseline) return;
  baseline_block(*this);
  log_post = log_post_from(atom_sizes.memptr(), atom_data_means.memptr(), atom_sq_devs.memptr());
}

void MGauss2::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(arma::Col<double>(alpha + atom_sizes)), "w");
  finish_draw(*this, draw, out);
}

void MGauss2::check(const arma::Col<unsigned int>& allocation) const {
  const std::vector<unsigned int> group(allocation.begin(), allocation.end());
  for (const unsigned int g : group)
    if (g >= n_atoms) throw std::out_of_range("Mat::operator(): index out of bounds");
  arma::Col<double> n;
  arma::Mat<double> ybar, ssd;
  centred_stats(data, group, n_atoms, n, ybar, ssd);
  report_log_post_diff(log_post, log_post_from(n.memptr(), ybar.memptr(), ssd.memptr()));
}

// -------------------------------------------------------------- inf_MGauss2

inf_MGauss2::inf_MGauss2(std::vector<std::vector<unsigned int>>& cluster_members,
                         std::unordered_map<unsigned int, unsigned int>& label2atom,
                         std::unordered_map<unsigned int, unsigned int>& atom2label,
                         std::vector<unsigned int>& free_labels, const arma::Mat<double>& data_,
                         const double& alpha_, const double& delta_, const arma::Col<double>& mu0_,
                         const double& lambda0_, const double& alpha0_, const double& beta0_,
                         arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha_,
                         const bool& hyperpar_delta_, const bool& hyperpar_baseline_, const double& a0_,
                         const double& b0_, const double& lwr_bound_, const double& upr_bound_,
                         const arma::Col<double>& m0_, const double& V0_, const double& L1_, const double& L2_,
                         const double& A1_, const double& A2_, const double& B1_, const double& B2_,
                         const double& scale_, const double& slice_max_iter_)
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
      A1(A1_),
      A2(A2_),
      B1(B1_),
      B2(B2_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(0),
      D(data_.n_cols),
      alpha(alpha_),
      delta(delta_),
      mu0(mu0_),
      lambda0(lambda0_),
      alpha0(alpha0_),
      beta0(beta0_),
      prior_pred_const(0.0),
      n_obs(data_.n_rows),
      log_post(0.0),
      prior_rate(D, arma::fill::zeros),
      zero_stats(D, arma::fill::zeros),
      current_obs(D, arma::fill::zeros),
      prior_pred_scale(D, arma::fill::zeros) {
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  check_mgauss_lengths(mu0, m0, D, hyperpar_baseline);
  half_steps.reset(alpha0, 0.5, n_obs);
  refresh_prior();
  for (auto* v : {&atom_sizes, &atom_lambda, &atom_shape, &atom_pred_const}) v->reserve(n_obs);
  for (slot_rows* v : {&atom_data_means, &atom_sq_devs, &atom_means, &atom_rate, &atom_pred_scale})
    v->init(D, mgauss_slot_reserve(n_obs));
  // The allocation must cover the data: its first n_obs labels are read.
  std::vector<double> first_sizes;
  n_atoms = relabel_allocation(cluster_members, label2atom, allocation, n_obs, gibbs, first_sizes, [] {},
                               [](unsigned int, unsigned int) {});
  const std::vector<unsigned int> group(allocation.begin(), allocation.begin() + n_obs);
  arma::Col<double> n;
  arma::Mat<double> ybar, ssd;
  centred_stats(data, group, n_atoms, n, ybar, ssd);
  for (unsigned int k = 0; k < n_atoms; ++k) {
    add_new_atom();
    atom_sizes[k] = n(k);
    std::copy_n(ybar.colptr(k), D, atom_data_means[k]);
    std::copy_n(ssd.colptr(k), D, atom_sq_devs[k]);
    diag_refresh(*this, k);
  }
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  log_post = log_post_from(atom_sizes, atom_data_means.data(), atom_sq_devs.data());
}

void inf_MGauss2::refresh_prior() {
  prior_rate.fill(beta0);
  arma::Col<double> m(D), b(D);
  prior_pred_const = D * half_steps(0.0) + mgauss2_detail::posterior(zero_stats.memptr(), zero_stats.memptr(), 0.0,
                                                                     mu0.memptr(), lambda0, beta0, D, m.memptr(),
                                                                     b.memptr(), prior_pred_scale.memptr());
}

double inf_MGauss2::log_post_from(const std::vector<double>& sizes, const double* ybar, const double* ssd) const {
  double lp = inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
                                  upr_bound);
  const double empty = empty_term(*this);
  for (std::size_t k = 0; k < sizes.size(); ++k) lp += marginal_term(*this, sizes[k], ybar + k * D, ssd + k * D) + empty;
  if (hyperpar_baseline) lp += baseline_hyperprior(*this);
  return lp;
}

void inf_MGauss2::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  const std::size_t l = atom_sizes.size() - 1;
  const double n1 = atom_sizes[k1], n2 = atom_sizes[k2], n = n1 + n2;
  const double* y1 = atom_data_means[k1];
  const double* y2 = atom_data_means[k2];
  const double* q1 = atom_sq_devs[k1];
  const double* q2 = atom_sq_devs[k2];
  double* y = atom_data_means[l];
  double* q = atom_sq_devs[l];
  for (unsigned int j = 0; j < D; ++j) {
    if (n == 0.0) {
      y[j] = 0.0;
      q[j] = 0.0;
    } else {
      const double e = y2[j] - y1[j];
      y[j] = y1[j] + e * (n2 / n);
      q[j] = q1[j] + q2[j] + e * e * (n1 * n2 / n);
    }
  }
  atom_sizes[l] = n;
  diag_refresh(*this, static_cast<unsigned int>(l));
}

double inf_MGauss2::log_marginal(const unsigned int& k) const {
  return marginal_term(*this, atom_sizes[k], atom_data_means[k], atom_sq_devs[k]) + empty_term(*this);
}

double inf_MGauss2::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  if (which == 2) return alpha0_lfc(*this, z);
  return 0.0;
}

void inf_MGauss2::update_atoms(double x, unsigned int which) {
  set_baseline(*this, x, which);
  refresh_prior();
}

void inf_MGauss2::update_hyperpars() {
  update_hyperpars_in_order(*this, {});
  if (!hyperpar_baseline) return;
  baseline_block(*this);
  log_post = log_post_from(atom_sizes, atom_data_means.data(), atom_sq_devs.data());
}

void inf_MGauss2::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  finish_draw(*this, draw, out);
}

void inf_MGauss2::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  const arma::uword J = group_by_first_appearance(allocation, group);
  arma::Col<double> n;
  arma::Mat<double> ybar, ssd;
  centred_stats(data, group, J, n, ybar, ssd);
  const std::vector<double> sizes(n.begin(), n.end());
  report_log_post_diff(log_post, log_post_from(sizes, ybar.memptr(), ssd.memptr()));
}
