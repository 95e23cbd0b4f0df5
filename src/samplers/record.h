#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>

// Bookkeeping at the end of every iteration of every chain, warm-up included.
//
// For a stored iteration (it >= burnin; j = it - burnin) it writes log_p[j],
// n_pred_calls[j], the cluster count (Pitman-Yor), entropy[j], one parameter draw
// (when atoms are requested; the kernel draws it from R's generator) and row j of
// the partitions matrix (when partitions are requested). Then it prints the progress
// lines and checks for a user interrupt, which draws no random number, so a fit that
// is not interrupted repeats exactly.
//
// The predictive-call count of one iteration can exceed 32 bits (thin x n_updates x
// K), so it arrives as a 64-bit integer and is stored as a double.

// Progress lines and the switch from the warm-up to the sampling checkpoints. Prints
// nothing and changes nothing when step is not positive.
void report_progress(unsigned int& checkpoint_idx, arma::Col<unsigned int>& checkpoints, const unsigned int& it,
                     const double& step, const unsigned int& burnin, const unsigned int& n_iter,
                     const arma::Col<unsigned int>& sampling_checkpoints);

// Entropy of the partition from the component sizes; empty components add nothing.
template <class K>
double partition_entropy(const K& kernel) {
  const double n = static_cast<double>(kernel.n_obs);
  double H = 0.0;
  for (unsigned int k = 0; k < kernel.n_atoms; ++k) {
    const double size = kernel.atom_sizes[k];
    if (!(size > 0.0)) continue;
    const double p = size / n;
    H -= p * std::log(p);
  }
  return H;
}

// What every chain records: the traces of a stored iteration (the cluster count only
// when a trace for it is given), then the progress lines and the interrupt check.
template <class K>
void record_iteration_into(K& kernel, unsigned int& checkpoint_idx, arma::Col<unsigned int>& checkpoints,
                           arma::Col<double>& log_p, arma::Col<double>& n_pred_calls,
                           arma::Col<unsigned int>* cluster_count, arma::Col<double>& entropy,
                           const unsigned int& it, const double& step, const unsigned int& burnin,
                           const unsigned int& n_iter, const arma::Col<unsigned int>& sampling_checkpoints,
                           const std::uint64_t pred_calls, const bool return_partitions, const bool return_atoms,
                           arma::Mat<unsigned int>& partitions, Rcpp::List& atoms,
                           const arma::Col<unsigned int>& allocation) {
  if (it >= burnin) {
    const unsigned int j = it - burnin;
    log_p(j) = kernel.log_post;
    n_pred_calls(j) = static_cast<double>(pred_calls);
    if (cluster_count != nullptr) (*cluster_count)(j) = kernel.n_atoms;
    entropy(j) = partition_entropy(kernel);
    if (return_atoms) kernel.save_parameters(atoms);
    if (return_partitions) partitions.row(j) = allocation.t();
  }
  report_progress(checkpoint_idx, checkpoints, it, step, burnin, n_iter, sampling_checkpoints);
  Rcpp::checkUserInterrupt();
}

// Finite mixtures.
template <class K>
void record_iteration(K& kernel, unsigned int& checkpoint_idx, arma::Col<unsigned int>& checkpoints,
                      arma::Col<double>& log_p, arma::Col<double>& n_pred_calls, arma::Col<double>& entropy,
                      const unsigned int& it, const double& step, const unsigned int& burnin,
                      const unsigned int& n_iter, const arma::Col<unsigned int>& sampling_checkpoints,
                      const std::uint64_t pred_calls, const bool return_partitions, const bool return_atoms,
                      arma::Mat<unsigned int>& partitions, Rcpp::List& atoms,
                      const arma::Col<unsigned int>& allocation) {
  record_iteration_into(kernel, checkpoint_idx, checkpoints, log_p, n_pred_calls, nullptr, entropy, it, step,
                        burnin, n_iter, sampling_checkpoints, pred_calls, return_partitions, return_atoms,
                        partitions, atoms, allocation);
}

// Pitman-Yor mixtures: also the number of clusters.
template <class K>
void record_iteration(K& kernel, unsigned int& checkpoint_idx, arma::Col<unsigned int>& checkpoints,
                      arma::Col<double>& log_p, arma::Col<double>& n_pred_calls,
                      arma::Col<unsigned int>& cluster_count, arma::Col<double>& entropy, const unsigned int& it,
                      const double& step, const unsigned int& burnin, const unsigned int& n_iter,
                      const arma::Col<unsigned int>& sampling_checkpoints, const std::uint64_t pred_calls,
                      const bool return_partitions, const bool return_atoms, arma::Mat<unsigned int>& partitions,
                      Rcpp::List& atoms, const arma::Col<unsigned int>& allocation) {
  record_iteration_into(kernel, checkpoint_idx, checkpoints, log_p, n_pred_calls, &cluster_count, entropy, it,
                        step, burnin, n_iter, sampling_checkpoints, pred_calls, return_partitions, return_atoms,
                        partitions, atoms, allocation);
}
