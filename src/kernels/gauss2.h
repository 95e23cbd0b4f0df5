#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "utils/approx_log.h"

// Univariate Gaussian components with unknown mean and variance under the
// Normal-Inverse-Gamma(mu0, lambda0, alpha0, beta0) baseline. The predictive is
// a Student-t with 2 alpha_n degrees of freedom, location mu_n and squared
// scale beta_n (1 + 1 / lambda_n) / alpha_n. With hyperpar_baseline,
// mu0 ~ N(m0, V0), lambda0 ~ Gamma(L1, L2), alpha0 ~ Gamma(A1, A2) and
// beta0 ~ Gamma(B1, B2).
//
// Each component keeps its size n_k, the mean of its members and their sum of
// squared deviations from that mean, moved by Welford's update, and derives
// lambda_n, mu_n, alpha_n and beta_n from them after every change. Raw sums of
// squares would cancel catastrophically for data far from zero (at 1e8 the
// squares carry no digit of the spread) and leave a residue when a component
// empties; these statistics depend only on the spread, and a component that
// loses its last member takes exactly the values of no data, so its posterior
// is exactly the prior.

// The data part of beta_n - beta0: half the spread of the members about their
// mean plus the shrinkage of that mean towards mu0.
inline double gauss2_spread(const double& n, const double& mean, const double& ss, const double& mu0,
                            const double& lambda0) {
  if (!(n > 0.0)) return 0.0;
  const double dev = mean - mu0;
  return 0.5 * (ss + lambda0 * n / (lambda0 + n) * dev * dev);
}

// Normal-Inverse-Gamma posterior of a component from its statistics.
inline void gauss2_posterior(const double& n, const double& mean, const double& ss, const double& mu0,
                             const double& lambda0, const double& alpha0, const double& beta0, double& mu_n,
                             double& lambda_n, double& alpha_n, double& beta_n) {
  lambda_n = n + lambda0;
  alpha_n = 0.5 * n + alpha0;
  mu_n = n > 0.0 ? mu0 + n / lambda_n * (mean - mu0) : mu0;
  beta_n = beta0 + gauss2_spread(n, mean, ss, mu0, lambda0);
}

// Student-t log density without -0.5 log(pi), split into the part that only
// depends on the component (cached) and the part that depends on x.
inline double gauss2_pred_const(const double& a, const double& b, const double& lambda_n) {
  const double d = 1.0 / lambda_n + 1.0;
  return std::lgamma(a + 0.5) - std::lgamma(a) - 0.5 * std::log(2.0 * b * d);
}
inline double gauss2_pred_const_from(const double& half_steps, const double& b, const double& lambda_n) {
  const double d = 1.0 / lambda_n + 1.0;
  return half_steps - 0.5 * std::log(2.0 * b * d);
}

inline double gauss2_pred(const double& c, const double& a, const double& b, const double& lambda_n,
                          const double& mu_n, const double& x) {
  const double d = 1.0 / lambda_n + 1.0;
  const double e = x - mu_n;
  return c - (a + 0.5) * std::log(0.5 * e * e / d / b + 1.0);
}

// The parts of a component's posterior that depend only on its size m (given
// lambda0 and alpha0), each written as gauss2_posterior and gauss2_pred_const_from
// form it: a move changes two sizes by one, so the same few sizes recur, and their
// terms are computed on first use and dropped when lambda0 or alpha0 change. This
// keeps divisions and log-gamma calls out of update_par.
struct gauss2_size_terms {
  double shrink;  // m / lambda_n, lambda_n = m + lambda0: the sample mean's weight in mu_n
  double spread;  // lambda0 m / (lambda0 + m): the weight of (mean - mu0)^2 in beta_n
  double d;       // 1 / lambda_n + 1: the predictive's scale factor
  double half;    // lgamma(a + 1/2) - lgamma(a), a = 0.5 m + alpha0
};

