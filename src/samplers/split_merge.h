#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "samplers/chain.h"
#include "samplers/pair_weights.h"
#include "samplers/py_clusters.h"
#include "utils/utils.h"

// Split-and-merge proposals of a Pitman-Yor mixture, launched by restricted Gibbs
// scans (Jain and Neal's sampler).
//
// A proposal picks an ordered pair (i, j) of observations. In one cluster, it proposes
// to split that cluster: i keeps its label, j's part gets a new one. In two clusters,
// it proposes to merge them into i's. The split is built in two temporary slots K
// (anchored by j) and K + 1 (anchored by i) behind the kernel's K real ones: the other
// observations are placed one by one in random order, moved between the two slots by
// `n_restricted_steps` scans, and the last scan is the proposal, whose probability
// q is the product of its choices. A merge computes instead the probability with which
// the same procedure, from a launch drawn the same way, would produce the present pair
// of clusters: its last scan is forced onto the present allocation. The acceptance
// ratio is the posterior ratio (closed-form marginal likelihoods and the Pitman-Yor
// partition probability) over q for a split, times q for a merge.
//
// Scores during a scan leave the scored observation in its slot: q is the probability
// of the procedure as it runs, which is all the ratio needs.

// Scratch lists of the proposals, owned by the chain and reserved once to n.
struct split_merge_scratch {
  std::vector<unsigned int> launch_lists[2];
  std::vector<unsigned int> launch_members;

  explicit split_merge_scratch(const unsigned int& n) {
    launch_lists[0].reserve(n);
    launch_lists[1].reserve(n);
    launch_members.reserve(n);
  }
  void clear() {
    launch_lists[0].clear();
    launch_lists[1].clear();
    launch_members.clear();
  }
};

namespace split_merge_detail {

// The choice between the launch slots K and K + 1 for the current observation: the
// log odds of slot K + 1 against slot K. The probabilities and their logarithms follow
// from it, the logarithms only where q needs them.
template <class K>
inline double launch_log_odds(K& kernel, py_labels& s, const unsigned int& slot) {
  const double a = s.logs.join(kernel.atom_sizes[slot], kernel.delta) + kernel.log_pred(slot);
  const double b = s.logs.join(kernel.atom_sizes[slot + 1], kernel.delta) + kernel.log_pred(slot + 1);
  return b - a;
}

// Probability of slot K, 1 / (1 + e^odds), without overflow.
inline double first_slot_probability(const double& odds) {
  if (odds > 0.0) {
    const double e = std::exp(-odds);
    return e / (1.0 + e);
  }
  return 1.0 / (1.0 + std::exp(odds));
}

// log of the probability of slot d (0: K, 1: K + 1).
inline double log_slot_probability(const double& odds, const unsigned int& d) {
  const double x = d == 0 ? odds : -odds;  // log odds against slot d
  return x > 0.0 ? -x - std::log1p(std::exp(-x)) : -std::log1p(std::exp(x));
}

// A drawn slot: K when U < P(K). (Log odds that are not a number send the observation
// to K + 1 and make q, hence the proposal's ratio, not a number: it is rejected.)
inline unsigned int drawn_slot(const double& odds) {
  return Rf_runif(0.0, 1.0) < first_slot_probability(odds) ? 0u : 1u;
}

}  // namespace split_merge_detail

