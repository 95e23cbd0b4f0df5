#pragma once
#include <RcppArmadillo.h>

#include <cfloat>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "kernels/gauss2.h"
#include "kernels/mgauss_shared.h"

// D-variate Gaussian components with a diagonal covariance: within component k
// coordinate j is Normal(mu_kj, sigma2_kj), with the Normal-Inverse-Gamma prior
// 1 / sigma2_kj ~ Gamma(alpha0, beta0) (shape, rate) and
// mu_kj | sigma2_kj ~ Normal(mu0_j, sigma2_kj / lambda0); means, variances and
// weights are integrated out. With hyperpar_baseline, mu0 ~ Normal(m0, V0 I),
// lambda0 ~ Gamma(L1, L2), alpha0 ~ Gamma(A1, A2), beta0 ~ Gamma(B1, B2), each
// counted once.
//
// A component keeps its size n_k and, per coordinate, the mean ybar_kj of its
// observations and their sum of squared deviations from it, ssd_kj, both moved
// by the stable one-pass update. Raw sums of squares would cancel
// catastrophically for data far from zero; the centred ones do not, and a
// component that loses its last member returns exactly to ybar = ssd = 0. From
// them follow kappa_k = lambda0 + n_k, a_k = alpha0 + n_k / 2 and
//   m_kj = mu0_j + n_k (ybar_kj - mu0_j) / kappa_k,
//   b_kj = beta0 + ssd_kj / 2 + lambda0 n_k (ybar_kj - mu0_j)^2 / (2 kappa_k),
// so b_kj >= beta0 whatever the rounding. The predictive of coordinate j is a
// Student-t with 2 a_k degrees of freedom, location m_kj and squared scale
// b_kj (1 + 1 / kappa_k) / a_k; log_pred leaves out -(D / 2) log(pi).
//
// Per component the score caches r_kj = 1 / (2 b_kj (1 + 1 / kappa_k)) and
// c_k = D (lgamma(a_k + 1/2) - lgamma(a_k)) + (1/2) sum_j log r_kj, so that
//   log_pred(k) = c_k - (a_k + 1/2) log prod_j (1 + r_kj (y_j - m_kj)^2)
// takes one logarithm per candidate.

namespace mgauss2_detail {

// Adds (s = +1) or removes (s = -1) y to the centred statistics of a component
// whose size has just become n.
inline void move_stats(double* ybar, double* ssd, const double* y, const unsigned int& D, const double& s,
                       const double& n) {
  if (n == 0.0) {
    std::fill_n(ybar, D, 0.0);
    std::fill_n(ssd, D, 0.0);
    return;
  }
  const double f = s / n;
  for (unsigned int j = 0; j < D; ++j) {
    const double e = y[j] - ybar[j];
    ybar[j] += f * e;
    const double q = ssd[j] + s * e * (y[j] - ybar[j]);
    ssd[j] = q > 0.0 ? q : 0.0;
  }
  if (n == 1.0) std::fill_n(ssd, D, 0.0);
}

// b_kj from the centred statistics, with t = lambda0 n / (2 kappa).
inline double rate(const double& ybar, const double& ssd, const double& mu0, const double& beta0, const double& t) {
  const double e = ybar - mu0;
  return beta0 + 0.5 * ssd + t * e * e;
}

// Posterior means m, rates b and score scales r of a component of size n;
// returns (1/2) sum_j log r_j.
inline double posterior(const double* ybar, const double* ssd, const double& n, const double* mu0,
                        const double& lambda0, const double& beta0, const unsigned int& D, double* m, double* b,
                        double* r) {
  const double kappa = lambda0 + n;
  const double w = n / kappa;
  const double t = 0.5 * lambda0 * w;
  const double g = 0.5 / (1.0 + 1.0 / kappa);
  for (unsigned int j = 0; j < D; ++j) {
    m[j] = mu0[j] + w * (ybar[j] - mu0[j]);
    b[j] = rate(ybar[j], ssd[j], mu0[j], beta0, t);
    r[j] = g / b[j];
  }
  return 0.5 * log_of_product(r, D);
}

// sum_j log b_j of a component of size n, from its centred statistics.
inline double sum_log_rate(const double* ybar, const double* ssd, const double& n, const double* mu0,
                           const double& lambda0, const double& beta0, const unsigned int& D) {
  const double t = 0.5 * lambda0 * (n / (lambda0 + n));
  double p = 1.0;
  for (unsigned int j = 0; j < D; ++j) p *= rate(ybar[j], ssd[j], mu0[j], beta0, t);
  if (p >= DBL_MIN && p <= DBL_MAX) return std::log(p);
  double s = 0.0;
  for (unsigned int j = 0; j < D; ++j) s += std::log(rate(ybar[j], ssd[j], mu0[j], beta0, t));
  return s;
}

// c - (a + 1/2) sum_j log(1 + r_j (y_j - m_j)^2), one logarithm unless the
// product overflows.
inline double pred(const double* y, const double* m, const double* r, const unsigned int& D, const double& c,
                   const double& a) {
  double p = 1.0;
  for (unsigned int j = 0; j < D; ++j) {
    const double e = y[j] - m[j];
    p *= 1.0 + r[j] * e * e;
  }
  double l;
  if (p <= DBL_MAX) {
    l = std::log(p);
  } else {
    l = 0.0;
    for (unsigned int j = 0; j < D; ++j) {
      const double e = y[j] - m[j];
      l += std::log1p(r[j] * e * e);
    }
  }
  return c - (a + 0.5) * l;
}

}  // namespace mgauss2_detail

