#include <RcppArmadillo.h>

#include "kernels/gauss2.h"

#include "kernels/common.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// Baseline full conditionals shared by both classes (`which` counted from 0 =
// mu0, plain scale; 1 = lambda0, 2 = alpha0, 3 = beta0, log scale).
template <class V>
static double gauss2_baseline_lfc(const double& z, unsigned int which, const unsigned int& K, const V& sizes,
                                  const V& sy, const V& sy2, const V& lam, const V& an, const V& bn,
                                  const double& mu0, const double& lambda0, const double& alpha0,
                                  const double& beta0, const double& m0, const double& V0, const double& L1,
                                  const double& L2, const double& A1, const double& A2, const double& B1,
                                  const double& B2) {
  const double Kd = K;
  switch (which) {
    case 0: {
      double out = -0.5 * (z - m0) * (z - m0) / V0;
      for (unsigned int k = 0; k < K; ++k) {
        const double u = lambda0 * z + sy[k];
        out -= an[k] * std::log((z * z * lambda0 + sy2[k] - u * u / lam[k]) / 2.0 + beta0);
      }
      return out;
    }
    case 1: {
      const double t = std::exp(z);
      double out = (0.5 * Kd + L1) * z - L2 * t;
      for (unsigned int k = 0; k < K; ++k) {
        const double u = mu0 * t + sy[k];
        out -= an[k] * std::log((mu0 * mu0 * t + sy2[k] - u * u / (sizes[k] + t)) / 2.0 + beta0) +
               0.5 * std::log(sizes[k] + t);
      }
      return out;
    }
    case 2: {
      const double t = std::exp(z);
      double out = A1 * z - A2 * t + Kd * (std::log(beta0) * t - std::lgamma(t));
      for (unsigned int k = 0; k < K; ++k)
        out += std::lgamma(0.5 * sizes[k] + t) - (0.5 * sizes[k] + t) * std::log(bn[k]);
      return out;
    }
    case 3: {
      const double t = std::exp(z);
      double out = B1 * z - B2 * t + Kd * alpha0 * std::log(t);
      for (unsigned int k = 0; k < K; ++k) out -= an[k] * std::log(bn[k] - beta0 + t);
      return out;
    }
    default:
      return 0.0;
  }
}

// Refresh of every component after baseline hyperparameter `which` becomes x.
template <class V>
static void gauss2_update_atoms(double x, unsigned int which, const unsigned int& K, const V& sizes, const V& sy2,
                                V& mu, V& lam, V& an, V& bn, double& mu0, double& lambda0, double& alpha0,
                                double& beta0) {
  switch (which) {
    case 0:
      for (unsigned int k = 0; k < K; ++k) {
        mu[k] += (x - mu0) * lambda0 / lam[k];
        bn[k] = (x * x * lambda0 + sy2[k] - mu[k] * mu[k] * lam[k]) / 2.0 + beta0;
      }
      mu0 = x;
      break;
    case 1:
      for (unsigned int k = 0; k < K; ++k) {
        lam[k] += x - lambda0;
        mu[k] = ((sizes[k] + lambda0) * mu[k] + (x - lambda0) * mu0) / lam[k];
        bn[k] = (mu0 * mu0 * x + sy2[k] - mu[k] * mu[k] * lam[k]) / 2.0 + beta0;
      }
      lambda0 = x;
      break;
    case 2:
      // from the sizes rather than by a shift, so alpha_n stays exactly 0.5 n + alpha0
      for (unsigned int k = 0; k < K; ++k) an[k] = 0.5 * sizes[k] + x;
      alpha0 = x;
      break;
    case 3:
      for (unsigned int k = 0; k < K; ++k) bn[k] += x - beta0;
      beta0 = x;
      break;
    default:
      break;
  }
}