class gauss2_size_memo {
 public:
  void reset(const double& lambda0, const double& alpha0, const std::size_t& n) {
    lambda0_ = lambda0;
    alpha0_ = alpha0;
    v_.assign(n + 1, gauss2_size_terms{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 0.0});
    end_ = static_cast<double>(n + 1);
  }
  // Inline for the sizes already seen; sizes outside 0..n (a removal from an empty
  // component) are computed directly.
  [[gnu::always_inline]] const gauss2_size_terms& operator()(const double& m) {
    if (m >= 0.0 && m < end_) {
      const gauss2_size_terms& t = v_[static_cast<std::size_t>(m)];
      if (!std::isnan(t.shrink)) return t;
    }
    return first_use(m);
  }

 private:
  double lambda0_ = 0.0, alpha0_ = 0.0, end_ = 0.0;
  std::vector<gauss2_size_terms> v_;
  gauss2_size_terms out_of_range_{};
  [[gnu::noinline]] const gauss2_size_terms& first_use(const double& m) {
    gauss2_size_terms& t = (m >= 0.0 && m < end_) ? v_[static_cast<std::size_t>(m)] : out_of_range_;
    t = direct(m);
    return t;
  }
  gauss2_size_terms direct(const double& m) const {
    const double lambda_n = m + lambda0_;
    const double a = 0.5 * m + alpha0_;
    return {m / lambda_n, lambda0_ * m / (lambda0_ + m), 1.0 / lambda_n + 1.0,
            std::lgamma(a + 0.5) - std::lgamma(a)};
  }
};

class Gauss2 {
 public:
  const arma::Col<double>& y;
  bool hyperpar_alpha, hyperpar_baseline;
  double a0, b0;
  double m0, V0, L1, L2, A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  arma::Col<double> alpha;
  double mu0, lambda0, alpha0, beta0;
  unsigned int n_obs;
  arma::Col<double> atom_sizes;
  arma::Col<double> mean_y;  // mean of the members (0 when empty)
  arma::Col<double> ss_y;    // sum of squared deviations from mean_y
  double log_post;
  arma::Col<double> mu_n;
  arma::Col<double> lambda_n;
  arma::Col<double> alpha_n;
  arma::Col<double> beta_n;
  double current_obs;

  Gauss2(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Col<double>& y,
         const unsigned int& K, const arma::Col<double>& alpha, const double& mu0, const double& lambda0,
         const double& alpha0, const double& beta0, const arma::Col<unsigned int>& allocation, const bool& gibbs,
         const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
         const double& m0, const double& V0, const double& L1, const double& L2, const double& A1,
         const double& A2, const double& B1, const double& B2, const double& scale,
         const double& slice_max_iter);

