#pragma once
#include <RcppArmadillo.h>

#include <string>
#include <vector>

#include "samplers/chain.h"
#include "samplers/py_clusters.h"
#include "samplers/py_gibbs.h"
#include "samplers/py_metropolis.h"
#include "utils/utils.h"

// The chains of a Pitman-Yor mixture without split-and-merge moves. Each sweep is
// n_updates moves followed by the kernel's update_hyperpars().

// Collapsed Gibbs chain. Memory: the weight buffer, reserved once to n + 1 entries
// so that it never reallocates as clusters come and go.
template <class K>
void py_gibbs_chain(K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  py_labels s = labels_of(ctx);
  std::vector<double> log_w;
  log_w.reserve(static_cast<std::size_t>(ctx.allocation.n_elem) + 1);
  log_w.assign(kernel.n_atoms + 1, 0.0);
  auto sweep = [&](iteration_stats& stats) {
    random_scan(kernel, s, log_w, stats, st.n_updates);
    kernel.update_hyperpars();
  };
  run_chain(kernel, ctx, sweep, no_chain_statistics());
}

// Reversible Metropolis-Hastings chain, uninformed or informed. Stores the mean
// acceptance probability per move of each stored iteration in column 0.
template <class K>
void py_reversible_chain(K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  py_labels s = labels_of(ctx);
  arma::Col<double> w(informed_buffer_size(st.m, ctx.allocation.n_elem), arma::fill::zeros);
  auto sweep = [&](iteration_stats& stats) {
    if (st.informed) {
      informed_reversible_scan(kernel, ctx.cluster_members, s, w, stats, st.n_updates, st.m, st.g);
    } else {
      random_scan(kernel, ctx.cluster_members, s, stats, st.n_updates);
    }
    kernel.update_hyperpars();
  };
  auto store = [&](const unsigned int& row, const iteration_stats& stats) {
    ctx.out.acceptance_rates(row, 0) = acceptance_rate(stats.acceptance_sum, st.thin, st.n_updates);
  };
  run_chain(kernel, ctx, sweep, store);
}

// Refuses a non-reversible chain whose direction bits (one per pair of labels, n
// (n - 1) / 2 of them) cannot be held, before anything is drawn or allocated.
inline void check_label_pair_bits(const unsigned int& n) {
  if (n > max_direction_items)
    Rcpp::stop("The non-reversible sampler of a Pitman-Yor mixture keeps one direction bit per pair of "
               "observations, which serves at most " + std::to_string(max_direction_items) +
               " observations (1 GiB); this fit has " + std::to_string(n) +
               ". Use specify_sampler(reversible = TRUE) or specify_sampler(gibbs = TRUE), whose memory grows "
               "linearly with the number of observations.");
}

// Non-reversible Metropolis-Hastings chain, uninformed or informed. Its direction
// bits are drawn at entry (n (n - 1) / 2 fair coins, the chain's first draws) and
// live for the whole chain. Stores the acceptance statistic in column 0 and the
// longest excursion that ended within each stored iteration.
template <class K>
std::enable_if_t<is_pitman_yor_kernel<K>> non_reversible_sampler(K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  const unsigned int n = ctx.allocation.n_elem;
  check_label_pair_bits(n);
  py_labels s = labels_of(ctx);
  direction_bits directions = initial_directions(n);
  arma::Col<double> w(informed_buffer_size(st.m, n), arma::fill::zeros);
  auto sweep = [&](iteration_stats& stats) {
    if (st.informed) {
      informed_non_reversible_scan(kernel, ctx.cluster_members, s, directions, w, stats, ctx.refresh_rate,
                                   st.n_updates, st.m, st.g);
    } else {
      random_scan(kernel, ctx.cluster_members, s, directions, stats, ctx.refresh_rate, st.n_updates);
    }
    kernel.update_hyperpars();
  };
  auto store = [&](const unsigned int& row, const iteration_stats& stats) {
    ctx.out.max_excursions(row) = stats.max_excursion;
    ctx.out.acceptance_rates(row, 0) = acceptance_rate(stats.acceptance_sum, st.thin, st.n_updates);
  };
  run_chain(kernel, ctx, sweep, store);
}
