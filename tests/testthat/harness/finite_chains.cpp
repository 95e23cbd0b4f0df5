#include <RcppArmadillo.h>

#include <vector>

#include "driver/settings.h"
#include "utils/utils.h"

// Runs the chain of a finite fit from a given allocation, with the containers the
// main fitting function would build, and returns the member lists the moves kept
// (0-based observations, in list order) next to the final allocation.
// [[Rcpp::export]]
Rcpp::List h_finite_chain_members(const Rcpp::RObject& data, const unsigned int& K, const Rcpp::List& model,
                                  const Rcpp::List& sampler, const arma::Col<unsigned int>& start,
                                  const unsigned int& n_iter, const unsigned int& thin) {
  fit_settings st;
  st.K = K;
  st.n = start.n_elem;
  st.n_iter = n_iter;
  st.burnin = 0;
  st.thin = thin;
  st.n_updates = st.n;
  fit_data converted;
  Rcpp::List hyperpars;
  read_fit_settings(st, converted, hyperpars, data, model, sampler);

  arma::Col<unsigned int> allocation = start;
  fit_containers out;
  out.log_p.zeros(n_iter);
  out.n_pred_calls.zeros(n_iter);
  out.entropy.zeros(n_iter);
  out.acceptance_rates.zeros(n_iter, 1);
  out.max_excursions.zeros(n_iter);
  std::vector<std::vector<unsigned int>> members(K);
  for (auto& m : members) m.reserve(st.n);
  arma::Col<unsigned int> warmup(1, arma::fill::zeros);
  const arma::Col<unsigned int> sampling = sequence(n_iter, 0.0);
  std::unordered_map<unsigned int, unsigned int> label2atom, atom2label;
  std::vector<unsigned int> free_labels;
  arma::Mat<double> pair_weights;
  chain_context ctx{st,       converted, allocation, out,        members,     warmup,
                    sampling, st.xi / st.n, label2atom, atom2label, free_labels, pair_weights};
  switch (st.choice) {
    case kernel_choice::partition: fit_partition(ctx); break;
    case kernel_choice::gauss1: fit_gauss1(ctx); break;
    case kernel_choice::gauss2: fit_gauss2(ctx); break;
    case kernel_choice::poisson: fit_poisson(ctx); break;
    case kernel_choice::binomial: fit_binomial(ctx); break;
    case kernel_choice::mbernoulli: fit_mbernoulli(ctx); break;
    default: Rcpp::stop("kernel not covered by this harness");
  }
  Rcpp::List lists(K);
  for (unsigned int k = 0; k < K; ++k) lists[k] = Rcpp::IntegerVector(members[k].begin(), members[k].end());
  return Rcpp::List::create(Rcpp::Named("allocation") = Rcpp::IntegerVector(allocation.begin(), allocation.end()),
                            Rcpp::Named("members") = lists, Rcpp::Named("log_p") = out.log_p);
}