  void set(const unsigned int& i) { current_obs = y(i); }
  void prefetch(const unsigned int& i) const { __builtin_prefetch(y.memptr() + i); }
  [[gnu::always_inline]] void update_par(const unsigned int& k, double s) {
    checked_index(k, n_atoms);
    centred_update(atom_sizes[k], mean_y[k], ss_y[k], current_obs, s);
    refresh(k);
  }
  // gauss2_pred, with the component's constant and scale factor as refresh left them
  double log_pred(const unsigned int& k) const {
    const double c = pred_const(k);  // checks k
    const double e = current_obs - mu_n[k];
    return c - (alpha_n[k] + 0.5) * std::log(0.5 * e * e / pred_d[k] / beta_n[k] + 1.0);
  }
  // Approximate scores for the Gibbs move (contract item 17): log_pred with
  // approx_log for both of its logarithms, t = 1 + e^2 / (2 d beta_n) formed through a
  // cached 1 / (2 d beta_n). Inline and branch-free, so the move's loop over the
  // components vectorises.
  //   Bound, with A = alpha_n + 1/2, P = A approx_log(t) >= 0 and rho =
  // approx_log_rel_error: the constant's logarithm is off by at most rho log(2) / 2
  // (halved: 0.18 rho); A log t by at most 1.0004 rho P + A 2^-49 (approx_log, libm's
  // unit in the last place, and a few roundings of t near 1 where log t ~ t - 1); the
  // subtractions by a few units of 2^-53 of |constant| + P + 8. A t that is not finite
  // leaves the score NaN (0 t), which sends the draw to the exact scores. The terms
  // that do not depend on the observation are summed in approx_prepare.
  double approx_score(const unsigned int& k, double& err) const {
    const double e = current_obs - mu_n[k];
    const double t = e * e * approx_scale[k] + 1.0;
    const double P = (alpha_n[k] + 0.5) * approx_log(t);
    err = approx_err[k] + (1.001 * approx_log_rel_error + 0x1p-46) * P;
    return (approx_c[k] - P) + 0.0 * t;
  }
  // The cached approximate parts are brought up to date here, not in update_par: most
  // moves put the observation back where it was, and the state in between is only
  // ever scored exactly. Component `skip` is left as it is.
  void approx_prepare(const unsigned int& skip) const {
    std::size_t kept = 0;
    for (const unsigned int k : approx_stale) {
      if (k == skip) {
        approx_stale[kept++] = k;
        continue;
      }
      const double bd = 2.0 * beta_n[k] * pred_d[k];
      const double c = pred_half[k] - 0.5 * approx_log(bd);
      approx_c[k] = c;
      approx_scale[k] = 1.0 / bd;
      approx_err[k] = 0.18 * approx_log_rel_error + 0x1p-46 * (std::fabs(c) + alpha_n[k] + 0.5 + 8.0);
      stale[k] = 0;
    }
    approx_stale.resize(kept);
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

 private:
  gauss2_size_memo size_terms;
  // Per component: d and the log-gamma part of the predictive's constant; the
  // constant itself, taken on first use after a change (NaN until then: a component
  // that leaves a move where it was need not pay for the logarithm); and for
  // approx_score an approximate constant, 1 / (2 d beta_n) and the part of the error
  // bound that does not depend on the observation, with the components whose
  // approximate parts are out of date.
  std::vector<double> pred_d, pred_half;
  mutable arma::Col<double> pred_c;
  mutable std::vector<double> approx_c, approx_scale, approx_err;
  mutable std::vector<unsigned int> approx_stale;
  mutable std::vector<char> stale;
  double pred_const(const unsigned int& k) const {
    double& c = pred_c(k);
    if (std::isnan(c)) c = pred_half[k] - 0.5 * std::log(2.0 * beta_n[k] * pred_d[k]);
    return c;
  }
  // posterior values of component k from its statistics (gauss2_posterior, with the
  // size's terms from the memo) and the predictive's cached parts
  [[gnu::always_inline]] inline void refresh(const unsigned int& k) {
    const double n = atom_sizes[k];
    const gauss2_size_terms& t = size_terms(n);
    lambda_n[k] = n + lambda0;
    alpha_n[k] = 0.5 * n + alpha0;
    const double dev = mean_y[k] - mu0;
    mu_n[k] = n > 0.0 ? mu0 + t.shrink * dev : mu0;
    beta_n[k] = beta0 + (n > 0.0 ? 0.5 * (ss_y[k] + t.spread * dev * dev) : 0.0);
    pred_d[k] = t.d;
    pred_half[k] = t.half;
    pred_c[k] = std::numeric_limits<double>::quiet_NaN();
    if (!stale[k]) {
      stale[k] = 1;
      approx_stale.push_back(k);
    }
  }
  double log_post_from(const arma::Col<double>& sizes, const arma::Col<double>& lam, const arma::Col<double>& an,
                       const arma::Col<double>& bn) const;
};

class inf_Gauss2 {
 public:
  const arma::Col<double>& y;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  double m0, V0, L1, L2, A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  double alpha, delta;
  double mu0, lambda0, alpha0, beta0;
  double pred0_const, pred0_scale;
  unsigned int n_obs;
  std::vector<double> atom_sizes, mean_y, ss_y;
  double log_post;
  std::vector<double> mu_n, lambda_n, alpha_n, beta_n;
  double current_obs;