// Recomputes everything of component k that follows from its size and centred
// statistics under the current baseline (both classes).
template <class KK>
inline void diag_refresh(KK& kk, const unsigned int& k) {
  const double n = kk.atom_sizes[k];
  kk.atom_lambda[k] = kk.lambda0 + n;
  kk.atom_shape[k] = kk.alpha0 + 0.5 * n;
  kk.atom_pred_const[k] =
      kk.D * kk.half_steps(n) + mgauss2_detail::posterior(kk.data_mean_of(k), kk.sq_dev_of(k), n, kk.mu0.memptr(),
                                                          kk.lambda0, kk.beta0, kk.D, kk.mean_of(k), kk.rate_of(k),
                                                          kk.pred_scale_of(k));
}

template <class KK>
inline void diag_update_par(KK& kk, const unsigned int& k, const double& s, const double& n) {
  mgauss2_detail::move_stats(kk.data_mean_of(k), kk.sq_dev_of(k), kk.current_obs.memptr(), kk.D, s, n);
  diag_refresh(kk, k);
}

template <class KK>
inline double diag_log_pred(const KK& kk, const unsigned int& k) {
  return mgauss2_detail::pred(kk.current_obs.memptr(), kk.mean_of(k), kk.pred_scale_of(k), kk.D,
                              kk.atom_pred_const[k], kk.atom_shape[k]);
}

class MGauss2 {
 public:
  const arma::Mat<double>& data;
  bool hyperpar_alpha, hyperpar_baseline;
  double a0, b0;
  arma::Col<double> m0;
  double V0, L1, L2, A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  arma::Col<double> alpha;
  arma::Col<double> mu0;
  double lambda0, alpha0, beta0;
  unsigned int n_obs;
  arma::Col<double> atom_sizes;
  arma::Mat<double> atom_data_means;  // D x K, ybar_k
  arma::Mat<double> atom_sq_devs;     // D x K, ssd_k
  double log_post;
  arma::Mat<double> atom_means;       // D x K, m_k
  arma::Col<double> atom_lambda;      // kappa_k
  arma::Col<double> atom_shape;       // a_k
  arma::Mat<double> atom_rate;        // D x K, b_k
  arma::Col<double> current_obs;
  // Score caches (see above): r_k (D x K) and c_k.
  arma::Mat<double> atom_pred_scale;
  arma::Col<double> atom_pred_const;
  lgamma_steps half_steps;  // lgamma(a + 1/2) - lgamma(a) at a = alpha0 + m/2

  MGauss2(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& data,
          const unsigned int& K, const arma::Col<double>& alpha, const arma::Col<double>& mu0, const double& lambda0,
          const double& alpha0, const double& beta0, const arma::Col<unsigned int>& allocation, const bool& gibbs,
          const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
          const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2, const double& A1,
          const double& A2, const double& B1, const double& B2, const double& scale, const double& slice_max_iter);

