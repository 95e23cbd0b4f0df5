#include <RcppArmadillo.h>
#include "driver/settings.h"

// Reads the settings of a fit as the main fitting function does, then forces a
// garbage collection and churns the heap with vectors of the pair-weight matrix's
// size, so that a matrix the settings point to without protecting it would be
// reclaimed and overwritten. Returns the pair weights the settings hold.
// [[Rcpp::export]]
Rcpp::NumericVector h_fit_nu_weights_after_gc(const Rcpp::RObject& data, const unsigned int& K,
                                              const Rcpp::List& model, const Rcpp::List& sampler) {
  fit_settings st;
  st.K = K;
  st.n = static_cast<unsigned int>(Rf_xlength(data));
  fit_data converted;
  Rcpp::List hyperpars;
  read_fit_settings(st, converted, hyperpars, data, model, sampler);
  if (st.NU_weights.isNull()) return Rcpp::NumericVector();
  const R_xlen_t len = Rf_xlength(st.NU_weights.get());
  R_gc();
  Rcpp::List churn(10);
  for (R_xlen_t r = 0; r < churn.size(); ++r) churn[r] = Rcpp::NumericVector(len, -7.0);
  return Rcpp::NumericVector(Rcpp::clone(Rcpp::NumericVector(st.NU_weights.get())));
}

// ----------------------------------------------------------------------------
// A stand-in kernel whose log posterior the sweep sets: it runs the shared chain
// skeleton (and so record_iteration) over `burnin` + `n_iter` iterations, and the
// sweep of iteration `bad_it` sets log_post to `value`. With return_atoms, each
// draw is one list holding the iteration's log_post; the atoms list starts empty, as
// a chain that appends would leave it.
namespace {
struct scripted_kernel {
  double log_post = 0.0;
  unsigned int n_obs = 2, n_atoms = 1;
  std::vector<double> atom_sizes{2.0};
  void save_parameters(Rcpp::List& out) const { out.push_back(Rcpp::List::create(Rcpp::Named("lp") = log_post)); }
};
}  // namespace

#include "samplers/chain.h"

// [[Rcpp::export]]
Rcpp::List h_chain_scripted(const std::string& kernel, const unsigned int& burnin, const unsigned int& n_iter,
                            const unsigned int& bad_it, const double& value, const bool& return_atoms) {
  fit_settings st;
  st.kernel = kernel;
  st.K = 1;
  st.n = 2;
  st.burnin = burnin;
  st.n_iter = n_iter;
  st.thin = 1;
  st.step = 0.0;
  st.return_atoms = return_atoms;
  fit_data data;
  arma::Col<unsigned int> allocation(2, arma::fill::zeros);
  fit_containers out;
  out.log_p.zeros(n_iter);
  out.n_pred_calls.zeros(n_iter);
  out.entropy.zeros(n_iter);
  std::vector<std::vector<unsigned int>> members;
  arma::Col<unsigned int> warmup(1, arma::fill::zeros), sampling(1, arma::fill::zeros);
  std::unordered_map<unsigned int, unsigned int> l2a, a2l;
  std::vector<unsigned int> free_labels;
  arma::Mat<double> pair_weights;
  chain_context ctx{st, data, allocation, out, members, warmup, sampling, 0.0, l2a, a2l, free_labels, pair_weights};
  scripted_kernel k;
  unsigned int it = 0;
  run_chain(
      k, ctx,
      [&](iteration_stats&) {
        k.log_post = (it == bad_it) ? value : static_cast<double>(it);
        ++it;
      },
      no_chain_statistics());
  return Rcpp::List::create(Rcpp::Named("log_p") = out.log_p, Rcpp::Named("atoms") = out.atoms);
}