  inf_Gauss2(std::vector<std::vector<unsigned int>>& cluster_members,
             std::unordered_map<unsigned int, unsigned int>& label2atom,
             std::unordered_map<unsigned int, unsigned int>& atom2label, std::vector<unsigned int>& free_labels,
             const arma::Col<double>& y, const double& alpha, const double& delta, const double& mu0,
             const double& lambda0, const double& alpha0, const double& beta0, arma::Col<unsigned int>& allocation,
             const bool& gibbs, const bool& hyperpar_alpha, const bool& hyperpar_delta,
             const bool& hyperpar_baseline, const double& a0, const double& b0, const double& lwr_bound,
             const double& upr_bound, const double& m0, const double& V0, const double& L1, const double& L2,
             const double& A1, const double& A2, const double& B1, const double& B2, const double& scale,
             const double& slice_max_iter);

  void set(const unsigned int& i) { current_obs = y(i); }
  void update_par(const unsigned int& k, double s) {
    centred_update(atom_sizes[k], mean_y[k], ss_y[k], current_obs, s);
    refresh(k);
  }
  double log_pred(const unsigned int& k) const {
    return gauss2_pred(pred_c[k], alpha_n[k], beta_n[k], lambda_n[k], mu_n[k], current_obs);
  }
  double log_pred_prior() const {
    const double e = current_obs - mu0;
    return pred0_const - (0.5 + alpha0) * std::log(pred0_scale * e * e + 1.0);
  }
  void add_new_atom() {
    atom_sizes.push_back(0.0);
    mean_y.push_back(0.0);
    ss_y.push_back(0.0);
    mu_n.push_back(mu0);
    lambda_n.push_back(lambda0);
    alpha_n.push_back(alpha0);
    beta_n.push_back(beta0);
    pred_c.push_back(pred_c_empty);
  }
  void copy_atom(const unsigned int& to, const unsigned int& from) {
    copy_slot(to, from, atom_sizes, mean_y, ss_y, mu_n, lambda_n, alpha_n, beta_n, pred_c);
  }
  void delete_last_atom() { pop_slot(atom_sizes, mean_y, ss_y, mu_n, lambda_n, alpha_n, beta_n, pred_c); }
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const;
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

 private:
  std::vector<double> pred_c;
  // lgamma(a + 1/2) - lgamma(a) at a = alpha0 + m/2: the part of the predictive
  // constant that depends only on a component's size m
  lgamma_steps half_steps;
  double pred_c_empty;  // pred_c of an empty slot under the current baseline
  void refresh_pred0() {
    pred0_const = std::lgamma(alpha0 + 0.5) - std::lgamma(alpha0) - 0.5 * std::log(2.0 * beta0 * (1.0 / lambda0 + 1.0));
    pred0_scale = 0.5 / (1.0 / lambda0 + 1.0) / beta0;
  }
  void refresh(const std::size_t& k) {
    gauss2_posterior(atom_sizes[k], mean_y[k], ss_y[k], mu0, lambda0, alpha0, beta0, mu_n[k], lambda_n[k],
                     alpha_n[k], beta_n[k]);
    pred_c[k] = gauss2_pred_const_from(half_steps(atom_sizes[k]), beta_n[k], lambda_n[k]);
  }
  double log_post_from(const std::vector<double>& sizes, const std::vector<double>& lam,
                       const std::vector<double>& an, const std::vector<double>& bn) const;
};

static_assert(check_kernel_contract<Gauss2>(), "");
static_assert(check_inf_kernel_contract<inf_Gauss2>(), "");
