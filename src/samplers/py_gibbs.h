#pragma once
#include <RcppArmadillo.h>

#include <vector>

#include "kernels/contract.h"
#include "samplers/chain.h"
#include "samplers/py_clusters.h"
#include "utils/utils.h"

// Collapsed Gibbs moves of a Pitman-Yor mixture: one observation at a time leaves its
// cluster and is put back into a cluster drawn from its full conditional, the weights
// and component parameters integrated out:
//
//   existing cluster j:  (n_j - delta) p(y_i | members of j)
//   new cluster:         (K delta + alpha) p(y_i | empty component)
//
// with sizes and K counted without i. A singleton's emptied slot stands for the new
// cluster (with K - 1 others), so no slot is opened or closed unless i actually moves.
//
// `log_w` holds n_atoms + 1 entries between moves (it grows and shrinks with the
// slots) and is reserved to n by the caller. Per move: one uniform for i (two when the
// member lists are kept: a uniform observation, then a uniform member of its cluster,
// which keeps i uniform and tells where it sits in its list), then the K + 1 (or K for
// a singleton) uniforms of the Gumbel-max draw. log_post changes by the chosen weight
// minus the weight of i's own cluster; nothing changes when i stays.
namespace py_detail {

template <bool keep_members, class Kern>
void gibbs_moves(Kern& kernel, member_lists* members, py_labels& s, std::vector<double>& log_w,
                 iteration_stats& stats, const unsigned int& n_updates) {
  const unsigned int n = s.allocation.n_elem;
  for (unsigned int u = 0; u < n_updates; ++u) {
    unsigned int i, label;
    std::size_t p = 0;
    if constexpr (keep_members) {
      label = s.allocation(uniform_index(n));
      const std::vector<unsigned int>& list = (*members)[label];
      p = uniform_index(static_cast<unsigned int>(list.size()));
      i = list[p];
    } else {
      i = uniform_index(n);
      label = s.allocation(i);
    }
    const unsigned int k = s.label2atom[label];
    kernel.set(i);
    // a kernel that scores i against its own cluster in place leaves it there
    // until the draw moves it (never a singleton: its slot must stand for the
    // new cluster)
    double own = 0.0;
    const bool taken_out = take_out_unless_scored(kernel, k, own);

    const unsigned int K = kernel.n_atoms;
    double* w = log_w.data();
    for (unsigned int j = 0; j < K; ++j) {
      const double size = kernel.atom_sizes[j];
      if (!taken_out && j == k) {
        w[j] = log_join_weight(kernel, s, size - 1.0) + own;
        continue;
      }
      w[j] = (size > 0.0 ? log_join_weight(kernel, s, size) : log_open_weight(kernel, K - 1.0)) + kernel.log_pred(j);
    }
    stats.pred_calls += K;
    const double w_old = w[k];

    unsigned int t;
    bool stays;
    if (kernel.atom_sizes[k] > 0.0) {
      w[K] = log_open_weight(kernel, static_cast<double>(K)) + kernel.log_pred_prior();
      stats.pred_calls += 1;
      t = gumbel_max(log_w, K);
      stays = (t == k);
      if (t == K) {
        log_w.push_back(0.0);
        open_cluster(kernel, s);
      }
    } else {
      t = gumbel_max(log_w, K - 1);
      stays = (t == k);
      if (!stays) {
        // slot K - 1 moves into the emptied slot k, and its weight with it
        log_w.pop_back();
        log_w[k] = log_w[K - 1];
        close_cluster(kernel, s, k);
        if (t == K - 1) t = k;
      }
    }
    if (!stays) kernel.log_post += log_w[t] - w_old;
    if (taken_out) {
      kernel.update_par(t, 1.0);
    } else if (!stays) {
      kernel.update_par(k, -1.0);
      kernel.update_par(t, 1.0);
    }
    const unsigned int new_label = s.atom2label[t];
    s.allocation(i) = new_label;
    if constexpr (keep_members) move_member(*members, label, p, new_label);
    stats.poll.tick(K + 1);
  }
}

}  // namespace py_detail

// Gibbs moves that leave `cluster_members` alone (the plain Gibbs chain).
template <class K>
void random_scan(K& kernel, py_labels& s, std::vector<double>& log_w, iteration_stats& stats,
                 const unsigned int& n_updates) {
  py_detail::gibbs_moves<false>(kernel, nullptr, s, log_w, stats, n_updates);
}

// Gibbs moves that keep `cluster_members` equal to the allocation (for chains that
// alternate them with moves needing the member lists). A move that leaves i in its
// cluster still sends i to the end of its list.
template <class K>
void random_scan(K& kernel, member_lists& cluster_members, py_labels& s, std::vector<double>& log_w,
                 iteration_stats& stats, const unsigned int& n_updates) {
  py_detail::gibbs_moves<true>(kernel, &cluster_members, s, log_w, stats, n_updates);
}