static inline double gauss2_baseline_prior(const double& mu0, const double& lambda0, const double& alpha0,
                                           const double& beta0, const double& m0, const double& V0,
                                           const double& L1, const double& L2, const double& A1, const double& A2,
                                           const double& B1, const double& B2) {
  return -0.5 * (mu0 - m0) * (mu0 - m0) / V0 + L1 * std::log(lambda0) - lambda0 * L2 + A1 * std::log(alpha0) -
         alpha0 * A2 + B1 * std::log(beta0) - beta0 * B2;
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
      sum_y(K, arma::fill::zeros),
      sum_y2(K, arma::fill::zeros),
      log_post(0.0),
      mu_n(K, arma::fill::zeros),
      lambda_n(K, arma::fill::zeros),
      alpha_n(K, arma::fill::zeros),
      beta_n(K, arma::fill::zeros),
      current_obs(0.0),
      pred_c(K, arma::fill::zeros) {
  check_finite_start(alpha);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    atom_sizes(k) += 1.0;
    sum_y(k) += y(i);
    sum_y2(k) += y(i) * y(i);
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  lambda_n = atom_sizes + lambda0;
  alpha_n = 0.5 * atom_sizes + alpha0;
  mu_n = (sum_y + lambda0 * mu0) / lambda_n;
  beta_n = ((sum_y2 + mu0 * mu0 * lambda0) - lambda_n % mu_n % mu_n) / 2.0 + beta0;
  half_steps.reset(alpha0, n_obs);
  refresh_pred_c();
  log_post = log_post_from(atom_sizes, lambda_n, alpha_n, beta_n);
}

double Gauss2::log_post_from(const arma::Col<double>& sizes, const arma::Col<double>& lam,
                             const arma::Col<double>& an, const arma::Col<double>& bn) const {
  const arma::Col<double> dir = alpha + sizes;  // size error when alpha is not K long
  const double K = n_atoms;
  double lp = 0.0;
  for (unsigned int k = 0; k < n_atoms; ++k)
    lp += std::lgamma(dir(k)) - 0.5 * std::log(lam(k)) - an(k) * std::log(bn(k)) + std::lgamma(an(k));
  lp += K * (0.5 * std::log(lambda0) + alpha0 * std::log(beta0) - std::lgamma(alpha0));
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), K, n_obs, a0, b0);
  if (hyperpar_baseline) lp += gauss2_baseline_prior(mu0, lambda0, alpha0, beta0, m0, V0, L1, L2, A1, A2, B1, B2);
  return lp;
}

double Gauss2::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  if (which >= 1 && which <= 4)
    return gauss2_baseline_lfc(z, which - 1, n_atoms, atom_sizes, sum_y, sum_y2, lambda_n, alpha_n, beta_n, mu0,
                               lambda0, alpha0, beta0, m0, V0, L1, L2, A1, A2, B1, B2);
  return 0.0;
}

void Gauss2::update_atoms(double x, unsigned int which) {
  if (which > 3) return;
  gauss2_update_atoms(x, which, n_atoms, atom_sizes, sum_y2, mu_n, lambda_n, alpha_n, beta_n, mu0, lambda0, alpha0,
                      beta0);
  if (which == 2) half_steps.reset(alpha0, n_obs);
  refresh_pred_c();
}

void Gauss2::update_hyperpars() {
  update_hyperpars_in_order(*this, {{&mu0, false}, {&lambda0, true}, {&alpha0, true}, {&beta0, true}});
}

void Gauss2::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(arma::Col<double>(alpha + atom_sizes)), "w");
  arma::Col<double> mu(n_atoms), s2(n_atoms);
  for (unsigned int k = 0; k < n_atoms; ++k) {
    s2(k) = 1.0 / Rf_rgamma(alpha_n(k), 1.0 / beta_n(k));
    mu(k) = Rf_rnorm(mu_n(k), std::sqrt(s2(k) / lambda_n(k)));
  }
  draw.push_back(mu, "mu");
  draw.push_back(s2, "sigma2");
  finish_draw(*this, draw, out, {{"mu0", mu0}, {"lambda0", lambda0}, {"alpha0", alpha0}, {"beta0", beta0}});
}

void Gauss2::check(const arma::Col<unsigned int>& allocation) const {
  arma::Col<double> n(n_atoms, arma::fill::zeros), s(n_atoms, arma::fill::zeros), q(n_atoms, arma::fill::zeros);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    n(k) += 1.0;
    s(k) += y(i);
    q(k) += y(i) * y(i);
  }
  const arma::Col<double> lam = n + lambda0;
  const arma::Col<double> an = 0.5 * n + alpha0;
  const arma::Col<double> mu = (s + lambda0 * mu0) / lam;
  const arma::Col<double> bn = ((q + mu0 * mu0 * lambda0) - lam % mu % mu) / 2.0 + beta0;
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
  refresh_pred0();
  pred_c_empty = gauss2_pred_const(alpha0, beta0, lambda0);
  for (auto* v : {&atom_sizes, &sum_y, &sum_y2, &mu_n, &lambda_n, &alpha_n, &beta_n, &pred_c}) v->reserve(n_obs);
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes,
      [&] {
        sum_y.push_back(0.0);
        sum_y2.push_back(0.0);
      },
      [&](unsigned int i, unsigned int s) {
        sum_y[s] += y(i);
        sum_y2[s] += y(i) * y(i);
      });
  for (unsigned int j = 0; j < n_atoms; ++j) {
    const double n = atom_sizes[j];
    lambda_n.push_back(n + lambda0);
    mu_n.push_back((mu0 * lambda0 + sum_y[j]) / lambda_n[j]);
    alpha_n.push_back(0.5 * n + alpha0);
    beta_n.push_back((lambda0 * mu0 * mu0 + sum_y2[j] - lambda_n[j] * mu_n[j] * mu_n[j]) / 2.0 + beta0);
    pred_c.push_back(gauss2_pred_const(alpha_n[j], beta_n[j], lambda_n[j]));
  }
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  half_steps.reset(alpha0, n_obs);
  log_post = log_post_from(atom_sizes, lambda_n, alpha_n, beta_n);
}

