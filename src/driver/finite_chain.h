#pragma once
#include <RcppArmadillo.h>

#include <vector>

#include "driver/settings.h"
#include "samplers/finite_gibbs.h"

// Chain runner of a finite mixture: chooses the sampler from "gibbs" and
// "reversible". The Metropolis-Hastings chains (reversible_sampler<K>,
// non_reversible_sampler<K>) take the remaining arguments; they plug in at the two
// marked branches.
template <class K>
void run_finite_chain(K& kernel, std::vector<std::vector<unsigned int>>& cluster_members,
                      arma::Col<unsigned int>& allocation, arma::Col<double>& log_p, arma::Col<double>& n_pred_calls,
                      arma::Col<double>& entropy, arma::Mat<double>& acceptance_rates,
                      arma::Col<unsigned int>& max_excursions, const double& refresh_rate, const double& pair_rate,
                      const unsigned int& n_iter, const unsigned int& burnin, const unsigned int& thin,
                      const unsigned int& n_updates, const unsigned int& m, const unsigned int& g,
                      const double& step, arma::Col<unsigned int>& warmup_checkpoints,
                      const arma::Col<unsigned int>& sampling_checkpoints, const bool& return_partitions,
                      const bool return_atoms, arma::Mat<unsigned int>& partitions, Rcpp::List& atoms, bool gibbs,
                      bool reversible, const bool& informed) {
  if (gibbs) {
    finite_gibbs_chain<K>(kernel, allocation, log_p, n_pred_calls, entropy, n_iter, burnin, thin, n_updates, step,
                          warmup_checkpoints, sampling_checkpoints, return_partitions, return_atoms, partitions,
                          atoms);
    return;
  }
  if (reversible) {
    Rcpp::stop("The reversible Metropolis-Hastings allocation sampler is not available yet in this version of the "
               "package; use specify_sampler(gibbs = TRUE).");
  }
  Rcpp::stop("The non-reversible Metropolis-Hastings allocation sampler is not available yet in this version of the "
             "package; use specify_sampler(gibbs = TRUE).");
}

// Shared tail of every fit_<kernel>() translation unit: run the chain of a
// constructed finite kernel with the context's settings and containers.
template <class K>
void run_finite_chain(K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  fit_containers& out = ctx.out;
  run_finite_chain<K>(kernel, ctx.cluster_members, ctx.allocation, out.log_p, out.n_pred_calls, out.entropy,
                      out.acceptance_rates, out.max_excursions, ctx.refresh_rate, st.s, st.n_iter, st.burnin, st.thin,
                      st.n_updates, st.m, st.g, st.step, ctx.warmup_checkpoints, ctx.sampling_checkpoints,
                      st.return_partitions, st.return_atoms, out.partitions, out.atoms, st.gibbs, st.reversible,
                      st.informed);
}
