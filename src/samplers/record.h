#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>

#include "samplers/fit_state.h"

// Bookkeeping at the end of every iteration of every chain, warm-up included.
//
// First it stops the fit when the running log posterior is not a finite number: a
// chain that has lost its log posterior has lost the weights of every move too, and
// traces of NaN must never come back to R as a result. Then, for a stored iteration
// (it >= burnin; j = it - burnin) it writes log_p[j], n_pred_calls[j], the cluster
// count (Pitman-Yor), entropy[j], one parameter draw (when atoms are requested; the
// kernel draws it from R's generator) and row j of the partitions matrix (when
// partitions are requested). Then it prints the progress lines, tells the progress
// function, if the fit has one, and checks for a user interrupt, which draws no
// random number, so a fit that is not interrupted repeats exactly.
//
// The atoms list holds n_iter slots (the main fitting function sizes it; a shorter
// list is sized here on the first stored draw). The kernel appends its draw to a
// fresh empty list (save_parameters appends, and appending to the long list would
// copy it every time: quadratic in n_iter), whose one element then takes slot j.
//
// A Pitman-Yor draw lists its components by slot, and the allocation holds cluster
// labels; the slot -> label map of each stored draw is kept beside it (no random
// number is taken for it), so that draws and partitions can be read together.
//
// The predictive-call count of one iteration can exceed 32 bits (thin x n_updates x
// K), so it arrives as a 64-bit integer and is stored as a double.

// Progress lines and the switch from the warm-up to the sampling checkpoints. Prints
// nothing and changes nothing when step is not positive.
void report_progress(unsigned int& checkpoint_idx, arma::Col<unsigned int>& checkpoints, const unsigned int& it,
                     const double& step, const unsigned int& burnin, const unsigned int& n_iter,
                     const arma::Col<unsigned int>& sampling_checkpoints);

// Calls the fit's progress function (when it has one) after every progress_every-th
// iteration and after the last. R's generator state is handed to R and taken back
// around the call, so whatever the function does with it, the chain's stream goes on
// where it was.
void report_to_progress_function(const fit_settings& st, const unsigned int& it);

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

// Stops the fit with a message naming the iteration and the kernel.
[[noreturn]] void stop_on_log_post(const double& log_post, const unsigned int& it, const fit_settings& st);

// Puts the one draw that save_parameters appended to `scratch` into slot j of atoms.
void store_draw(Rcpp::List& atoms, Rcpp::List& scratch, const unsigned int& j, const fit_settings& st);

// Keeps, as entry j of `labels` (when it is sized), the cluster label of every slot.
void store_atom_labels(Rcpp::List& labels, const std::unordered_map<unsigned int, unsigned int>& atom2label,
                       const unsigned int& n_atoms, const unsigned int& j);

// What every chain records after an iteration: for a stored one (it >= burnin) the
// traces, the cluster count of a Pitman-Yor fit, a parameter draw and the partition
// when asked for; then the progress lines and the interrupt check.
template <class K>
void record_iteration(K& kernel, chain_context& ctx, unsigned int& checkpoint_idx, const unsigned int& it,
                      const std::uint64_t pred_calls) {
  const fit_settings& st = ctx.settings;
  fit_containers& out = ctx.out;
  if (!std::isfinite(kernel.log_post)) stop_on_log_post(kernel.log_post, it, st);
  if (st.K == 0 && it < st.burnin && kernel.n_atoms > out.warmup_max_clusters)
    out.warmup_max_clusters = kernel.n_atoms;
  if (it >= st.burnin) {
    const unsigned int j = it - st.burnin;
    out.log_p(j) = kernel.log_post;
    out.n_pred_calls(j) = static_cast<double>(pred_calls);
    if (st.K == 0) out.cluster_count(j) = kernel.n_atoms;
    out.entropy(j) = partition_entropy(kernel);
    if (st.return_atoms) {
      Rcpp::List scratch;
      kernel.save_parameters(scratch);
      store_draw(out.atoms, scratch, j, st);
      if (st.K == 0) store_atom_labels(out.atom_labels, ctx.atom2label, kernel.n_atoms, j);
    }
    if (st.return_partitions) out.partitions.row(j) = ctx.allocation.t();
  }
  report_progress(checkpoint_idx, ctx.warmup_checkpoints, it, st.step, st.burnin, st.n_iter,
                  ctx.sampling_checkpoints);
  if (st.progress_every > 0) report_to_progress_function(st, it);
  Rcpp::checkUserInterrupt();
}