static inline double gauss2_marginal(const double& lam, const double& an, const double& bn, const double& lambda0,
                                     const double& alpha0, const double& beta0) {
  return 0.5 * std::log(lambda0) - 0.5 * std::log(lam) - an * std::log(bn) + alpha0 * std::log(beta0) +
         std::lgamma(an) - std::lgamma(alpha0);
}

double inf_Gauss2::log_post_from(const std::vector<double>& sizes, const std::vector<double>& lam,
                                 const std::vector<double>& an, const std::vector<double>& bn) const {
  double lp = inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
                                  upr_bound);
  for (std::size_t j = 0; j < sizes.size(); ++j) lp += gauss2_marginal(lam[j], an[j], bn[j], lambda0, alpha0, beta0);
  if (hyperpar_baseline) lp += gauss2_baseline_prior(mu0, lambda0, alpha0, beta0, m0, V0, L1, L2, A1, A2, B1, B2);
  return lp;
}

void inf_Gauss2::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  const std::size_t l = atom_sizes.size() - 1;
  atom_sizes[l] = atom_sizes[k1] + atom_sizes[k2];
  sum_y[l] = sum_y[k1] + sum_y[k2];
  sum_y2[l] = sum_y2[k1] + sum_y2[k2];
  alpha_n[l] = 0.5 * atom_sizes[l] + alpha0;
  lambda_n[l] = lambda_n[k1] + lambda_n[k2] - lambda0;
  mu_n[l] = (mu_n[k1] * lambda_n[k1] + mu_n[k2] * lambda_n[k2] - lambda0 * mu0) / lambda_n[l];
  beta_n[l] = (mu0 * mu0 * lambda0 + sum_y2[l] - mu_n[l] * mu_n[l] * lambda_n[l]) / 2.0 + beta0;
  pred_c[l] = gauss2_pred_const(alpha_n[l], beta_n[l], lambda_n[l]);
}

double inf_Gauss2::log_marginal(const unsigned int& k) const {
  return gauss2_marginal(lambda_n[k], alpha_n[k], beta_n[k], lambda0, alpha0, beta0);
}

double inf_Gauss2::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  if (which >= 2 && which <= 5)
    return gauss2_baseline_lfc(z, which - 2, n_atoms, atom_sizes, sum_y, sum_y2, lambda_n, alpha_n, beta_n, mu0,
                               lambda0, alpha0, beta0, m0, V0, L1, L2, A1, A2, B1, B2);
  return 0.0;
}

void inf_Gauss2::update_atoms(double x, unsigned int which) {
  if (which > 3) return;
  gauss2_update_atoms(x, which, n_atoms, atom_sizes, sum_y2, mu_n, lambda_n, alpha_n, beta_n, mu0, lambda0, alpha0,
                      beta0);
  if (which == 2) half_steps.reset(alpha0, n_obs);
  refresh_pred_c();
  pred_c_empty = gauss2_pred_const(alpha0, beta0, lambda0);
}

void inf_Gauss2::update_hyperpars() {
  update_hyperpars_in_order(*this, {{&mu0, false}, {&lambda0, true}, {&alpha0, true}, {&beta0, true}});
  if (hyperpar_baseline) refresh_pred0();
}

void inf_Gauss2::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  arma::Col<double> mu(n_atoms), s2(n_atoms);
  for (unsigned int k = 0; k < n_atoms; ++k) {
    s2(k) = 1.0 / Rf_rgamma(alpha_n[k], 1.0 / beta_n[k]);
    mu(k) = Rf_rnorm(mu_n[k], std::sqrt(s2(k) / lambda_n[k]));
  }
  draw.push_back(mu, "mu");
  draw.push_back(s2, "sigma2");
  finish_draw(*this, draw, out, {{"mu0", mu0}, {"lambda0", lambda0}, {"alpha0", alpha0}, {"beta0", beta0}});
}

void inf_Gauss2::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> n;
  const arma::uword J = group_sizes_by_first_appearance(allocation, group, n);
  std::vector<double> s(J, 0.0), q(J, 0.0), lam(J), an(J), bn(J);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    s[group[i]] += y(i);
    q[group[i]] += y(i) * y(i);
  }
  for (arma::uword j = 0; j < J; ++j) {
    lam[j] = n[j] + lambda0;
    an[j] = 0.5 * n[j] + alpha0;
    const double mu = (mu0 * lambda0 + s[j]) / lam[j];
    bn[j] = (lambda0 * mu0 * mu0 + q[j] - lam[j] * mu * mu) / 2.0 + beta0;
  }
  report_log_post_diff(log_post, log_post_from(n, lam, an, bn));
}