  void set(const unsigned int& i) { load_row(data, i, current_obs.memptr()); }
  void update_par(const unsigned int& k, double s) {
    const double n = (atom_sizes(k) += s);
    diag_update_par(*this, k, s, n);
  }
  double log_pred(const unsigned int& k) const {
    return diag_log_pred(*this, checked_column(k, atom_means.n_cols));
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double* data_mean_of(const unsigned int& k) { return atom_data_means.colptr(k); }
  double* sq_dev_of(const unsigned int& k) { return atom_sq_devs.colptr(k); }
  double* mean_of(const unsigned int& k) { return atom_means.colptr(k); }
  double* rate_of(const unsigned int& k) { return atom_rate.colptr(k); }
  double* pred_scale_of(const unsigned int& k) { return atom_pred_scale.colptr(k); }
  const double* mean_of(const unsigned int& k) const { return atom_means.colptr(k); }
  const double* rate_of(const unsigned int& k) const { return atom_rate.colptr(k); }
  const double* pred_scale_of(const unsigned int& k) const { return atom_pred_scale.colptr(k); }
  // log_post of the given sizes and centred statistics (D x K, end to end).
  double log_post_from(const double* sizes, const double* ybar, const double* ssd) const;
};

class inf_MGauss2 {
 public:
  const arma::Mat<double>& data;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  arma::Col<double> m0;
  double V0, L1, L2, A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  double alpha, delta;
  arma::Col<double> mu0;
  double lambda0, alpha0, beta0;
  double prior_pred_const;
  unsigned int n_obs;
  std::vector<double> atom_sizes;
  slot_rows atom_data_means;
  slot_rows atom_sq_devs;
  double log_post;
  slot_rows atom_means;
  std::vector<double> atom_lambda;
  std::vector<double> atom_shape;
  slot_rows atom_rate;
  arma::Col<double> prior_rate;  // the rates of an empty slot (every entry beta0)
  arma::Col<double> zero_stats;  // the centred statistics of an empty slot
  arma::Col<double> current_obs;
  slot_rows atom_pred_scale;
  std::vector<double> atom_pred_const;
  arma::Col<double> prior_pred_scale;
  lgamma_steps half_steps;  // lgamma(a + 1/2) - lgamma(a) at a = alpha0 + m/2

  inf_MGauss2(std::vector<std::vector<unsigned int>>& cluster_members,
              std::unordered_map<unsigned int, unsigned int>& label2atom,
              std::unordered_map<unsigned int, unsigned int>& atom2label, std::vector<unsigned int>& free_labels,
              const arma::Mat<double>& data, const double& alpha, const double& delta, const arma::Col<double>& mu0,
              const double& lambda0, const double& alpha0, const double& beta0, arma::Col<unsigned int>& allocation,
              const bool& gibbs, const bool& hyperpar_alpha, const bool& hyperpar_delta,
              const bool& hyperpar_baseline, const double& a0, const double& b0, const double& lwr_bound,
              const double& upr_bound, const arma::Col<double>& m0, const double& V0, const double& L1,
              const double& L2, const double& A1, const double& A2, const double& B1, const double& B2,
              const double& scale, const double& slice_max_iter);

  void set(const unsigned int& i) { load_row(data, i, current_obs.memptr()); }
  void update_par(const unsigned int& k, double s) {
    const double n = (atom_sizes[k] += s);
    diag_update_par(*this, k, s, n);
  }
  double log_pred(const unsigned int& k) const { return diag_log_pred(*this, k); }
  double log_pred_prior() const {
    return mgauss2_detail::pred(current_obs.memptr(), mu0.memptr(), prior_pred_scale.memptr(), D, prior_pred_const,
                                alpha0);
  }
  void add_new_atom() {
    atom_sizes.push_back(0.0);
    atom_data_means.push_back(zero_stats.memptr());
    atom_sq_devs.push_back(zero_stats.memptr());
    atom_means.push_back(mu0.memptr());
    atom_lambda.push_back(lambda0);
    atom_shape.push_back(alpha0);
    atom_rate.push_back(prior_rate.memptr());
    atom_pred_scale.push_back(prior_pred_scale.memptr());
    atom_pred_const.push_back(prior_pred_const);
  }
  void copy_atom(const unsigned int& to, const unsigned int& from) {
    for (slot_rows* v : {&atom_data_means, &atom_sq_devs, &atom_means, &atom_rate, &atom_pred_scale}) v->copy(to, from);
    copy_slot(to, from, atom_sizes, atom_lambda, atom_shape, atom_pred_const);
  }
  void delete_last_atom() {
    pop_slot(atom_sizes, atom_data_means, atom_sq_devs, atom_means, atom_lambda, atom_shape, atom_rate,
             atom_pred_scale, atom_pred_const);
  }
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const;
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double* data_mean_of(const unsigned int& k) { return atom_data_means[k]; }
  double* sq_dev_of(const unsigned int& k) { return atom_sq_devs[k]; }
  double* mean_of(const unsigned int& k) { return atom_means[k]; }
  double* rate_of(const unsigned int& k) { return atom_rate[k]; }
  double* pred_scale_of(const unsigned int& k) { return atom_pred_scale[k]; }
  const double* mean_of(const unsigned int& k) const { return atom_means[k]; }
  const double* rate_of(const unsigned int& k) const { return atom_rate[k]; }
  const double* pred_scale_of(const unsigned int& k) const { return atom_pred_scale[k]; }
  // Prior values of an empty slot under the current baseline.
  void refresh_prior();
  double log_post_from(const std::vector<double>& sizes, const double* ybar, const double* ssd) const;
};

static_assert(check_kernel_contract<MGauss2>(), "");
static_assert(check_inf_kernel_contract<inf_MGauss2>(), "");
