#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "kernels/mgauss_shared.h"

// D-variate Gaussian components with a known spherical covariance sigma2 I and a
// Normal(mu0, (sigma2 / lambda0) I) prior on each mean; means and weights are
// integrated out. Component k keeps its size n_k, its posterior mean
// m_k = (S_k + lambda0 mu0) / (lambda0 + n_k), moved in place (the sums S_k are not
// kept), and the predictive variance v_k = sigma2 (1 + 1 / (lambda0 + n_k)) of each
// coordinate; a component that loses its last member returns exactly to m = mu0.
// With hyperpar_baseline, mu0 ~ Normal(m0, V0 I) and lambda0 ~ Gamma(L1, L2), drawn
// by a Gibbs block through the component means.
//
// log_post drops sum_i ||y_i - c||^2 / (2 sigma2) for a fixed point c, `centre`
// (the data's column means), instead of sum_i ||y_i||^2 / (2 sigma2): the same
// constant up to a shift, but the terms that remain, kappa_k ||m_k - c||^2 and
// lambda0 ||mu0 - c||^2, stay of the order of the data's spread when the data lie
// far from zero, where the raw ones (kappa_k ||m_k||^2) would swamp every change
// of log_post.

namespace mgauss1_detail {
// Moves the posterior mean m of a component whose size has just changed by s to n.
inline void move_mean(double* m, const double* y, const double* mu0, const unsigned int& D, const double& s,
                      const double& n, const double& lambda0) {
  if (n == 0.0) {
    std::copy_n(mu0, D, m);
    return;
  }
  const double f = s / (lambda0 + n);
  for (unsigned int j = 0; j < D; ++j) m[j] += f * (y[j] - m[j]);
}
// Predictive variance v of a component of size n and the parts of its score,
// -(D/2) log v and 1 / (2 v).
inline void pred_terms(const double& n, const double& lambda0, const double& sigma2, const unsigned int& D,
                       double& v, double& log_c, double& half_prec) {
  v = sigma2 * (1.0 + 1.0 / (lambda0 + n));
  log_c = -0.5 * D * std::log(v);
  half_prec = 0.5 / v;
}
}  // namespace mgauss1_detail

class MGauss1 {
 public:
  const arma::Mat<double>& data;
  bool hyperpar_alpha, hyperpar_baseline;
  double a0, b0;
  arma::Col<double> m0;
  double V0, L1, L2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  arma::Col<double> alpha;
  double sigma2;
  arma::Col<double> mu0;
  double lambda0;
  unsigned int n_obs;
  arma::Col<double> atom_sizes;
  double log_post;
  arma::Mat<double> atom_means;     // D x K, column k is m_k
  arma::Col<double> atom_pred_var;  // v_k
  arma::Col<double> current_obs;
  arma::Col<double> centre;
  // Per-component parts of log_pred: -(D/2) log v_k and 1 / (2 v_k).
  arma::Col<double> pred_log_c, pred_half_prec;

  MGauss1(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& data,
          const unsigned int& K, const arma::Col<double>& alpha, const double& sigma2, const arma::Col<double>& mu0,
          const double& lambda0, const arma::Col<unsigned int>& allocation, const bool& gibbs,
          const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
          const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2, const double& scale,
          const double& slice_max_iter);

