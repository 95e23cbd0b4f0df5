#pragma once
#include <RcppArmadillo.h>

#include <vector>

#include "samplers/chain.h"
#include "samplers/pair_weights.h"
#include "samplers/py_chains.h"
#include "samplers/split_merge.h"

// The split-and-merge chains of a Pitman-Yor mixture. A sweep is `thin_SAM`
// split-merge proposals, one sweep of `n_updates` local moves (collapsed Gibbs,
// reversible or non-reversible Metropolis-Hastings, informed or not) and the kernel's
// update_hyperpars(). Warm-up proposals draw their pair uniformly; with "NUSAMS" the
// proposals of the stored iterations draw it from the pair weights, learnt in the
// warm-up or given.
//
// Stored per iteration: accepted splits and accepted merges, each over the
// iteration's thin_SAM x thin proposals (columns 0 and 1; NA when it made none), and
// for the Metropolis-Hastings sweeps the mean acceptance probability of the local
// moves (column 2), and for the non-reversible ones the longest excursion.

// Share of the iteration's thin_SAM x thin proposals that ended in an accepted split
// (or merge).
inline double split_merge_rate(const double& accepted, const unsigned int& thin_SAM, const unsigned int& thin) {
  if (thin_SAM == 0 || thin == 0) return NA_REAL;
  return accepted / static_cast<double>(thin_SAM) / static_cast<double>(thin);
}

namespace split_merge_detail {

// Start value of the learnt pair counts: a pair never together in the warm-up keeps a
// small weight after a Gibbs warm-up and none after a Metropolis-Hastings one.
constexpr double gibbs_pair_start = 1e-5;
constexpr double metropolis_pair_start = 0.0;

// The shared loop. `local(labels, stats)` is the local sweep; `store(row, stats)`
// writes the chain's statistics of a stored iteration.
template <class K, class Local, class Store>
void split_merge_chain(K& kernel, chain_context& ctx, pair_selection& pairs, Local&& local, Store&& store) {
  const fit_settings& st = ctx.settings;
  py_labels s = labels_of(ctx);
  split_merge_scratch sc(ctx.allocation.n_elem);
  bool sampling = (st.burnin == 0);
  auto sweep = [&](iteration_stats& stats) {
    const bool weighted = sampling && pairs.ready;
    for (unsigned int r = 0; r < st.thin_SAM; ++r)
      split_and_merge_move(kernel, ctx.cluster_members, s, pairs, weighted, st.n_restricted_steps, sc, stats);
    local(s, stats);
    kernel.update_hyperpars();
  };
  auto after = [&](const unsigned int& it) {
    if (it >= st.burnin) return;
    if (pairs.used && pairs.learnt) count_pairs_together(pairs, ctx.allocation);
    if (it + 1 == st.burnin) {
      finalise_pair_selection(pairs, st.burnin, ctx.pair_weights);
      sampling = true;
    }
  };
  run_chain(kernel, ctx, sweep, store, after);
}

// Pair weights at chain entry (nothing when "NUSAMS" is off). Without a warm-up, given
// weights make the table at once; learnt ones never get one, and pairs stay uniform.
// Given weights are loaded for the pairs that share a label in `loaded_with` (the
// allocation at entry unless another is named).
inline void pair_selection_at_entry(pair_selection& pairs, chain_context& ctx, const double& s0,
                                    const arma::Col<unsigned int>* loaded_with = nullptr) {
  const fit_settings& st = ctx.settings;
  if (!st.NUSAMS) return;
  // NU_weights_store holds the given matrix (R's NULL when none was given)
  if (!Rf_isNull(st.NU_weights_store)) {
    const Rcpp::NumericMatrix user(st.NU_weights_store);
    setup_pair_selection(pairs, loaded_with ? *loaded_with : ctx.allocation, s0, user.begin(),
                         static_cast<std::size_t>(user.nrow()));
  } else {
    setup_pair_selection(pairs, ctx.allocation, s0, nullptr, 0);
  }
  if (st.burnin == 0) finalise_pair_selection(pairs, 0, ctx.pair_weights);
}

inline void store_split_merge_rates(chain_context& ctx, const unsigned int& row, const iteration_stats& stats) {
  const fit_settings& st = ctx.settings;
  ctx.out.acceptance_rates(row, 0) = split_merge_rate(stats.accepted_splits, st.thin_SAM, st.thin);
  ctx.out.acceptance_rates(row, 1) = split_merge_rate(stats.accepted_merges, st.thin_SAM, st.thin);
}

}  // namespace split_merge_detail