// Places observations[2 .. m-1] into the launch slots K and K + 1 (which hold j and i)
// and runs the restricted scans; returns log q. Split mode draws every placement;
// merge mode draws the launch and forces the last scan (or, without scans, the
// placements) onto the present clusters: slot K for the observations labelled
// `second_label`, K + 1 for the others.
//
// A drawing scan keeps its lists by swap-removal, so the order in which it visits the
// observations depends on the moves it makes. The forced scan keeps the lists the same
// way: it must visit the observations in the order a drawing scan would when its draws
// land on the present clusters, or q is the probability of another path. It draws
// nothing.
//
// The launch and every scan tick `poll` with their m visits: one proposal can run for
// as long as the user asks (n_restricted_steps scans), and must stay interruptible.
template <class K>
double restricted_steps(K& kernel, py_labels& s, split_merge_scratch& sc, const unsigned int* observations,
                        const unsigned int& m, const unsigned int& second_label,
                        const unsigned int& n_restricted_steps, const bool& split_mode, interrupt_poll& poll) {
  using namespace split_merge_detail;
  const unsigned int K0 = kernel.n_atoms;
  std::vector<unsigned int>* lists = sc.launch_lists;
  double log_q = 0.0;
  const bool forced_launch = !split_mode && n_restricted_steps == 0;
  poll.tick(m);
  for (unsigned int t = 2; t < m; ++t) {
    const unsigned int x = observations[t];
    kernel.set(x);
    const double odds = launch_log_odds(kernel, s, K0);
    unsigned int d;
    if (forced_launch) {
      d = (s.allocation(x) == second_label) ? 0u : 1u;
      log_q += log_slot_probability(odds, d);
    } else {
      d = drawn_slot(odds);
      lists[d].push_back(x);
      if (n_restricted_steps == 0) log_q += log_slot_probability(odds, d);
    }
    kernel.update_par(K0 + d, 1.0);
  }

  for (unsigned int t = 0; t < n_restricted_steps; ++t) {
    poll.tick(m);
    const bool last = (t + 1 == n_restricted_steps);
    const bool forced = last && !split_mode;
    std::size_t bound[2] = {lists[0].size(), lists[1].size()};
    std::size_t moved_in = 0;
    for (unsigned int g = 0; g < 2; ++g) {
      std::vector<unsigned int>& from = lists[g];
      for (std::size_t e = 1; e < bound[g]; ++e) {
        const unsigned int x = from[e];
        kernel.set(x);
        const double odds = launch_log_odds(kernel, s, K0);
        const unsigned int d = forced ? ((s.allocation(x) == second_label) ? 0u : 1u) : drawn_slot(odds);
        if (last) log_q += log_slot_probability(odds, d);
        if (d == g) continue;
        kernel.update_par(K0 + d, 1.0);
        kernel.update_par(K0 + g, -1.0);
        from[e] = from.back();
        from.pop_back();
        lists[d].push_back(x);
        // Pass 0: the entry swapped into e has not been visited. Pass 1: it has when it
        // is one of the entries pass 0 appended (still at the end of the list).
        if (g == 0) {
          --e;
          --bound[0];
          ++moved_in;
        } else if (moved_in > 0) {
          --moved_in;
        } else {
          --e;
          --bound[1];
        }
      }
    }
  }
  return log_q;
}

namespace split_merge_detail {

// Pitman-Yor prior terms of a cluster of `size` members: lgamma(size - delta).
inline double lgamma_size(const double& size, const double& delta) { return std::lgamma(size - delta); }

// Fixed count of predictive evaluations a proposal reports for s observations.
inline std::uint64_t proposal_pred_calls(const double& s, const unsigned int& n_restricted_steps) {
  const std::uint64_t m = static_cast<std::uint64_t>(s);
  return (m - 2) * (static_cast<std::uint64_t>(n_restricted_steps) + 1) + 2;
}

}  // namespace split_merge_detail

// Appends the two launch slots K and K + 1 behind the kernel's K real ones and puts
// their anchors in: j in K, i in K + 1.
template <class K>
void open_launch_slots(K& kernel, const unsigned int& i, const unsigned int& j) {
  const unsigned int K0 = kernel.n_atoms;
  kernel.add_new_atom();
  kernel.add_new_atom();
  kernel.set(j);
  kernel.update_par(K0, 1.0);
  kernel.set(i);
  kernel.update_par(K0 + 1, 1.0);
}

