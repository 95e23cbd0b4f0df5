#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "kernels/contract.h"

// Binary vectors of length D: coordinate j of an observation in component k is
// Bernoulli(theta_kj) with theta_kj ~ Beta(alpha0, beta0), one pair for all coordinates
// and components; the theta's and the weights are integrated out. A component keeps its
// size n_k and its counts of ones c_kj (data only: alpha0 and beta0 enter each formula).
// An entry counts as a success when it equals 1 and as a failure otherwise.
//
// The predictive score is a sum of D logarithms of per-coordinate predictive
// probabilities. Because it is evaluated for many candidate components per moved
// observation, every component caches log(alpha0 + c_kj), log(beta0 + n_k - c_kj) and
// log(alpha0 + beta0 + n_k), refreshed with the same expressions whenever the component
// or the baseline changes; a score then costs D additions and gives the uncached result
// bit for bit. Counts of failures are formed as n_k - c_kj before beta0 is added: a
// beta0 below 1e-16 would otherwise vanish in beta0 + n_k and leave log(0).

class MBern {
public:
  const arma::Mat<unsigned int>& y;
  bool hyperpar_alpha, hyperpar_baseline;
  double a0, b0;
  double A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  arma::Col<double> alpha;
  double alpha0, beta0;
  unsigned int n_obs;
  arma::Col<double> atom_sizes;
  arma::Mat<double> n_ones;  // D x K
  double log_post;
  arma::Col<unsigned int> current_obs;

  arma::Mat<double> log_succ;  // D x K: log(alpha0 + c_kj)
  arma::Mat<double> log_fail;  // D x K: log(beta0 + n_k - c_kj)
  arma::Col<double> log_tot;   // K: log(alpha0 + beta0 + n_k)

  MBern(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<unsigned int>& y,
        const unsigned int& K, const arma::Col<double>& alpha, const double& alpha0, const double& beta0,
        const arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha,
        const bool& hyperpar_baseline, const double& a0, const double& b0, const double& A1,
        const double& A2, const double& B1, const double& B2, const double& scale,
        const double& slice_max_iter);

  // copies row i into current_obs (Armadillo checks i; no allocation)
  void set(const unsigned int& i) {
    const arma::subview_row<unsigned int> r = y.row(i);
    for (unsigned int j = 0; j < D; ++j) current_obs[j] = r[j];
  }
  void update_par(const unsigned int& k, double s) {
    atom_sizes(k) += s;  // checks k
    double* c = n_ones.colptr(k);
    for (unsigned int j = 0; j < D; ++j)
      if (current_obs[j] == 1u) c[j] += s;
    refresh(k);
  }
  // product of the D Beta-Bernoulli predictive probabilities, on the log scale
  double log_pred(const unsigned int& k) const {
    double out = -static_cast<double>(D) * log_tot(k);  // checks k
    const double* ls = log_succ.colptr(k);
    const double* lf = log_fail.colptr(k);
    for (unsigned int j = 0; j < D; ++j) out += (current_obs[j] == 1u) ? ls[j] : lf[j];
    return out;
  }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double log_posterior(const arma::Col<double>& sizes, const arma::Mat<double>& ones) const;

private:
  void refresh(const unsigned int& k) {
    const double n = atom_sizes(k);
    log_tot(k) = std::log(alpha0 + beta0 + n);
    const double* c = n_ones.colptr(k);
    double* ls = log_succ.colptr(k);
    double* lf = log_fail.colptr(k);
    for (unsigned int j = 0; j < D; ++j) {
      ls[j] = std::log(c[j] + alpha0);
      lf[j] = std::log(beta0 + (n - c[j]));
    }
  }
};

class inf_MBern {
public:
  const arma::Mat<unsigned int>& y;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  double A1, A2, B1, B2;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  double alpha, delta;
  double alpha0, beta0;
  double pred0_const;            // -D log(alpha0 + beta0)
  double log_alpha0, log_beta0;
  double log_ab0;                // log(alpha0 + beta0): log_tot of an empty slot
  arma::Col<double> empty_counts;  // D zeros
  unsigned int n_obs;
  std::vector<double> atom_sizes;
  // Per-slot count vectors. The vector of vectors may hold more entries than there
  // are slots: a deleted slot's vector stays allocated and is reused by the next
  // add_new_atom, so opening and closing components never allocates memory. The
  // number of slots is the length of atom_sizes.
  std::vector<arma::Col<double>> n_ones;
  double log_post;
  arma::Col<unsigned int> current_obs;

