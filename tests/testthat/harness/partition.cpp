#include <RcppArmadillo.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "posterior/partition_estimate.h"
#include "utils/categorical.h"

// The search state of the partition estimate after random moves: its running loss, the
// loss from its counts and the scores it gives, against losses computed from scratch.

namespace {

// Expected loss of the state's current labels, from scratch.
double scratch_loss(const partition_draws& draws, const loss_terms& terms,
                    const std::vector<unsigned int>& state_labels) {
  std::vector<unsigned int> labels = state_labels;
  const unsigned int k = relabel_by_appearance(labels);
  std::vector<double> losses;
  draw_losses(draws, terms, labels, k, losses);
  return mean_loss(draws, losses);
}

}  // namespace

// Starts from `start` (1-based labels), then makes `moves` random moves: a random item
// goes to a random cluster, existing or new. Before each move every score is taken
// with and without skipping small clusters; after it, the losses are compared.
// [[Rcpp::export]]
Rcpp::List h_partition_moves(const Rcpp::NumericMatrix& x, const std::string& loss,
                             const double& a, const Rcpp::IntegerVector& start,
                             const int& moves) {
  const partition_draws draws(x.begin(), x.nrow(), x.ncol(), "x");
  const loss_terms terms(read_partition_loss(loss), a, draws.n_items);
  partition_search st(draws, terms);
  const unsigned int n = draws.n_items;
  std::vector<unsigned int> code(n + 1, partition_search::unplaced);
  for (unsigned int i = 0; i < n; ++i) {
    const int l = start[i];
    if (code[l] == partition_search::unplaced) code[l] = st.fresh();
    st.add(i, code[l]);
  }
  Rcpp::NumericVector running(moves + 1), counts(moves + 1), scratch(moves + 1),
      predicted(moves), actual(moves), full_min(moves), pruned_min(moves), pruned_gap(moves),
      full_own(moves), pruned_own(moves);
  Rcpp::LogicalVector skipped(moves);
  Rcpp::IntegerVector clusters(moves + 1), large(moves + 1);
  auto record = [&](const int& t) {
    running[t] = st.expected_loss();
    counts[t] = st.loss_from_counts();
    scratch[t] = scratch_loss(draws, terms, st.label);
    clusters[t] = static_cast<int>(st.active.size());
    int big = 0;
    for (const auto& j : st.active) big += st.size[j] > partition_search::small_cluster;
    large[t] = big;
  };
  record(0);
  for (int t = 0; t < moves; ++t) {
    const unsigned int i = uniform_index(n);
    const unsigned int own = st.label[i];
    // scores with every cluster, then with small ones skipped where they cannot win
    st.score_clusters(i, true);
    std::vector<double> full(n, std::numeric_limits<double>::infinity());
    double lo = std::numeric_limits<double>::infinity();
    for (const auto& j : st.active) {
      full[j] = st.score[j];
      lo = std::min(lo, st.score[j]);
    }
    st.score_clusters(i, false);
    double lo_pruned = std::numeric_limits<double>::infinity(), gap = 0.0;
    for (const auto& j : st.active) {
      lo_pruned = std::min(lo_pruned, st.score[j]);
      if (st.score[j] == std::numeric_limits<double>::infinity()) skipped[t] = true;
      // a cluster scored either way scores the same
      if (st.score[j] != std::numeric_limits<double>::infinity()) gap = std::max(gap, std::fabs(st.score[j] - full[j]));
    }
    full_own[t] = full[own];
    pruned_own[t] = st.score[own];
    full_min[t] = lo;
    pruned_min[t] = lo_pruned;
    pruned_gap[t] = gap;
    // a random target: one of the active clusters or, with one more chance, a new one
    const unsigned int pick = uniform_index(static_cast<unsigned int>(st.active.size()) + 1);
    const bool fresh = pick == st.active.size();
    const unsigned int target = fresh ? partition_search::unplaced : st.active[pick];
    const double to = fresh ? 0.0 : full[target];
    predicted[t] = terms.scale * (to - full[own]);
    const double before = scratch[t];
    st.remove(i);
    st.add(i, fresh ? st.fresh() : target);
    record(t + 1);
    actual[t] = scratch[t + 1] - before;
  }
  return Rcpp::List::create(
      Rcpp::Named("running") = running, Rcpp::Named("counts") = counts,
      Rcpp::Named("scratch") = scratch, Rcpp::Named("predicted") = predicted,
      Rcpp::Named("actual") = actual, Rcpp::Named("full_min") = full_min,
      Rcpp::Named("pruned_min") = pruned_min, Rcpp::Named("pruned_gap") = pruned_gap,
      Rcpp::Named("full_own") = full_own, Rcpp::Named("pruned_own") = pruned_own,
      Rcpp::Named("skipped") = skipped,
      Rcpp::Named("clusters") = clusters, Rcpp::Named("large") = large);
}
