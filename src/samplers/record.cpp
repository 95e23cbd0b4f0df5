#include "samplers/record.h"

void report_progress(unsigned int& checkpoint_idx, arma::Col<unsigned int>& checkpoints, const unsigned int& it,
                     const double& step, const unsigned int& burnin, const unsigned int& n_iter,
                     const arma::Col<unsigned int>& sampling_checkpoints) {
  if (!(step > 0.0)) return;
  if (it == burnin) {
    // End of the warm-up, whether or not burnin is one of its checkpoints.
    if (burnin > 0) Rcpp::Rcout << "Warm-up currently at 100%" << std::endl;
    checkpoint_idx = 0;
    checkpoints = sampling_checkpoints;
  } else if (it == checkpoints(checkpoint_idx)) {
    ++checkpoint_idx;
    const double percent = std::round(static_cast<double>(checkpoint_idx) * step * 1000.0) / 10.0;
    Rcpp::Rcout << (it < burnin ? "Warm-up currently at " : "Sampling currently at ") << percent << "%"
                << std::endl;
  }
  if (it == n_iter + burnin - 1) Rcpp::Rcout << "Sampling currently at 100%" << std::endl;
}