  // caches, laid out like n_ones (see the class comment of MBern)
  std::vector<arma::Col<double>> log_succ, log_fail;
  std::vector<double> log_tot;
  arma::Col<double> empty_log_succ, empty_log_fail;  // caches of an empty slot

  inf_MBern(std::vector<std::vector<unsigned int>>& cluster_members,
            std::unordered_map<unsigned int, unsigned int>& label2atom,
            std::unordered_map<unsigned int, unsigned int>& atom2label,
            std::vector<unsigned int>& free_labels, const arma::Mat<unsigned int>& y, const double& alpha,
            const double& delta, const double& alpha0, const double& beta0,
            arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha,
            const bool& hyperpar_delta, const bool& hyperpar_baseline, const double& a0, const double& b0,
            const double& lwr_bound, const double& upr_bound, const double& A1, const double& A2,
            const double& B1, const double& B2, const double& scale, const double& slice_max_iter);

  void set(const unsigned int& i) {
    const arma::subview_row<unsigned int> r = y.row(i);
    for (unsigned int j = 0; j < D; ++j) current_obs[j] = r[j];
  }
  void update_par(const unsigned int& k, double s) {
    atom_sizes[k] += s;
    double* c = n_ones[k].memptr();
    for (unsigned int j = 0; j < D; ++j)
      if (current_obs[j] == 1u) c[j] += s;
    refresh(k);
  }
  double log_pred(const unsigned int& k) const {
    double out = -static_cast<double>(D) * log_tot[k];
    const double* ls = log_succ[k].memptr();
    const double* lf = log_fail[k].memptr();
    for (unsigned int j = 0; j < D; ++j) out += (current_obs[j] == 1u) ? ls[j] : lf[j];
    return out;
  }
  // equals log_pred of an empty slot, without a logarithm
  double log_pred_prior() const {
    double out = pred0_const;
    for (unsigned int j = 0; j < D; ++j) out += (current_obs[j] == 1u) ? log_alpha0 : log_beta0;
    return out;
  }
  void add_new_atom() { append_slot(); }
  void copy_atom(const unsigned int& to, const unsigned int& from) {
    if (to == from) return;
    atom_sizes[to] = atom_sizes[from];
    log_tot[to] = log_tot[from];
    n_ones[to] = n_ones[from];  // equal lengths: Armadillo copies in place
    log_succ[to] = log_succ[from];
    log_fail[to] = log_fail[from];
  }
  // the slot's vectors stay in the pool for the next add_new_atom
  void delete_last_atom() {
    atom_sizes.pop_back();
    log_tot.pop_back();
  }
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const;
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double log_posterior(const std::vector<double>& sizes, const std::vector<arma::Col<double>>& ones) const;

private:
  void refresh(const unsigned int& k) {
    const double n = atom_sizes[k];
    log_tot[k] = std::log(alpha0 + beta0 + n);
    const double* c = n_ones[k].memptr();
    double* ls = log_succ[k].memptr();
    double* lf = log_fail[k].memptr();
    for (unsigned int j = 0; j < D; ++j) {
      ls[j] = std::log(c[j] + alpha0);
      lf[j] = std::log(beta0 + (n - c[j]));
    }
  }
  void refresh_baseline();
  void append_slot() {
    const std::size_t m = atom_sizes.size();
    atom_sizes.push_back(0.0);
    log_tot.push_back(log_ab0);
    if (n_ones.size() > m) {
      // reuse the vectors a deleted slot left behind (same length: no allocation)
      n_ones[m] = empty_counts;
      log_succ[m] = empty_log_succ;
      log_fail[m] = empty_log_fail;
    } else {
      n_ones.push_back(empty_counts);
      log_succ.push_back(empty_log_succ);
      log_fail.push_back(empty_log_fail);
    }
  }
};

static_assert(check_kernel_contract<MBern>(), "");
static_assert(check_inf_kernel_contract<inf_MBern>(), "");
