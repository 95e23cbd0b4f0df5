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

// A Pitman-Yor partition kernel whose parameter draw is the slot sizes themselves,
// so that the slot labels a fit records beside each draw can be checked against the
// allocation of the same stored iteration.
#include "driver/infinite_chain.h"
#include "kernels/partition.h"
namespace {
struct sized_inf_Partition : inf_Partition {
  using inf_Partition::inf_Partition;
  void save_parameters(Rcpp::List& out) const {
    out.push_back(Rcpp::NumericVector(atom_sizes.begin(), atom_sizes.begin() + n_atoms));
  }
};
}  // namespace

// Runs a Pitman-Yor chain of the partition model with the containers the main fitting
// function builds (partitions and draws stored) and returns the partitions, the slot
// labels of each draw and the slot sizes the kernel held.
// [[Rcpp::export]]
Rcpp::List h_py_slot_labels(const unsigned int& n, const Rcpp::List& model, const Rcpp::List& sampler,
                            const unsigned int& n_iter, const unsigned int& burnin) {
  fit_settings st;
  st.K = 0;
  st.n = n;
  st.n_iter = n_iter;
  st.burnin = burnin;
  st.thin = 1;
  st.n_updates = n;
  st.return_atoms = true;
  st.return_partitions = true;
  fit_data converted;
  Rcpp::List hyperpars;
  read_fit_settings(st, converted, hyperpars, Rcpp::NumericVector(n), model, sampler);
  arma::Col<unsigned int> allocation(n, arma::fill::zeros);
  fit_containers out;
  out.log_p.zeros(n_iter);
  out.n_pred_calls.zeros(n_iter);
  out.entropy.zeros(n_iter);
  out.cluster_count.zeros(n_iter);
  out.acceptance_rates.zeros(n_iter, 3);
  out.max_excursions.zeros(n_iter);
  out.partitions.zeros(n_iter, n);
  out.atoms = Rcpp::List(n_iter);
  out.atom_labels = Rcpp::List(n_iter);
  std::vector<std::vector<unsigned int>> members(n);
  for (auto& m : members) m.reserve(n);
  arma::Col<unsigned int> warmup = burnin > 0 ? sequence(burnin, 0.0) : arma::Col<unsigned int>(1, arma::fill::zeros);
  arma::Col<unsigned int> sampling = sequence(n_iter, 0.0);
  sampling += burnin;
  std::unordered_map<unsigned int, unsigned int> label2atom, atom2label;
  std::vector<unsigned int> free_labels;
  arma::Mat<double> pair_weights;
  chain_context ctx{st,       converted, allocation, out,        members,     warmup,
                    sampling, st.xi / n, label2atom, atom2label, free_labels, pair_weights};
  sized_inf_Partition kernel(ctx.cluster_members, ctx.label2atom, ctx.atom2label, ctx.free_labels, st.alpha,
                             st.delta, ctx.allocation, inf_constructor_flag(st), st.hyperpar_alpha,
                             st.hyperpar_delta, st.hyperpar_baseline, st.a0, st.b0, st.lwr_bound, st.upr_bound,
                             st.scale, static_cast<double>(st.slice_max_iter));
  run_infinite_chain<sized_inf_Partition>(kernel, ctx);
  return Rcpp::List::create(Rcpp::Named("c") = out.partitions, Rcpp::Named("labels") = out.atom_labels,
                            Rcpp::Named("sizes") = out.atoms, Rcpp::Named("max_K_warmup") = out.warmup_max_clusters);
}
