#pragma once
#include <RcppArmadillo.h>

#include "samplers/chain.h"
#include "samplers/finite_split_merge.h"
#include "samplers/pair_weights.h"
#include "samplers/split_merge_chains.h"

// The split-and-merge part of a finite chain: `thin_SAM` proposals at the head of
// every sweep, before its local moves. Warm-up proposals draw their pair uniformly;
// with "NUSAMS" those of the stored iterations draw it from the pair weights, learnt
// in the warm-up as for a Pitman-Yor fit, or given. Given weights are loaded for
// every pair: a finite fit starts from a random allocation (or the user's), whose
// pairs say nothing about which weights the user meant.
//
// The Gibbs sweeps keep no member lists; before the proposals of a sweep they are
// built again from the allocation, in index order.
template <class K>
class finite_split_merge {
 public:
  finite_split_merge(K& kernel, chain_context& ctx) : kernel_(kernel), ctx_(ctx), sc_(ctx.allocation.n_elem) {
    const fit_settings& st = ctx.settings;
    sampling_ = (st.burnin == 0);
    if (st.NUSAMS) {
      const arma::Col<unsigned int> together(ctx.allocation.n_elem, arma::fill::zeros);
      split_merge_detail::pair_selection_at_entry(
          pairs_, ctx, st.gibbs ? split_merge_detail::gibbs_pair_start : split_merge_detail::metropolis_pair_start,
          &together);
    }
  }

  // The proposals of one sweep; true when one of them changed the allocation.
  [[gnu::noinline]] bool proposals(iteration_stats& stats) {
    const fit_settings& st = ctx_.settings;
    if (st.thin_SAM == 0) return false;
    member_lists& members = ctx_.cluster_members;
    if (st.gibbs) {
      for (auto& list : members) list.clear();
      const unsigned int n = ctx_.allocation.n_elem;
      for (unsigned int x = 0; x < n; ++x) members[ctx_.allocation(x)].push_back(x);
    }
    const bool weighted = sampling_ && pairs_.ready;
    bool changed = false;
    for (unsigned int r = 0; r < st.thin_SAM; ++r)
      changed = finite_split_and_merge_move(kernel_, members, ctx_.allocation, pairs_, weighted,
                                            st.n_restricted_steps, sc_, stats) || changed;
    return changed;
  }

  // After every iteration: the warm-up's pair counts, and the table at its end.
  void after(const unsigned int& it) {
    const fit_settings& st = ctx_.settings;
    if (it >= st.burnin) return;
    if (pairs_.used && pairs_.learnt) count_pairs_together(pairs_, ctx_.allocation);
    if (it + 1 == st.burnin) {
      finalise_pair_selection(pairs_, st.burnin, ctx_.pair_weights);
      sampling_ = true;
    }
  }

  // Columns 0, 1 and 2 of a stored iteration: accepted splits, merges and
  // reallocations over the iteration's thin_SAM x thin proposals.
  void store(const unsigned int& row, const iteration_stats& stats) const {
    const fit_settings& st = ctx_.settings;
    ctx_.out.acceptance_rates(row, 0) = split_merge_rate(stats.accepted_splits, st.thin_SAM, st.thin);
    ctx_.out.acceptance_rates(row, 1) = split_merge_rate(stats.accepted_merges, st.thin_SAM, st.thin);
    ctx_.out.acceptance_rates(row, 2) = split_merge_rate(stats.accepted_reallocations, st.thin_SAM, st.thin);
  }

  // The column of the local moves' acceptance in a Metropolis-Hastings chain.
  static constexpr unsigned int local_column = 3;

 private:
  K& kernel_;
  chain_context& ctx_;
  finite_split_merge_scratch sc_;
  pair_selection pairs_;
  bool sampling_ = false;
};
