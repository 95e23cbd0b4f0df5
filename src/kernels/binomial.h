#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "utils/utils.h"

// Binomial counts (y_i successes out of N_i trials) with a Beta(alpha0, beta0) prior
// on each component's success probability; probabilities and weights are integrated
// out and the binomial coefficients dropped. Each component keeps its numbers of
// successes and failures, exact in doubles, and derives alpha_n = alpha0 + (its
// successes) and beta_n = beta0 + (its failures) from them afresh on every change, so
// an emptied component is exactly at the prior (an incremental alpha0 + y - y leaves a
// residue that a small baseline value turns into a Beta function of 0).
//
// Failures N - y are formed in floating point, never as an unsigned difference: the
// driver refuses data with y > N, and the kernel must not turn such a pair into a
// count near 2^32 if it ever sees one.
//
// Each component also caches lbeta(alpha_n, beta_n), the term its predictive score
// subtracts; the cache is refreshed with the same function whenever the pair changes,
// so scores equal the uncached formula bit for bit.

class Binom {
public:
  const arma::Col<unsigned int>& y;
  const arma::Col<unsigned int>& trials;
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
  arma::Col<double> n_succ, n_fail;  // the members' successes and failures
  unsigned int current_obs[2];  // successes and trials of the loaded observation

  arma::Col<double> lbeta_n;   // lbeta(alpha_n, beta_n) per component
  double succ, fail;           // current successes and failures as doubles

  Binom(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Col<unsigned int>& y,
        const arma::Col<unsigned int>& trials, const unsigned int& K, const arma::Col<double>& alpha,
        const double& alpha0, const double& beta0, const arma::Col<unsigned int>& allocation,
        const bool& gibbs, const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0,
        const double& b0, const double& A1, const double& A2, const double& B1, const double& B2,
        const double& scale, const double& slice_max_iter);

  void set(const unsigned int& i) {
    current_obs[0] = y(i);
    current_obs[1] = trials(i);
    succ = static_cast<double>(current_obs[0]);
    fail = static_cast<double>(current_obs[1]) - succ;
  }
  void update_par(const unsigned int& k, double s) {
    atom_sizes(k) += s;
    if (current_obs[1] == 0 && current_obs[0] == 0) return;  // no trials: only the size moves
    const bool left = atom_sizes(k) > 0.0;  // exactly no data once the last member is out
    n_succ(k) = left ? n_succ(k) + succ * s : 0.0;
    n_fail(k) = left ? n_fail(k) + fail * s : 0.0;
    alpha_n(k) = alpha0 + n_succ(k);
    beta_n(k) = beta0 + n_fail(k);
    lbeta_n(k) = lbeta(alpha_n(k), beta_n(k));
  }
  // beta-binomial log probability of the current pair, binomial coefficient left out
  // (the failures are added as a count, not as trials + beta_n - successes, which
  // loses a small beta_n)
  double log_pred(const unsigned int& k) const {
    return lbeta(succ + alpha_n(k), fail + beta_n(k)) - lbeta_n(k);
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double log_posterior(const arma::Col<double>& sizes, const arma::Col<double>& a_n,
                       const arma::Col<double>& b_n) const;
};

class inf_Binom {
public:
  const arma::Col<unsigned int>& y;
  const arma::Col<unsigned int>& trials;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  double A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  double alpha, delta;
  double alpha0, beta0;
  double lbeta0;  // lbeta(alpha0, beta0)
  unsigned int n_obs;
  std::vector<double> atom_sizes;
  double log_post;
  std::vector<double> alpha_n, beta_n;
  std::vector<double> n_succ, n_fail;  // the members' successes and failures
  unsigned int current_obs[2];

  std::vector<double> lbeta_n;
  double succ, fail;

  inf_Binom(std::vector<std::vector<unsigned int>>& cluster_members,
            std::unordered_map<unsigned int, unsigned int>& label2atom,
            std::unordered_map<unsigned int, unsigned int>& atom2label,
            std::vector<unsigned int>& free_labels, const arma::Col<unsigned int>& y,
            const arma::Col<unsigned int>& trials, const double& alpha, const double& delta,
            const double& alpha0, const double& beta0, arma::Col<unsigned int>& allocation,
            const bool& gibbs, const bool& hyperpar_alpha, const bool& hyperpar_delta,
            const bool& hyperpar_baseline, const double& a0, const double& b0, const double& lwr_bound,
            const double& upr_bound, const double& A1, const double& A2, const double& B1,
            const double& B2, const double& scale, const double& slice_max_iter);

  void set(const unsigned int& i) {
    current_obs[0] = y(i);
    current_obs[1] = trials(i);
    succ = static_cast<double>(current_obs[0]);
    fail = static_cast<double>(current_obs[1]) - succ;
  }
  void update_par(const unsigned int& k, double s) {
    atom_sizes[k] += s;
    if (current_obs[1] == 0 && current_obs[0] == 0) return;
    const bool left = atom_sizes[k] > 0.0;
    n_succ[k] = left ? n_succ[k] + succ * s : 0.0;
    n_fail[k] = left ? n_fail[k] + fail * s : 0.0;
    alpha_n[k] = alpha0 + n_succ[k];
    beta_n[k] = beta0 + n_fail[k];
    lbeta_n[k] = lbeta(alpha_n[k], beta_n[k]);
  }
  double log_pred(const unsigned int& k) const { return lbeta(succ + alpha_n[k], fail + beta_n[k]) - lbeta_n[k]; }
  double log_pred_prior() const { return lbeta(succ + alpha0, fail + beta0) - lbeta0; }
  void add_new_atom() {
    atom_sizes.push_back(0.0);
    alpha_n.push_back(alpha0);
    beta_n.push_back(beta0);
    n_succ.push_back(0.0);
    n_fail.push_back(0.0);
    lbeta_n.push_back(lbeta0);
  }
  void copy_atom(const unsigned int& to, const unsigned int& from) {
    copy_slot(to, from, atom_sizes, alpha_n, beta_n, n_succ, n_fail, lbeta_n);
  }
  void delete_last_atom() { pop_slot(atom_sizes, alpha_n, beta_n, n_succ, n_fail, lbeta_n); }
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const { return lbeta_n[k] - lbeta0; }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double log_posterior(const std::vector<double>& sizes, const std::vector<double>& a_n,
                       const std::vector<double>& b_n) const;
};

static_assert(check_kernel_contract<Binom>(), "");
static_assert(check_inf_kernel_contract<inf_Binom>(), "");
