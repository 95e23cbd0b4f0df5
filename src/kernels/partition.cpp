/*
 * Turns a starting allocation into per-atom counts and a stored log posterior, then keeps only
 * those counts, which the sampler changes one observation at a time through update_par. Partition
 * has a fixed number K of atoms with a Dirichlet weight vector. inf_Partition takes its atoms from
 * relabel_allocation and fills the label maps for that count. Both send alpha (and delta) updates
 * through update_hyperpars_in_order, which asks hyperpar_lfc for a target by index. check rebuilds
 * the counts from an allocation and reports how far the stored log_post has moved from them.
 */
#include <RcppArmadillo.h>

#include "kernels/partition.h"

#include "kernels/common.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// The two kernel classes without a likelihood of partition.h, Partition
// (finite) and inf_Partition (Pitman-Yor): their constructors, log posterior of
// the partition, updates of alpha (and delta), draws of the weights, and checks.

// ---------------------------------------------------------------- Partition

Partition::Partition(std::vector<std::vector<unsigned int>>& cluster_members, const unsigned int& K,
                     const arma::Col<double>& alpha_, const arma::Col<unsigned int>& allocation, const bool& gibbs,
                     const bool& hyperpar_alpha_, const bool& hyperpar_baseline_, const double& a0_,
                     const double& b0_, const double& scale_, const double& slice_max_iter_)
    : hyperpar_alpha(hyperpar_alpha_),
      hyperpar_baseline(hyperpar_baseline_),
      a0(a0_),
      b0(b0_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(K),
      alpha(alpha_),
      n_obs(allocation.n_elem),
      atom_sizes(K, arma::fill::zeros),
      log_post(0.0) {
  // This runs before the counting loop, so a bad alpha stops construction before cluster_members
  // is touched.
  check_finite_start(alpha);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    atom_sizes(k) += 1.0;
    // Member lists are filled only when gibbs is false; at() throws std::out_of_range for a label
    // at or past the end of cluster_members.
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  // The log posterior of the starting counts; check later recomputes the same function from an
  // allocation and compares.
  log_post = log_post_from(atom_sizes);
}

// Adds lgamma(alpha_k + n_k) over the atoms: alpha = (1, 1) with sizes (2, 0) gives lgamma(3) +
// lgamma(1) = log 2.
double Partition::log_post_from(const arma::Col<double>& sizes) const {
  double lp = 0.0;
  for (unsigned int k = 0; k < n_atoms; ++k) lp += std::lgamma(alpha(k) + sizes(k));
  // finite_alpha_terms gets only alpha(0), so these terms see the first entry of alpha alone.
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), n_atoms, n_obs, a0, b0);
  return lp;
}

double Partition::hyperpar_lfc(const double& z, unsigned int which) const {
  // Index 0 is alpha; any other index gives a flat 0.
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  return 0.0;
}

// The baseline flag has no effect: there is no baseline.
void Partition::update_hyperpars() { update_hyperpars_in_order(*this, {}); }

void Partition::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  // Weights ~ Dirichlet(alpha + counts); head(n_atoms) keeps the alpha entries and the counts the
  // same length.
  draw.push_back(rdirichlet(arma::Col<double>(alpha.head(n_atoms) + atom_sizes)), "w");
  finish_draw(*this, draw, out, {});
}

void Partition::check(const arma::Col<unsigned int>& allocation) const {
  arma::Col<double> sizes(n_atoms, arma::fill::zeros);
  // Each allocation(i) must lie below n_atoms.
  for (arma::uword i = 0; i < allocation.n_elem; ++i) sizes(allocation(i)) += 1.0;
  report_log_post_diff(log_post, log_post_from(sizes));
}

// ------------------------------------------------------------ inf_Partition

inf_Partition::inf_Partition(std::vector<std::vector<unsigned int>>& cluster_members,
                             std::unordered_map<unsigned int, unsigned int>& label2atom,
                             std::unordered_map<unsigned int, unsigned int>& atom2label,
                             std::vector<unsigned int>& free_labels, const double& alpha_, const double& delta_,
                             arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha_,
                             const bool& hyperpar_delta_, const bool& hyperpar_baseline_, const double& a0_,
                             const double& b0_, const double& lwr_bound_, const double& upr_bound_,
                             const double& scale_, const double& slice_max_iter_)
    : hyperpar_alpha(hyperpar_alpha_),
      hyperpar_delta(hyperpar_delta_),
      hyperpar_baseline(hyperpar_baseline_),
      a0(a0_),
      b0(b0_),
      lwr_bound(lwr_bound_),
      upr_bound(upr_bound_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(0),
      alpha(alpha_),
      delta(delta_),
      n_obs(allocation.n_elem),
      log_post(0.0) {
  // Rejects an empty data set before any atom is built.
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  // An atom needs at least one observation, so n_obs bounds the number of atoms.
  atom_sizes.reserve(n_obs);
  // Both callbacks do nothing, since this kernel keeps no per-atom data besides the counts that
  // relabel_allocation fills.
  n_atoms = relabel_allocation(cluster_members, label2atom, allocation, n_obs, gibbs, atom_sizes, [] {},
                               [](unsigned int, unsigned int) {});
  // The maps are rebuilt for the n_atoms atoms just labelled, with n_obs setting how many labels
  // there can be.
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  log_post = inf_partition_terms(atom_sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0,
                                 lwr_bound, upr_bound);
}

double inf_Partition::hyperpar_lfc(const double& z, unsigned int which) const {
  // Index 0 is alpha, 1 is delta; any other index gives 0.
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  return 0.0;
}

void inf_Partition::update_hyperpars() { update_hyperpars_in_order(*this, {}); }

void inf_Partition::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  // Weights come from the counts together with alpha and delta.
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  finish_draw(*this, draw, out, {});
}

void inf_Partition::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  std::vector<double> sizes;
  // The sizes come straight from the allocation, with labels grouped in order of first appearance,
  // so the check does not read the label maps.
  group_sizes_by_first_appearance(allocation, group, sizes);
  report_log_post_diff(log_post, inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta,
                                                     a0, b0, lwr_bound, upr_bound));
}
