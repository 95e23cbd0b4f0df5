/*
 * Per-iteration helpers for a chain driver: stopping with a message that places a failed log
 * posterior in warm-up or storage, storing one parameter draw and the slot-to-label map of a
 * stored iteration, printing progress percentages at checkpoints, and calling an R progress
 * function. `it` is the 0-based chain iteration throughout, with warm-up iterations first.
 */
#include "samplers/record.h"

#include <string>

#include "kernels/contract.h"

void stop_on_log_post(const double& log_post, const unsigned int& it, const fit_settings& st) {
  // With burnin 100, it 104 reads "stored iteration 5 of n_iter" and "iteration 105 of the chain".
  const std::string phase =
      it < st.burnin ? "warm-up iteration " + std::to_string(it + 1) + " of " + std::to_string(st.burnin)
                     : "stored iteration " + std::to_string(it - st.burnin + 1) + " of " + std::to_string(st.n_iter);
  Rcpp::stop("The running log posterior of the " + st.kernel + " kernel became " + kernel_detail::num(log_post) +
             " in " + phase + " (iteration " + std::to_string(it + 1) +
             " of the chain); the fit is stopped rather than return values that are not numbers. The data or the "
             "prior settings lie beyond what double precision can represent for this model.");
}

void store_draw(Rcpp::List& atoms, Rcpp::List& scratch, const unsigned int& j, const fit_settings& st) {
  if (scratch.size() != 1)
    Rcpp::stop("The " + st.kernel + " kernel appended " + std::to_string(scratch.size()) +
               " parameter draws for one stored iteration instead of one.");
  // The main fitting function sizes the list; a chain run with a shorter one (a
  // caller that appends) gets it sized here once, which keeps storage linear.
  if (static_cast<double>(atoms.size()) < static_cast<double>(st.n_iter)) {
    Rcpp::List sized(static_cast<R_xlen_t>(st.n_iter));
    for (R_xlen_t i = 0; i < atoms.size(); ++i) sized[i] = atoms[i];
    atoms = sized;
  }
  atoms[j] = scratch[0];
}

void store_atom_labels(Rcpp::List& labels, const std::unordered_map<unsigned int, unsigned int>& atom2label,
                       const unsigned int& n_atoms, const unsigned int& j) {
  // A label list shorter than j + 1 leaves this iteration unrecorded.
  if (static_cast<R_xlen_t>(j) >= labels.size()) return;
  Rcpp::NumericVector slot_labels(n_atoms);
  // Entry k holds the label of slot k; at() throws rather than inserting when a slot has no label.
  for (unsigned int k = 0; k < n_atoms; ++k) slot_labels[k] = atom2label.at(k);
  labels[j] = slot_labels;
}

void report_progress(unsigned int& checkpoint_idx, arma::Col<unsigned int>& checkpoints, const unsigned int& it,
                     const double& step, const unsigned int& burnin, const unsigned int& n_iter,
                     const arma::Col<unsigned int>& sampling_checkpoints) {
  if (!(step > 0.0)) return;
  if (it == burnin) {
    // End of the warm-up, whether or not burnin is one of its checkpoints.
    if (burnin > 0) Rcpp::Rcout << "Warm-up currently at 100%" << std::endl;
    // The sampling checkpoints replace the warm-up ones and are counted from their start.
    checkpoint_idx = 0;
    checkpoints = sampling_checkpoints;
  } else if (it == checkpoints(checkpoint_idx)) {
    ++checkpoint_idx;
    // With step 0.25, the second checkpoint gives round(0.5 * 1000) / 10 = 50%.
    const double percent = std::round(static_cast<double>(checkpoint_idx) * step * 1000.0) / 10.0;
    Rcpp::Rcout << (it < burnin ? "Warm-up currently at " : "Sampling currently at ") << percent << "%"
                << std::endl;
  }
  if (it == n_iter + burnin - 1) Rcpp::Rcout << "Sampling currently at 100%" << std::endl;
}

void report_to_progress_function(const fit_settings& st, const unsigned int& it) {
  const unsigned int done = it + 1;
  // Calls back every progress_every completed iterations and always after the last one.
  if (done % st.progress_every != 0 && done != st.burnin + st.n_iter) return;
  // R's generator state is saved before the R callback and reloaded after it, so the chain's later
  // draws continue from whatever the callback left.
  PutRNGstate();
  Rcpp::Function progress(static_cast<SEXP>(st.progress));
  progress(static_cast<double>(done));
  GetRNGstate();
}
