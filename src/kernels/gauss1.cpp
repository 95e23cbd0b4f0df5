#include <RcppArmadillo.h>

#include "kernels/gauss1.h"

#include "kernels/common.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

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
      current_obs(0.0) {
  check_finite_start(alpha);
  arma::Col<double> sums(K, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    atom_sizes(k) += 1.0;
    sums(k) += y(i);
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  post_means = (sums + lambda0 * mu0) / (atom_sizes + lambda0);
  pred_vars = (1.0 / (atom_sizes + lambda0) + 1.0) * sigma2;
  half_log_vars.set_size(K);
  for (unsigned int k = 0; k < K; ++k) half_log_vars(k) = -0.5 * std::log(pred_vars(k));
  log_post = log_post_from(atom_sizes, post_means);
}

double Gauss1::log_post_from(const arma::Col<double>& sizes, const arma::Col<double>& means) const {
  const arma::Col<double> dir = alpha + sizes;  // size error when alpha is not K long
  const double K = n_atoms;
  double lp = 0.0;
  for (unsigned int k = 0; k < n_atoms; ++k) {
    const double t = sizes(k) + lambda0;
    lp += std::lgamma(dir(k)) - 0.5 * std::log(t) + 0.5 * means(k) * means(k) * t / sigma2;
  }
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), K, n_obs, a0, b0);
  if (hyperpar_baseline)
    lp += (K / 2.0 + L1) * std::log(lambda0) - L2 * lambda0 - (0.5 / sigma2) * K * lambda0 * mu0 * mu0 -
          0.5 * mu0 * mu0 / V0 + mu0 * m0 / V0;
  return lp;
}

// Baseline full conditionals shared by both classes. S_k is the component's
// sum of observations, recovered from its posterior mean.
template <class Sizes, class Means>
static double gauss1_baseline_lfc(const double& z, unsigned int which, const Sizes& sizes, const Means& means,
                                  const unsigned int& K, const double& sigma2, const double& mu0,
                                  const double& lambda0, const double& m0, const double& V0, const double& L1,
                                  const double& L2) {
  const double Kd = K;
  if (which == 0) {
    double out = -Kd * lambda0 * z * z / (2.0 * sigma2) + m0 * z / V0 - z * z / (2.0 * V0);
    for (unsigned int k = 0; k < K; ++k) {
      const double n = sizes[k];
      const double S = means[k] * (n + lambda0) - mu0 * lambda0;
      out += (2.0 * S + lambda0 * z) * lambda0 * z / (2.0 * sigma2 * (n + lambda0));
    }
    return out;
  }
  if (which == 1) {
    const double l = std::exp(z);
    double out = (L1 + Kd / 2.0) * z - (Kd * mu0 * mu0 / (2.0 * sigma2) + L2) * l;
    for (unsigned int k = 0; k < K; ++k) {
      const double n = sizes[k];
      const double S = means[k] * (n + lambda0) - mu0 * lambda0;
      const double u = S + l * mu0;
      out -= 0.5 * std::log(n + l) - u * u / (2.0 * sigma2 * (n + l));
    }
    return out;
  }
  return 0.0;
}

double Gauss1::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  if (which == 1 || which == 2)
    return gauss1_baseline_lfc(z, which - 1, atom_sizes, post_means, n_atoms, sigma2, mu0, lambda0, m0, V0, L1, L2);
  return 0.0;
}

void Gauss1::update_atoms(double x, unsigned int which) {
  if (which == 0) {
    for (unsigned int k = 0; k < n_atoms; ++k) post_means(k) += (x - mu0) * lambda0 / (lambda0 + atom_sizes(k));
    mu0 = x;
  } else if (which == 1) {
    for (unsigned int k = 0; k < n_atoms; ++k) {
      const double n = atom_sizes(k);
      post_means(k) = ((lambda0 + n) * post_means(k) + (x - lambda0) * mu0) / (n + x);
      pred_vars(k) = (1.0 / (n + x) + 1.0) * sigma2;
      half_log_vars(k) = -0.5 * std::log(pred_vars(k));
    }
    lambda0 = x;
  }
}

void Gauss1::update_hyperpars() { update_hyperpars_in_order(*this, {{&mu0, false}, {&lambda0, true}}); }

void Gauss1::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(arma::Col<double>(alpha + atom_sizes)), "w");
  arma::Col<double> mu(n_atoms);
  for (unsigned int k = 0; k < n_atoms; ++k) mu(k) = Rf_rnorm(post_means(k), std::sqrt(pred_vars(k) - sigma2));
  draw.push_back(mu, "mu");
  finish_draw(*this, draw, out, {{"mu0", mu0}, {"lambda0", lambda0}});
}

