#pragma once
#include <RcppArmadillo.h>

// The fit's shared state (settings, data, containers, chain context) is declared
// with the chains that use it; the driver reads it, builds it and runs the chains.
#include "samplers/fit_state.h"

// Reads both lists (fallbacks as the list readers give them), converts and checks
// the data, checks every value the chosen model and sampler will use, and writes
// the `hyperpars` record. Draws nothing; raises a clear error naming the argument
// or key for every input it cannot fit.
void read_fit_settings(fit_settings& settings, fit_data& data_out, Rcpp::List& hyperpars,
                       const Rcpp::RObject& data, const Rcpp::List& model_spec,
                       const Rcpp::List& sampler_spec);

// Builds the progress checkpoints and the cluster_members lists, sizes the
// acceptance and excursion containers, constructs the kernel and runs its chain.
void MCMC(const fit_settings& settings, const fit_data& data, arma::Col<unsigned int>& allocation,
          fit_containers& out);

// Per-kernel construction and chain, one translation unit per kernel class so that
// the heavy template instances compile in parallel.
void fit_partition(chain_context& ctx);
void fit_gauss1(chain_context& ctx);
void fit_gauss2(chain_context& ctx);
void fit_poisson(chain_context& ctx);
void fit_binomial(chain_context& ctx);
void fit_mbernoulli(chain_context& ctx);
void fit_mgauss(chain_context& ctx);
void fit_mgauss1(chain_context& ctx);
void fit_mgauss2(chain_context& ctx);
