#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "samplers/fit_state.h"
#include "samplers/record.h"
#include "utils/interrupt.h"

// The skeleton every chain shares: `burnin` warm-up iterations then `n_iter` stored
// ones, numbered it = 0 .. burnin + n_iter - 1; an iteration is `thin` sweeps; after
// every iteration (warm-up included) record_iteration() stores the traces and prints
// the progress lines; then, for stored iterations only, the chain writes its own
// statistics (acceptance, excursions) to row it - burnin.
//
// A sweep is the chain's own business (its moves, then the kernel's
// update_hyperpars()); it receives the iteration's counters.

// Pitman-Yor kernels carry a scalar concentration, finite ones a vector of Dirichlet
// parameters. Chains that have one name for both kinds of mixture are told apart by it.
template <class K>
constexpr bool is_pitman_yor_kernel = std::is_same<decltype(K::alpha), double>::value;

// Per-iteration counters, restarted at the head of every iteration. The interrupt
// poll is not a counter: it runs on across iterations.
struct iteration_stats {
  std::uint64_t pred_calls = 0;     // predictive evaluations (can exceed 32 bits)
  double acceptance_sum = 0.0;      // sum of acceptance probabilities of local moves
  unsigned int max_excursion = 0;   // non-reversible chains
  unsigned int excursion_length = 1;
  double accepted_splits = 0.0;     // split-and-merge chains
  double accepted_merges = 0.0;
  double accepted_reallocations = 0.0;  // finite split-and-merge chains
  interrupt_poll poll;

  void restart() {
    pred_calls = 0;
    acceptance_sum = 0.0;
    max_excursion = 0;
    excursion_length = 1;
    accepted_splits = 0.0;
    accepted_merges = 0.0;
    accepted_reallocations = 0.0;
  }
};

// min(1, exp(log_ratio)). A ratio that is not a number (an infinite difference of
// scores, say) weighs a proposal the target cannot weigh: it is never accepted, so a
// NaN never reaches log_post.
inline double acceptance_probability(const double& log_ratio) {
  if (log_ratio < 0.0) return std::exp(log_ratio);
  return std::isnan(log_ratio) ? 0.0 : 1.0;
}

// Acceptance statistic of a stored iteration: the mean acceptance probability per
// move, (sum / thin) / n_updates. An iteration without a sweep (thin = 0) made no
// move, and its rate is missing (NA), not 0/0.
inline double acceptance_rate(const double& acceptance_sum, const unsigned int& thin,
                              const unsigned int& n_updates) {
  if (thin == 0 || n_updates == 0) return NA_REAL;
  return (acceptance_sum / static_cast<double>(thin)) / static_cast<double>(n_updates);
}

// Runs the whole chain. `sweep(stats)` makes one sweep; `store(row, stats)` writes
// the chain's statistics of a stored iteration; `after(it)` runs at the very end of
// every iteration, warm-up included.
template <class K, class Sweep, class Store, class After>
void run_chain(K& kernel, chain_context& ctx, Sweep&& sweep, Store&& store, After&& after) {
  const fit_settings& st = ctx.settings;
  const std::uint64_t total = static_cast<std::uint64_t>(st.burnin) + st.n_iter;
  unsigned int checkpoint_idx = 0;
  iteration_stats stats;
  if (st.K == 0) ctx.out.warmup_max_clusters = kernel.n_atoms;
  for (std::uint64_t it = 0; it < total; ++it) {
    stats.restart();
    for (unsigned int t = 0; t < st.thin; ++t) sweep(stats);
    record_iteration<K>(kernel, ctx, checkpoint_idx, static_cast<unsigned int>(it), stats.pred_calls);
    if (it >= st.burnin) store(static_cast<unsigned int>(it - st.burnin), stats);
    after(static_cast<unsigned int>(it));
  }
}

template <class K, class Sweep, class Store>
void run_chain(K& kernel, chain_context& ctx, Sweep&& sweep, Store&& store) {
  run_chain(kernel, ctx, sweep, store, [](const unsigned int&) {});
}

// Chains that keep no statistics of their own.
struct no_chain_statistics {
  void operator()(const unsigned int&, const iteration_stats&) const {}
};
