#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"

// Poisson counts with a Gamma(alpha0, beta0) prior (shape, rate) on each component's
// rate; rates and weights are integrated out. Each component keeps the sum of its
// counts, exact in a double, and derives its posterior shape alpha_n = alpha0 + (sum
// of its counts) and rate beta_n = beta0 + (its size) from the data sums afresh on
// every change. Moving alpha0 + sum by increments would leave a rounding residue in
// an emptied component (with beta0 below 1e-16, beta0 + 1 - 1 is 0), which a small
// baseline value then turns into log(0).
//
// Besides the posterior shape and rate every component caches log(beta_n),
// log(1 + beta_n) and lgamma(alpha_n): the predictive score is evaluated for many
// candidate components per moved observation, and with the cache it costs one
// log-gamma call. The cached values are computed with exactly the expressions the
// score would use, so results are bit-for-bit those of the uncached formula.

class Poiss {
public:
  const arma::Col<unsigned int>& y;
  bool hyperpar_alpha, hyperpar_baseline;
  double a0, b0;
  double A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  arma::Col<double> alpha;
  double alpha0, beta0;
  unsigned int n_obs;
  arma::Col<double> atom_sizes;
  double log_post;
  arma::Col<double> alpha_n, beta_n;
  arma::Col<double> sum_y;  // sum of the members' counts
  unsigned int current_obs;

  // per-component caches (see above) and the current count as a double
  arma::Col<double> log_beta_n, log1p_beta_n, lgamma_alpha_n;
  double x;

  Poiss(std::vector<std::vector<unsigned int>>& cluster_members,
        const arma::Col<unsigned int>& y, const unsigned int& K,
        const arma::Col<double>& alpha, const double& alpha0, const double& beta0,
        const arma::Col<unsigned int>& allocation, const bool& gibbs,
        const bool& hyperpar_alpha, const bool& hyperpar_baseline,
        const double& a0, const double& b0, const double& A1, const double& A2,
        const double& B1, const double& B2, const double& scale,
        const double& slice_max_iter);

  void set(const unsigned int& i) {
    current_obs = y(i);
    x = static_cast<double>(current_obs);
  }
  void update_par(const unsigned int& k, double s) {
    atom_sizes(k) += s;
    beta_n(k) = beta0 + atom_sizes(k);
    refresh(k);
    if (current_obs != 0) {
      sum_y(k) = atom_sizes(k) > 0.0 ? sum_y(k) + x * s : 0.0;
      alpha_n(k) = alpha0 + sum_y(k);
      lgamma_alpha_n(k) = std::lgamma(alpha_n(k));
    }
  }
  // negative-binomial log probability of the current count, -log(x!) left out
  double log_pred(const unsigned int& k) const {
    const double a = alpha_n(k);
    return a * log_beta_n(k) - (x + a) * log1p_beta_n(k) + std::lgamma(x + a) - lgamma_alpha_n(k);
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x_new, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  // log posterior of the given statistics with the kernel's current hyperparameters
  double log_posterior(const arma::Col<double>& sizes, const arma::Col<double>& a_n,
                       const arma::Col<double>& b_n) const;

private:
  void refresh(const unsigned int& k) {
    log_beta_n(k) = std::log(beta_n(k));
    log1p_beta_n(k) = std::log(1.0 + beta_n(k));
  }
};

class inf_Poiss {
public:
  const arma::Col<unsigned int>& y;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  double A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  double alpha, delta;
  double alpha0, beta0;
  double log_norm0;    // alpha0 log(beta0) - lgamma(alpha0)
  double log1p_beta0;  // log(1 + beta0)
  double log_beta0, lgamma_alpha0;  // the caches of a new, empty slot
  unsigned int n_obs;
  std::vector<double> atom_sizes;
  double log_post;
  std::vector<double> alpha_n, beta_n;
  std::vector<double> sum_y;  // sum of the members' counts
  unsigned int current_obs;

  std::vector<double> log_beta_n, log1p_beta_n, lgamma_alpha_n;
  double x;

  inf_Poiss(std::vector<std::vector<unsigned int>>& cluster_members,
            std::unordered_map<unsigned int, unsigned int>& label2atom,
            std::unordered_map<unsigned int, unsigned int>& atom2label,
            std::vector<unsigned int>& free_labels,
            const arma::Col<unsigned int>& y, const double& alpha, const double& delta,
            const double& alpha0, const double& beta0,
            arma::Col<unsigned int>& allocation, const bool& gibbs,
            const bool& hyperpar_alpha, const bool& hyperpar_delta,
            const bool& hyperpar_baseline, const double& a0, const double& b0,
            const double& lwr_bound, const double& upr_bound, const double& A1,
            const double& A2, const double& B1, const double& B2,
            const double& scale, const double& slice_max_iter);

  void set(const unsigned int& i) {
    current_obs = y(i);
    x = static_cast<double>(current_obs);
  }
  void update_par(const unsigned int& k, double s) {
    atom_sizes[k] += s;
    beta_n[k] = beta0 + atom_sizes[k];
    refresh(k);
    if (current_obs != 0) {
      sum_y[k] = atom_sizes[k] > 0.0 ? sum_y[k] + x * s : 0.0;
      alpha_n[k] = alpha0 + sum_y[k];
      lgamma_alpha_n[k] = std::lgamma(alpha_n[k]);
    }
  }
  double log_pred(const unsigned int& k) const {
    const double a = alpha_n[k];
    return a * log_beta_n[k] - (x + a) * log1p_beta_n[k] + std::lgamma(x + a) - lgamma_alpha_n[k];
  }
  double log_pred_prior() const {
    return std::lgamma(x + alpha0) + log_norm0 - log1p_beta0 * (x + alpha0);
  }
  void add_new_atom() {
    atom_sizes.push_back(0.0);
    alpha_n.push_back(alpha0);
    beta_n.push_back(beta0);
    sum_y.push_back(0.0);
    log_beta_n.push_back(log_beta0);
    log1p_beta_n.push_back(log1p_beta0);
    lgamma_alpha_n.push_back(lgamma_alpha0);
  }
  void copy_atom(const unsigned int& to, const unsigned int& from) {
    copy_slot(to, from, atom_sizes, alpha_n, beta_n, sum_y, log_beta_n, log1p_beta_n, lgamma_alpha_n);
  }
  void delete_last_atom() { pop_slot(atom_sizes, alpha_n, beta_n, sum_y, log_beta_n, log1p_beta_n, lgamma_alpha_n); }
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const {
    return log_norm0 + lgamma_alpha_n[k] - alpha_n[k] * log_beta_n[k];
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x_new, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double log_posterior(const std::vector<double>& sizes, const std::vector<double>& a_n,
                       const std::vector<double>& b_n) const;

private:
  void refresh(const unsigned int& k) {
    log_beta_n[k] = std::log(beta_n[k]);
    log1p_beta_n[k] = std::log(1.0 + beta_n[k]);
  }
  void refresh_baseline();
};

static_assert(check_kernel_contract<Poiss>(), "");
static_assert(check_inf_kernel_contract<inf_Poiss>(), "");
