#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/contract.h"
#include "samplers/chain.h"
#include "samplers/finite_moves.h"
#include "samplers/finite_split_merge_chain.h"
#include "utils/utils.h"

// The plain collapsed Gibbs chain of a finite mixture (weights and component
// parameters integrated out).
//
// One move: i = trunc(runif(0, n)); take i out of its component; score every
// component k by log(alpha_k + n_k) + log_pred(k) (sizes without i); draw the new
// component by the Gumbel-max rule (K uniforms in index order, first maximum of
// w_k - log(-log U_k), ties to the lower index); put i there. log_post changes by
// w[k_new] - w[k_old], subtracted then added. A sweep is n_updates moves followed by
// update_hyperpars(). A kernel that scores a member against its own component in
// place (has_scores_without_removal) leaves i in it for the scores, and takes it
// out only when the draw moves it: most draws keep i where it is, and the removal
// and the addition that put it back cost more than the scores.
//
// Cost. The prior weights come from the shared table (finite_moves.h), so a move
// takes logarithms only for the two sizes it changes. The draw is a certified
// Gumbel-max (utils/categorical.h): the perturbations, and the scores of kernels that
// offer approximate scores, are formed with a bounded-error logarithm over contiguous
// per-component values, and the exact ones only where the two best candidates are
// too close to tell apart. Whatever the approximations, the drawn component is the
// one the exact scores give; the two scores that enter log_post (the old and the new
// component's) are always computed exactly. Nothing is allocated inside the loop.
//
// With split-and-merge moves (`sam`), each sweep starts with their proposals.
template <class K>
void finite_gibbs_chain(K& kernel, chain_context& ctx, finite_split_merge<K>* sam = nullptr) {
  constexpr bool approximate = has_approx_scores<K>::value;
  // The others' approximate scores do not depend on i's own component: a kernel
  // that scores i in place prepares them before that score, so that their
  // quadratic forms overlap it; a kernel that takes i out to score it is
  // prepared after, on the components as its scores see them.
  constexpr bool prepare_first = approximate && has_scores_without_removal<K>::value;
  const unsigned int n_comp = kernel.n_atoms;
  const unsigned int n_updates = ctx.settings.n_updates;
  arma::Col<unsigned int>& allocation = ctx.allocation;
  const unsigned int n_obs = allocation.n_elem;
  prior_weights prior(kernel);
  // scores, uniforms, perturbations, perturbed scores and margins, one block
  std::vector<double> scratch(5 * static_cast<std::size_t>(n_comp), 0.0);

  auto sweep = [&](iteration_stats& stats) {
    if (sam && sam->proposals(stats)) prior.rebuild(kernel);
    // Raw pointers held in locals: the uniforms are drawn by calls the compiler
    // cannot see into, after which it would reload anything reached through memory.
    double* const w = scratch.data();
    double* const u = w + n_comp;
    double* const g = u + n_comp;
    double* const z = g + n_comp;
    double* const margin = z + n_comp;
    double* const lw = prior.in.data();
    const double* const lw_out = prior.out.data();
    unsigned int* const alloc = allocation.memptr();
    // Nothing between a move's index and its K uniforms, nor between those and the
    // next move's index, draws a random number. So a move draws its K uniforms
    // first and the next index right after them, so that its observation is fetched
    // from memory while this move finishes. The last move of a sweep draws no index:
    // the hyperparameter updates draw next. The Gumbel perturbations are formed in
    // the loop that scores the components where the kernel offers approximate
    // scores (one pass over the components, its constants loaded once per move).
    unsigned int i_next = (n_updates > 0) ? uniform_index(n_obs) : 0;
    for (unsigned int m = 0; m < n_updates; ++m) {
      const unsigned int i = i_next;
      for (unsigned int k = 0; k < n_comp; ++k) u[k] = unit_uniform();
      if (m + 1 < n_updates) {
        i_next = uniform_index(n_obs);
        __builtin_prefetch(alloc + i_next);
        kernel_prefetch(kernel, i_next);
      }
      if constexpr (!approximate) approx_gumbels(u, g, n_comp);

      const unsigned int k_old = alloc[i];
      kernel.set(i);
      if constexpr (prepare_first) kernel.approx_prepare(k_old);
      // i's own component is scored with i out, and exactly
      double own = 0.0;
      const bool taken_out = take_out_unless_scored(kernel, k_old, own);  // checks k_old
      const double lw_in = lw[k_old];
      lw[k_old] = lw_out[k_old];
      const double w_old = taken_out ? component_score(kernel, k_old, lw[k_old]) : lw[k_old] + own;
      if constexpr (approximate) {
        if constexpr (!prepare_first) kernel.approx_prepare(k_old);
        TORVANE_SIMD_LOOP()
        for (unsigned int k = 0; k < n_comp; ++k) {
          double e;
          g[k] = approx_gumbel(u[k]);
          z[k] = (lw[k] + kernel.approx_score(k, e)) + g[k];
          margin[k] = certified_margin(z[k], e);
        }
        z[k_old] = w_old + g[k_old];
        margin[k_old] = certified_margin(z[k_old], 0.0);
      } else {
        for (unsigned int k = 0; k < n_comp; ++k) w[k] = (k == k_old) ? w_old : component_score(kernel, k, lw[k]);
        TORVANE_SIMD_LOOP()
        for (unsigned int k = 0; k < n_comp; ++k) {
          z[k] = w[k] + g[k];
          margin[k] = certified_margin(z[k], 0.0);
        }
      }
      kernel.log_post -= w_old;

      const unsigned int k_new = certified_argmax(z, margin, u, n_comp, [&](const unsigned int& k) {
        return (k == k_old) ? w_old : approximate ? component_score(kernel, k, lw[k]) : w[k];
      });
      const double w_new =
          (k_new == k_old) ? w_old : approximate ? component_score(kernel, k_new, lw[k_new]) : w[k_new];

      alloc[i] = k_new;
      kernel.log_post += w_new;
      if (!taken_out && k_new != k_old) kernel.update_par(k_old, -1.0);
      if (taken_out || k_new != k_old) kernel.update_par(k_new, 1.0);
      if (k_new == k_old) {
        lw[k_old] = lw_in;
      } else {
        prior.moved(kernel, k_old, k_new);
      }
      stats.poll.tick(n_comp);  // a move costs K predictive scores
    }
    stats.pred_calls += static_cast<std::uint64_t>(n_updates) * n_comp;
    kernel.update_hyperpars();
    prior.rebuild(kernel);
  };
  auto store = [&](const unsigned int& row, const iteration_stats& stats) {
    if (sam) sam->store(row, stats);
  };
  run_chain(kernel, ctx, sweep, store, [&](const unsigned int& it) {
    if (sam) sam->after(it);
  });
}
