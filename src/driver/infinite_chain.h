#pragma once
#include <RcppArmadillo.h>

#include <unordered_map>
#include <vector>

#include "driver/settings.h"
#include "samplers/record.h"

// Chain runner of a Pitman-Yor mixture: chooses among the Gibbs, reversible and
// non-reversible single-observation moves, with or without split-and-merge moves,
// from "gibbs", "reversible", "informed" and "SAM". The chains themselves come in a
// later version; until then every choice is refused with a clear message (nothing
// has been drawn by then: a Pitman-Yor fit starts from a fixed allocation).
template <class inf_K>
void run_infinite_chain(inf_K& kernel, std::vector<std::vector<unsigned int>>& cluster_members,
                        arma::Col<unsigned int>& allocation, arma::Col<double>& log_p,
                        arma::Col<double>& n_pred_calls, arma::Col<unsigned int>& cluster_count,
                        arma::Mat<double>& acceptance_rates, arma::Col<double>& entropy,
                        arma::Col<unsigned int>& max_excursions, const double& refresh_rate,
                        const unsigned int& n_iter, const unsigned int& burnin, const unsigned int& thin,
                        const unsigned int& n_updates, const unsigned int& thin_SAM, const bool& NUSAMS,
                        const Rcpp::Nullable<Rcpp::NumericMatrix>& NU_weights, arma::Mat<double>& pair_weights,
                        const bool& return_weights, const unsigned int& n_restricted_steps, const unsigned int& m,
                        const unsigned int& g, const double& step, arma::Col<unsigned int>& warmup_checkpoints,
                        const arma::Col<unsigned int>& sampling_checkpoints, const bool& return_partitions,
                        const bool return_atoms, arma::Mat<unsigned int>& partitions, Rcpp::List& atoms,
                        std::unordered_map<unsigned int, unsigned int>& label2atom,
                        std::unordered_map<unsigned int, unsigned int>& atom2label,
                        std::vector<unsigned int>& free_labels, const bool& gibbs, const bool& reversible,
                        const bool& informed, const bool& SAM) {
  Rcpp::stop("Pitman-Yor mixtures (K = 0) are not available yet in this version of the package.");
}

// Shared tail of every fit_<kernel>() translation unit for a Pitman-Yor kernel.
template <class inf_K>
void run_infinite_chain(inf_K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  fit_containers& out = ctx.out;
  run_infinite_chain<inf_K>(kernel, ctx.cluster_members, ctx.allocation, out.log_p, out.n_pred_calls,
                            out.cluster_count, out.acceptance_rates, out.entropy, out.max_excursions,
                            ctx.refresh_rate, st.n_iter, st.burnin, st.thin, st.n_updates, st.thin_SAM, st.NUSAMS,
                            st.NU_weights, ctx.pair_weights, st.return_weights, st.n_restricted_steps, st.m, st.g,
                            st.step, ctx.warmup_checkpoints, ctx.sampling_checkpoints, st.return_partitions,
                            st.return_atoms, out.partitions, out.atoms, ctx.label2atom, ctx.atom2label,
                            ctx.free_labels, st.gibbs, st.reversible, st.informed, st.SAM);
}

// The flag a Pitman-Yor constructor receives: true when its member lists are not
// needed (Gibbs moves without split-and-merge).
inline bool inf_constructor_flag(const fit_settings& st) { return st.gibbs && !st.SAM; }