// Split-merge proposals with collapsed Gibbs sweeps.
template <class K>
void split_and_merge_gibbs(K& kernel, chain_context& ctx) {
  using namespace split_merge_detail;
  const fit_settings& st = ctx.settings;
  pair_selection pairs;
  pair_selection_at_entry(pairs, ctx, gibbs_pair_start);
  // the Gibbs weight buffer, n_atoms + 1 entries when a sweep starts
  std::vector<double> log_w;
  log_w.reserve(static_cast<std::size_t>(ctx.allocation.n_elem) + 1);
  auto local = [&](py_labels& s, iteration_stats& stats) {
    log_w.resize(kernel.n_atoms + 1);
    random_scan(kernel, ctx.cluster_members, s, log_w, stats, st.n_updates);
  };
  auto store = [&](const unsigned int& row, const iteration_stats& stats) { store_split_merge_rates(ctx, row, stats); };
  split_merge_chain(kernel, ctx, pairs, local, store);
}

// Split-merge proposals with reversible Metropolis-Hastings sweeps, informed or not.
template <class K>
void split_and_merge_reversible(K& kernel, chain_context& ctx) {
  using namespace split_merge_detail;
  const fit_settings& st = ctx.settings;
  pair_selection pairs;
  pair_selection_at_entry(pairs, ctx, metropolis_pair_start);
  arma::Col<double> w(informed_buffer_size(st.m, ctx.allocation.n_elem), arma::fill::zeros);
  auto local = [&](py_labels& s, iteration_stats& stats) {
    if (st.informed) {
      informed_reversible_scan(kernel, ctx.cluster_members, s, w, stats, st.n_updates, st.m, st.g);
    } else {
      random_scan(kernel, ctx.cluster_members, s, stats, st.n_updates);
    }
  };
  auto store = [&](const unsigned int& row, const iteration_stats& stats) {
    store_split_merge_rates(ctx, row, stats);
    ctx.out.acceptance_rates(row, 2) = acceptance_rate(stats.acceptance_sum, st.thin, st.n_updates);
  };
  split_merge_chain(kernel, ctx, pairs, local, store);
}

// Split-merge proposals with non-reversible Metropolis-Hastings sweeps, informed or
// not. The direction bits (one per pair of labels) are drawn at entry, after the pair
// weights are set up (which draws nothing), and only the local moves change them.
template <class K>
void split_and_merge_non_reversible(K& kernel, chain_context& ctx) {
  using namespace split_merge_detail;
  const fit_settings& st = ctx.settings;
  const unsigned int n = ctx.allocation.n_elem;
  check_label_pair_bits(n);
  pair_selection pairs;
  pair_selection_at_entry(pairs, ctx, metropolis_pair_start);
  direction_bits directions = initial_directions(n);
  arma::Col<double> w(informed_buffer_size(st.m, n), arma::fill::zeros);
  auto local = [&](py_labels& s, iteration_stats& stats) {
    if (st.informed) {
      informed_non_reversible_scan(kernel, ctx.cluster_members, s, directions, w, stats, ctx.refresh_rate,
                                   st.n_updates, st.m, st.g);
    } else {
      random_scan(kernel, ctx.cluster_members, s, directions, stats, ctx.refresh_rate, st.n_updates);
    }
  };
  auto store = [&](const unsigned int& row, const iteration_stats& stats) {
    store_split_merge_rates(ctx, row, stats);
    ctx.out.acceptance_rates(row, 2) = acceptance_rate(stats.acceptance_sum, st.thin, st.n_updates);
    ctx.out.max_excursions(row) = stats.max_excursion;
  };
  split_merge_chain(kernel, ctx, pairs, local, store);
}
