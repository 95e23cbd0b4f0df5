#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"

// Univariate Gaussian components with a known common variance sigma2 and a
// Normal(mu0, sigma2 / lambda0) prior on each mean; means and weights are
// integrated out. Component k keeps the mean of its members (moved by
// Welford's update) and derives from it and its size its posterior mean m_k
// and its predictive variance v_k = sigma2 (1 + 1 / (lambda0 + n_k)). With
// hyperpar_baseline, mu0 ~ Normal(m0, V0) and lambda0 ~ Gamma(L1, L2).
//
// The log marginal likelihood of a component is written about the mean of all
// the data (`data_mean`): with S_k the sum of squared deviations of the
// members from their mean, sum_k S_k = (total sum of squares) -
// sum_k n_k (ybar_k - data_mean)^2, and the total is the same for every
// partition. Each term then depends on the spread of the data and not on their
// distance from zero; the textbook form with raw sums cancels catastrophically
// for data far from zero.

// Component k's term of log_post (and Pitman-Yor log_marginal): n members with
// mean `mean`; 0 for an empty component.
inline double gauss1_component(const double& n, const double& mean, const double& data_mean,
                               const double& sigma2, const double& mu0, const double& lambda0) {
  if (!(n > 0.0)) return 0.0;
  const double t = lambda0 + n;
  const double spread = mean - data_mean, shrink = mean - mu0;
  return 0.5 * std::log(lambda0 / t) + n / (2.0 * sigma2) * (spread * spread - lambda0 / t * shrink * shrink);
}
class Gauss1 {
 public:
  const arma::Col<double>& y;
  bool hyperpar_alpha, hyperpar_baseline;
  double a0, b0;
  double m0, V0;
  double L1, L2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  arma::Col<double> alpha;
  double sigma2;
  double mu0;
  double lambda0;
  unsigned int n_obs;
  arma::Col<double> atom_sizes;
  double log_post;
  arma::Col<double> post_means;
  arma::Col<double> pred_vars;
  double current_obs;
  arma::Col<double> mean_y;  // mean of the members (0 when empty)
  double data_mean;          // mean of all the data

  Gauss1(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Col<double>& y,
         const unsigned int& K, const arma::Col<double>& alpha, const double& sigma2, const double& mu0,
         const double& lambda0, const arma::Col<unsigned int>& allocation, const bool& gibbs,
         const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
         const double& m0, const double& V0, const double& L1, const double& L2, const double& scale,
         const double& slice_max_iter);

  void set(const unsigned int& i) { current_obs = y(i); }
  void update_par(const unsigned int& k, double s) {
    running_mean_update(atom_sizes(k), mean_y(k), current_obs, s);
    refresh(k);
  }
  double log_pred(const unsigned int& k) const {
    const double e = current_obs - post_means(k);
    return half_log_vars(k) - 0.5 * e * e / pred_vars(k);
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

 private:
  // -0.5 log(pred_vars(k)), kept with pred_vars so log_pred takes no logarithm.
  arma::Col<double> half_log_vars;
  void refresh(const unsigned int& k) {
    const double n = atom_sizes(k);
    const double t = n + lambda0;
    post_means(k) = n > 0.0 ? mu0 + n / t * (mean_y(k) - mu0) : mu0;
    pred_vars(k) = (1.0 / t + 1.0) * sigma2;
    half_log_vars(k) = -0.5 * std::log(pred_vars(k));
  }
  double log_post_from(const arma::Col<double>& sizes, const arma::Col<double>& means) const;
};

class inf_Gauss1 {
 public:
  const arma::Col<double>& y;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  double m0, V0;
  double L1, L2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  double alpha, delta;
  double sigma2, mu0, lambda0;
  double prior_pred_var;
  unsigned int n_obs;
  std::vector<double> atom_sizes;
  std::vector<double> post_means;
  std::vector<double> pred_vars;
  double log_post;
  double current_obs;
  std::vector<double> mean_y;  // mean of the members
  double data_mean;            // mean of all the data

  inf_Gauss1(std::vector<std::vector<unsigned int>>& cluster_members,
             std::unordered_map<unsigned int, unsigned int>& label2atom,
             std::unordered_map<unsigned int, unsigned int>& atom2label, std::vector<unsigned int>& free_labels,
             const arma::Col<double>& y, const double& alpha, const double& delta, const double& sigma2,
             const double& mu0, const double& lambda0, arma::Col<unsigned int>& allocation, const bool& gibbs,
             const bool& hyperpar_alpha, const bool& hyperpar_delta, const bool& hyperpar_baseline,
             const double& a0, const double& b0, const double& lwr_bound, const double& upr_bound,
             const double& m0, const double& V0, const double& L1, const double& L2, const double& scale,
             const double& slice_max_iter);

  void set(const unsigned int& i) { current_obs = y(i); }
  void update_par(const unsigned int& k, double s) {
    running_mean_update(atom_sizes[k], mean_y[k], current_obs, s);
    refresh(k);
  }
  double log_pred(const unsigned int& k) const {
    const double e = current_obs - post_means[k];
    return half_log_vars[k] - 0.5 * e * e / pred_vars[k];
  }
  double log_pred_prior() const {
    const double e = current_obs - mu0;
    return half_log_prior_var - 0.5 * e * e / prior_pred_var;
  }
  void add_new_atom() {
    atom_sizes.push_back(0.0);
    post_means.push_back(mu0);
    pred_vars.push_back(prior_pred_var);
    half_log_vars.push_back(half_log_prior_var);
    mean_y.push_back(0.0);
  }
  void copy_atom(const unsigned int& to, const unsigned int& from) {
    copy_slot(to, from, atom_sizes, post_means, pred_vars, half_log_vars, mean_y);
  }
  void delete_last_atom() { pop_slot(atom_sizes, post_means, pred_vars, half_log_vars, mean_y); }
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const;
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

 private:
  std::vector<double> half_log_vars;
  double half_log_prior_var;
  void refresh_prior() {
    prior_pred_var = (1.0 / lambda0 + 1.0) * sigma2;
    half_log_prior_var = -0.5 * std::log(prior_pred_var);
  }
  void refresh(const std::size_t& k) {
    const double n = atom_sizes[k];
    const double t = n + lambda0;
    post_means[k] = n > 0.0 ? mu0 + n / t * (mean_y[k] - mu0) : mu0;
    pred_vars[k] = (1.0 / t + 1.0) * sigma2;
    half_log_vars[k] = -0.5 * std::log(pred_vars[k]);
  }
  double log_post_from(const std::vector<double>& sizes, const std::vector<double>& means) const;
};

static_assert(check_kernel_contract<Gauss1>(), "");
static_assert(check_inf_kernel_contract<inf_Gauss1>(), "");
