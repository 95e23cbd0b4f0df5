/*
 * Likelihood-free kernels: log_pred and log_marginal return 0, so every observation scores the
 * same in every atom and only the counts and alpha (and delta) move the allocation. Each class
 * keeps its atom counts as doubles, which update_par shifts by s, plus the hyperparameters that
 * hyperpar_lfc scores. inf_Partition also supports the atom operations of the unbounded kernel:
 * appending an empty atom, copying, merging into the last slot and dropping the last slot. The
 * static_asserts at the end check both classes against their kernel contracts when this header is
 * compiled.
 */
#pragma once
#include <RcppArmadillo.h>

#include <unordered_map>
#include <vector>

#include "kernels/contract.h"

// Kernels without a likelihood: the fit samples the allocation from the prior
// partition model alone (Dirichlet-multinomial, or the Pitman-Yor exchangeable
// partition probability), with alpha (and delta) optionally sampled.
class Partition {
 public:
  // hyperpar_alpha decides whether log_post_from adds the alpha terms.
  bool hyperpar_alpha, hyperpar_baseline;  // the baseline flag has no effect
  double a0, b0;                           // Gamma(a0, b0) prior of alpha
  double scale;
  // The constructor passes the given count through slice_budget before storing it.
  unsigned int slice_max_iter;
  // Fixed at K; every loop over atoms in the .cpp runs to it.
  unsigned int n_atoms;
  // log_post_from reads alpha(k) for each k below n_atoms, so alpha needs at least n_atoms
  // entries.
  arma::Col<double> alpha;
  unsigned int n_obs;
  // Doubles, so update_par can add a signed amount directly.
  arma::Col<double> atom_sizes;
  // Set once by the constructor; check compares it with a fresh recomputation.
  double log_post;

  Partition(std::vector<std::vector<unsigned int>>& cluster_members, const unsigned int& K,
            const arma::Col<double>& alpha, const arma::Col<unsigned int>& allocation, const bool& gibbs,
            const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
            const double& scale, const double& slice_max_iter);

  // There is no per-observation state to load.
  void set(const unsigned int&) {}
  // s is added as given: +1 adds an observation to atom k and -1 removes one.
  void update_par(const unsigned int& k, double s) { atom_sizes(k) += s; }
  double log_pred(const unsigned int&) const { return 0.0; }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  // No atom parameters depend on a baseline.
  void update_atoms(double, unsigned int) {}
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

 private:
  double log_post_from(const arma::Col<double>& sizes) const;
};

class inf_Partition {
 public:
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0;                // alpha ~ Uniform(a0, b0)
  double lwr_bound, upr_bound;  // delta ~ Uniform(lwr_bound, upr_bound)
  double scale;
  unsigned int slice_max_iter;
  // Set by relabel_allocation in the constructor; add_new_atom and delete_last_atom change only
  // atom_sizes.
  unsigned int n_atoms;
  double alpha, delta;
  unsigned int n_obs;
  // Grows and shrinks with the atom operations below; its size is the live atom count.
  std::vector<double> atom_sizes;
  double log_post;

  inf_Partition(std::vector<std::vector<unsigned int>>& cluster_members,
                std::unordered_map<unsigned int, unsigned int>& label2atom,
                std::unordered_map<unsigned int, unsigned int>& atom2label, std::vector<unsigned int>& free_labels,
                const double& alpha, const double& delta, arma::Col<unsigned int>& allocation, const bool& gibbs,
                const bool& hyperpar_alpha, const bool& hyperpar_delta, const bool& hyperpar_baseline,
                const double& a0, const double& b0, const double& lwr_bound, const double& upr_bound,
                const double& scale, const double& slice_max_iter);

  void set(const unsigned int&) {}
  void update_par(const unsigned int& k, double s) { atom_sizes[k] += s; }
  double log_pred(const unsigned int&) const { return 0.0; }
  double log_pred_prior() const { return 0.0; }
  // A new atom starts with no members.
  void add_new_atom() { atom_sizes.push_back(0.0); }
  void copy_atom(const unsigned int& to, const unsigned int& from) { atom_sizes[to] = atom_sizes[from]; }
  void delete_last_atom() { atom_sizes.pop_back(); }
  // The merged count goes into the last slot, so the caller makes room first with add_new_atom:
  // sizes (3, 5, 0) merged from 0 and 1 become (3, 5, 8).
  void merge_atoms(const unsigned int& k1, const unsigned int& k2) {
    atom_sizes.back() = atom_sizes[k1] + atom_sizes[k2];
  }
  double log_marginal(const unsigned int&) const { return 0.0; }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double, unsigned int) {}
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;
};

// Fails compilation if either class lacks a member its contract requires.
static_assert(check_kernel_contract<Partition>(), "");
static_assert(check_inf_kernel_contract<inf_Partition>(), "");