// One split-merge proposal, decided and carried out. `use_weights`: draw the pair from
// the alias table of `pairs` (which must be ready), else uniformly. Adds to
// stats.pred_calls and, when accepted, to stats.accepted_splits or accepted_merges.
template <class K>
void split_and_merge_move(K& kernel, member_lists& cluster_members, py_labels& s, const pair_selection& pairs,
                          const bool& use_weights, const unsigned int& n_restricted_steps, split_merge_scratch& sc,
                          iteration_stats& stats) {
  using namespace split_merge_detail;
  const unsigned int n = s.allocation.n_elem;
  if (n < 2) return;  // no pair to propose from
  unsigned int i, j;
  if (use_weights) {
    decode_pair(sample_alias(pairs.weights, pairs.alias), i, j);
  } else {
    i = uniform_index(n);
    const unsigned int jj = uniform_index(n - 1);
    j = (jj >= i) ? jj + 1 : jj;
  }
  const unsigned int c_i = s.allocation(i), c_j = s.allocation(j);
  const unsigned int a_i = s.label2atom[c_i], a_j = s.label2atom[c_j];
  const unsigned int K0 = kernel.n_atoms;
  const double delta = kernel.delta;
  std::vector<unsigned int>* lists = sc.launch_lists;

  if (a_i == a_j) {
    std::vector<unsigned int>& members = cluster_members[c_i];
    const unsigned int m = static_cast<unsigned int>(members.size());
    lists[1].push_back(i);
    lists[0].push_back(j);
    shuffle_group(members.data(), m, i, j);
    open_launch_slots(kernel, i, j);
    const double log_q = restricted_steps(kernel, s, sc, members.data(), m, c_j, n_restricted_steps, true, stats.poll);
    const double s0 = kernel.atom_sizes[K0], s1 = kernel.atom_sizes[K0 + 1], sa = kernel.atom_sizes[a_i];
    const double F = kernel.log_marginal(K0) + kernel.log_marginal(K0 + 1) - kernel.log_marginal(a_i) +
                     std::log(static_cast<double>(K0) * delta + kernel.alpha) + lgamma_size(s0, delta) +
                     lgamma_size(s1, delta) - lgamma_size(1.0, delta) - lgamma_size(sa, delta);
    stats.pred_calls += proposal_pred_calls(sa, n_restricted_steps);
    const double a = acceptance_probability(F - log_q);
    if (Rf_runif(0.0, 1.0) < a) {
      stats.accepted_splits += 1.0;
      const unsigned int label = s.free_labels.back();
      for (const unsigned int x : lists[0]) s.allocation(x) = label;
      kernel.copy_atom(a_i, K0 + 1);
      kernel.delete_last_atom();
      cluster_members[c_i] = lists[1];
      cluster_members[label] = lists[0];
      s.free_labels.pop_back();
      s.label2atom[label] = K0;
      s.atom2label[K0] = label;
      kernel.n_atoms = K0 + 1;
      kernel.log_post += F;
    } else {
      kernel.delete_last_atom();
      kernel.delete_last_atom();
    }
    lists[0].clear();
    lists[1].clear();
    return;
  }

  // merge
  std::vector<unsigned int>& union_list = sc.launch_members;
  const std::vector<unsigned int>& mi = cluster_members[c_i];
  const std::vector<unsigned int>& mj = cluster_members[c_j];
  union_list.assign(mi.begin(), mi.end());
  union_list.insert(union_list.end(), mj.begin(), mj.end());
  const unsigned int m = static_cast<unsigned int>(union_list.size());
  open_launch_slots(kernel, i, j);
  if (n_restricted_steps > 0) {
    lists[1].push_back(i);
    lists[0].push_back(j);
  }
  shuffle_group(union_list.data(), m, i, j);
  const double log_q =
      restricted_steps(kernel, s, sc, union_list.data(), m, c_j, n_restricted_steps, false, stats.poll);
  kernel.delete_last_atom();
  kernel.delete_last_atom();
  kernel.add_new_atom();
  kernel.merge_atoms(a_i, a_j);
  const double si = kernel.atom_sizes[a_i], sj = kernel.atom_sizes[a_j], su = kernel.atom_sizes[K0];
  const double F = kernel.log_marginal(K0) - kernel.log_marginal(a_i) - kernel.log_marginal(a_j) -
                   (std::log(static_cast<double>(K0 - 1) * delta + kernel.alpha) + lgamma_size(si, delta) +
                    lgamma_size(sj, delta) - lgamma_size(1.0, delta) - lgamma_size(su, delta));
  stats.pred_calls += proposal_pred_calls(su, n_restricted_steps);
  const double a = acceptance_probability(log_q + F);
  if (Rf_runif(0.0, 1.0) < a) {
    stats.accepted_merges += 1.0;
    for (const unsigned int x : mj) s.allocation(x) = c_i;
    kernel.copy_atom(a_i, K0);
    kernel.delete_last_atom();
    kernel.n_atoms = K0 - 1;
    kernel.copy_atom(a_j, K0 - 1);
    kernel.delete_last_atom();
    cluster_members[c_i].swap(union_list);
    cluster_members[c_j].clear();
    const unsigned int c_last = s.atom2label[K0 - 1];
    s.atom2label[a_j] = c_last;
    s.label2atom[c_last] = a_j;
    s.label2atom.erase(c_j);
    s.atom2label.erase(K0 - 1);
    s.free_labels.push_back(c_j);
    kernel.log_post += F;
  } else {
    kernel.delete_last_atom();
  }
  sc.clear();
}