  void set(const unsigned int& i) { load_row(data, i, current_obs.memptr()); }
  void update_par(const unsigned int& k, double s) {
    const double n = (atom_sizes(k) += s);
    mgauss1_detail::move_mean(atom_means.colptr(k), current_obs.memptr(), mu0.memptr(), D, s, n, lambda0);
    refresh_pred(k);
  }
  double log_pred(const unsigned int& k) const {
    const double* m = atom_means.colptr(checked_column(k, atom_means.n_cols));
    return pred_log_c[k] - pred_half_prec[k] * sq_dist(current_obs.memptr(), m, D);
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  const double* mean_of(const unsigned int& k) const { return atom_means.colptr(k); }
  double* mean_of(const unsigned int& k) { return atom_means.colptr(k); }
  void refresh_pred(const unsigned int& k) {
    mgauss1_detail::pred_terms(atom_sizes[k], lambda0, sigma2, D, atom_pred_var[k], pred_log_c[k], pred_half_prec[k]);
  }
  // log_post of the given sizes and posterior means (D x K, end to end).
  double log_post_from(const double* sizes, const double* means) const;
};

class inf_MGauss1 {
 public:
  const arma::Mat<double>& data;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  arma::Col<double> m0;
  double V0, L1, L2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  double alpha, delta;
  double sigma2;
  arma::Col<double> mu0;
  double lambda0;
  double prior_pred_var;
  unsigned int n_obs;
  std::vector<double> atom_sizes;
  double log_post;
  slot_rows atom_means;
  std::vector<double> atom_pred_var;
  arma::Col<double> current_obs;
  arma::Col<double> centre;
  std::vector<double> pred_log_c, pred_half_prec;
  double prior_log_c, prior_half_prec;

  inf_MGauss1(std::vector<std::vector<unsigned int>>& cluster_members,
              std::unordered_map<unsigned int, unsigned int>& label2atom,
              std::unordered_map<unsigned int, unsigned int>& atom2label, std::vector<unsigned int>& free_labels,
              const arma::Mat<double>& data, const double& alpha, const double& delta, const double& sigma2,
              const arma::Col<double>& mu0, const double& lambda0, arma::Col<unsigned int>& allocation,
              const bool& gibbs, const bool& hyperpar_alpha, const bool& hyperpar_delta,
              const bool& hyperpar_baseline, const double& a0, const double& b0, const double& lwr_bound,
              const double& upr_bound, const arma::Col<double>& m0, const double& V0, const double& L1,
              const double& L2, const double& scale, const double& slice_max_iter);

  void set(const unsigned int& i) { load_row(data, i, current_obs.memptr()); }
  void update_par(const unsigned int& k, double s) {
    const double n = (atom_sizes[k] += s);
    mgauss1_detail::move_mean(atom_means[k], current_obs.memptr(), mu0.memptr(), D, s, n, lambda0);
    refresh_pred(k);
  }
  double log_pred(const unsigned int& k) const {
    return pred_log_c[k] - pred_half_prec[k] * sq_dist(current_obs.memptr(), atom_means[k], D);
  }
  double log_pred_prior() const {
    return prior_log_c - prior_half_prec * sq_dist(current_obs.memptr(), mu0.memptr(), D);
  }
  void add_new_atom() {
    atom_sizes.push_back(0.0);
    atom_means.push_back(mu0.memptr());
    atom_pred_var.push_back(prior_pred_var);
    pred_log_c.push_back(prior_log_c);
    pred_half_prec.push_back(prior_half_prec);
  }
  void copy_atom(const unsigned int& to, const unsigned int& from) {
    atom_means.copy(to, from);
    copy_slot(to, from, atom_sizes, atom_pred_var, pred_log_c, pred_half_prec);
  }
  void delete_last_atom() { pop_slot(atom_sizes, atom_means, atom_pred_var, pred_log_c, pred_half_prec); }
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const;
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  const double* mean_of(const unsigned int& k) const { return atom_means[k]; }
  double* mean_of(const unsigned int& k) { return atom_means[k]; }
  void refresh_pred(const unsigned int& k) {
    mgauss1_detail::pred_terms(atom_sizes[k], lambda0, sigma2, D, atom_pred_var[k], pred_log_c[k], pred_half_prec[k]);
  }
  void refresh_prior() { mgauss1_detail::pred_terms(0.0, lambda0, sigma2, D, prior_pred_var, prior_log_c, prior_half_prec); }
  double log_post_from(const std::vector<double>& sizes, const double* means) const;
};

static_assert(check_kernel_contract<MGauss1>(), "");
static_assert(check_inf_kernel_contract<inf_MGauss1>(), "");