void Gauss1::check(const arma::Col<unsigned int>& allocation) const {
  arma::Col<double> sizes(n_atoms, arma::fill::zeros), sums(n_atoms, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    sizes(allocation(i)) += 1.0;
    sums(allocation(i)) += y(i);
  }
  const arma::Col<double> means = (sums + lambda0 * mu0) / (sizes + lambda0);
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
      half_log_prior_var(0.0) {
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  refresh_prior();
  atom_sizes.reserve(n_obs);
  post_means.reserve(n_obs);
  pred_vars.reserve(n_obs);
  half_log_vars.reserve(n_obs);
  std::vector<double> sums;
  sums.reserve(n_obs);
  // The allocation must cover the data: its first n_obs labels are read.
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes, [&] { sums.push_back(0.0); },
      [&](unsigned int i, unsigned int s) { sums[s] += y(i); });
  for (unsigned int j = 0; j < n_atoms; ++j) {
    const double n = atom_sizes[j];
    post_means.push_back((mu0 * lambda0 + sums[j]) / (n + lambda0));
    pred_vars.push_back((1.0 / (lambda0 + n) + 1.0) * sigma2);
    half_log_vars.push_back(-0.5 * std::log(pred_vars[j]));
  }
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  log_post = log_post_from(atom_sizes, post_means);
}

static inline double gauss1_marginal(const double& n, const double& m, const double& sigma2, const double& mu0,
                                     const double& lambda0) {
  return 0.5 * m * m * (n + lambda0) / sigma2 - 0.5 * std::log(n + lambda0) + 0.5 * std::log(lambda0) -
         0.5 * mu0 * mu0 * lambda0 / sigma2;
}

double inf_Gauss1::log_post_from(const std::vector<double>& sizes, const std::vector<double>& means) const {
  double lp = inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
                                  upr_bound);
  for (std::size_t j = 0; j < sizes.size(); ++j) lp += gauss1_marginal(sizes[j], means[j], sigma2, mu0, lambda0);
  if (hyperpar_baseline)
    lp += L1 * std::log(lambda0) - lambda0 * L2 - 0.5 * mu0 * mu0 / V0 + mu0 * m0 / V0;
  return lp;
}

void inf_Gauss1::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  const std::size_t l = atom_sizes.size() - 1;
  const double n1 = atom_sizes[k1], n2 = atom_sizes[k2];
  atom_sizes[l] = n1 + n2;
  post_means[l] =
      ((n1 + lambda0) * post_means[k1] + (n2 + lambda0) * post_means[k2] - mu0 * lambda0) / (n1 + n2 + lambda0);
  pred_vars[l] = (1.0 / (lambda0 + atom_sizes[l]) + 1.0) * sigma2;
  half_log_vars[l] = -0.5 * std::log(pred_vars[l]);
}

double inf_Gauss1::log_marginal(const unsigned int& k) const {
  return gauss1_marginal(atom_sizes[k], post_means[k], sigma2, mu0, lambda0);
}

double inf_Gauss1::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  if (which == 2 || which == 3)
    return gauss1_baseline_lfc(z, which - 2, atom_sizes, post_means, n_atoms, sigma2, mu0, lambda0, m0, V0, L1, L2);
  return 0.0;
}

void inf_Gauss1::update_atoms(double x, unsigned int which) {
  if (which == 0) {
    for (unsigned int k = 0; k < n_atoms; ++k) post_means[k] += (x - mu0) * lambda0 / (lambda0 + atom_sizes[k]);
    mu0 = x;
  } else if (which == 1) {
    for (unsigned int k = 0; k < n_atoms; ++k) {
      const double n = atom_sizes[k];
      post_means[k] = ((lambda0 + n) * post_means[k] + (x - lambda0) * mu0) / (n + x);
      pred_vars[k] = (1.0 / (n + x) + 1.0) * sigma2;
      half_log_vars[k] = -0.5 * std::log(pred_vars[k]);
    }
    lambda0 = x;
    refresh_prior();
  }
}

void inf_Gauss1::update_hyperpars() { update_hyperpars_in_order(*this, {{&mu0, false}, {&lambda0, true}}); }

void inf_Gauss1::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  arma::Col<double> mu(n_atoms);
  for (unsigned int k = 0; k < n_atoms; ++k) mu(k) = Rf_rnorm(post_means[k], std::sqrt(pred_vars[k] - sigma2));
  draw.push_back(mu, "mu");
  finish_draw(*this, draw, out, {{"mu0", mu0}, {"lambda0", lambda0}});
}

void inf_Gauss1::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> sizes;
  const arma::uword J = group_sizes_by_first_appearance(allocation, group, sizes);
  std::vector<double> sums(J, 0.0), means(J, 0.0);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) sums[group[i]] += y(i);
  for (arma::uword j = 0; j < J; ++j) means[j] = (sums[j] + lambda0 * mu0) / (sizes[j] + lambda0);
  report_log_post_diff(log_post, log_post_from(sizes, means));
}
