#pragma once
#include <RcppArmadillo.h>

#include "samplers/chain.h"
#include "samplers/finite_moves.h"
#include "samplers/finite_split_merge_chain.h"

// The Metropolis-Hastings chains of a finite mixture. A sweep is n_updates moves,
// then the kernel's update_hyperpars(). With a single component there is no pair to
// move between: the sweeps make no move (and no draw for one) and the hyperparameters
// still update.
//
// Statistics of a stored iteration: the mean acceptance probability per move,
// (acceptance_sum / thin) / n_updates, where moves that proposed nothing count in the
// divisor; and for the non-reversible chain the longest run of moves that ended in the
// iteration (see the sweeps for which part of the iteration each mode covers).
//
// With split-and-merge moves (`sam`), each sweep starts with their proposals, and a
// stored iteration keeps their rates in columns 0 to 2 and the local moves' mean
// acceptance in column 3.

template <class K>
void reversible_sampler(K& kernel, chain_context& ctx, finite_split_merge<K>* sam = nullptr) {
  const fit_settings& set = ctx.settings;
  const bool moves = kernel.n_atoms >= 2;
  prior_weights prior(kernel);
  finite_mh_state st{ctx.cluster_members, ctx.allocation, prior};
  informed_scratch sc(set.m, set.g, ctx.allocation.n_elem);

  auto sweep = [&](iteration_stats& stats) {
    if (sam && sam->proposals(stats)) prior.rebuild(kernel);
    if (moves) {
      if (set.informed) {
        for (unsigned int u = 0; u < set.n_updates; ++u) informed_reversible_move(kernel, st, sc, stats);
      } else {
        random_scan(kernel, st, stats, set.n_updates);
      }
    }
    kernel.update_hyperpars();
    prior.rebuild(kernel);
  };
  const unsigned int local = sam ? finite_split_merge<K>::local_column : 0;
  auto store = [&](const unsigned int& row, const iteration_stats& stats) {
    if (sam) sam->store(row, stats);
    ctx.out.acceptance_rates(row, local) = acceptance_rate(stats.acceptance_sum, set.thin, set.n_updates);
  };
  run_chain(kernel, ctx, sweep, store, [&](const unsigned int& it) {
    if (sam) sam->after(it);
  });
}

// Three sweep modes: pair persistence ("s" > 0; takes precedence over "informed"),
// informed, or plain. The direction bits, K(K - 1) / 2 fair coins drawn at entry before
// anything else, live for the whole chain. The plain and pair-persistence sweeps
// restart max_excursion, so their stored maximum covers the last sweep of the
// iteration; the informed sweep covers the whole iteration.
template <class K>
std::enable_if_t<!is_pitman_yor_kernel<K>> non_reversible_sampler(K& kernel, chain_context& ctx,
                                                                  finite_split_merge<K>* sam = nullptr) {
  const fit_settings& set = ctx.settings;
  const unsigned int n_comp = kernel.n_atoms;
  const bool moves = n_comp >= 2;
  direction_bits directions = initial_directions(n_comp);
  prior_weights prior(kernel);
  finite_mh_state st{ctx.cluster_members, ctx.allocation, prior};
  informed_scratch sc(set.m, set.g, ctx.allocation.n_elem);
  const arma::Col<unsigned int> components = arma::regspace<arma::Col<unsigned int>>(0, n_comp - 1);
  const double pair_rate = set.s;
  const double refresh_rate = ctx.refresh_rate;

  auto sweep = [&](iteration_stats& stats) {
    if (sam && sam->proposals(stats)) prior.rebuild(kernel);
    if (!moves) {
      stats.max_excursion = 0;
    } else if (pair_rate != 0.0) {
      pair_persistence_sweep(kernel, st, directions, stats, components, pair_rate, set.n_updates);
    } else if (set.informed) {
      for (unsigned int u = 0; u < set.n_updates; ++u)
        informed_non_reversible_move(kernel, st, directions, sc, stats, refresh_rate);
    } else {
      random_scan(kernel, st, directions, stats, refresh_rate, set.n_updates);
    }
    kernel.update_hyperpars();
    prior.rebuild(kernel);
  };
  const unsigned int local = sam ? finite_split_merge<K>::local_column : 0;
  auto store = [&](const unsigned int& row, const iteration_stats& stats) {
    if (sam) sam->store(row, stats);
    ctx.out.acceptance_rates(row, local) = acceptance_rate(stats.acceptance_sum, set.thin, set.n_updates);
    ctx.out.max_excursions(row) = stats.max_excursion;
  };
  run_chain(kernel, ctx, sweep, store, [&](const unsigned int& it) {
    if (sam) sam->after(it);
  });
}
