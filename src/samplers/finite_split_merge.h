#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kernels/contract.h"
#include "samplers/chain.h"
#include "samplers/finite_moves.h"
#include "samplers/pair_weights.h"
#include "samplers/split_merge.h"
#include "utils/utils.h"

// Split-and-merge proposals of a finite mixture: K labelled components, Dirichlet
// weights and component parameters integrated out, empty components allowed. The
// target is
//
//   pi(c) = prod_k Gamma(alpha_k + n_k) m(S_k)        (m: marginal likelihood, m(empty) = 1)
//
// with K and alpha fixed during a proposal. A proposal draws an ordered pair (i, j) of
// observations independently of the state: uniformly, or an unordered pair from the
// pair weights put in order by a fair coin. With a = c_i, b = c_j and E the number of
// empty components:
//
//   split         a = b, E >= 1: a component t is drawn uniformly among the E empty
//                 ones, and S_a is split between a (anchored by i) and t (anchored
//                 by j) by a restricted Gibbs launch. With E = 0 there is no
//                 proposal.
//   merge         a != b, with probability 1/2: S_b joins a and b is left empty.
//   reallocation  a != b, with probability 1/2: S_a and S_b are dealt out again
//                 between a (anchored by i) and b (anchored by j) by the same launch.
//
// The restricted Gibbs launch: the members other than i and j, in a uniformly random
// order (which depends on the set alone), are placed one by one in the two components,
// each with its full conditional given the members already placed; then
// `n_restricted_steps` scans visit them in the same order, each drawn from its full
// conditional given all the others. The last scan (the placement itself without
// scans) is the proposal; its probability Q(c' | L) from the launch state L that the
// earlier steps left is the product of its choices. Forced onto a given allocation c,
// the same last scan gives Q(c | L). L does not depend on the present allocation, only
// on the set dealt out, the anchors and the random numbers, so it is an auxiliary
// variable drawn afresh with every proposal, and the ratios below are those of a
// Metropolis-Hastings move on (c, L) (Jain and Neal's argument).
//
// Acceptance ratios (l = log pi, and the pair's probability, the same both ways,
// cancels). A split from c, where t is one of E empty components, is undone by the
// merge of t into a from c', chosen with probability 1/2 and then certain; a merge is
// undone by a split from c', which finds E + 1 empty components and draws b among
// them; a reallocation keeps i in a and j in b, so it is undone by a reallocation from
// the same launch:
//
//   split         log r = l(c') - l(c) + log(1/2) - log(1/E) - log Q(c' | L)
//   merge         log r = l(c') - l(c) + log(1/(E + 1)) + log Q(c | L) - log(1/2)
//   reallocation  log r = l(c') - l(c) + log Q(c | L) - log Q(c' | L)
//
// accepted with probability min(1, e^{log r}). Only l(c') - l(c) enters log_post.
//
// The proposals work in place, in the two real components: a finite kernel has no
// spare slot. The members other than the anchors are taken out of their components
// (the launch needs the two components with the anchors alone), placed and scanned
// with update_par; on rejection the present allocation is put back. l(c') - l(c) is
// the sum, over these single steps, of the change in log(alpha_k + n_k) + log_pred(k)
// of the observation moved (the chain rule of the marginal likelihood and of the
// Dirichlet-multinomial prior), which is the change of log_post that the kernel's own
// moves make, without a closed-form marginal. Taking the members out in the reverse of
// the placement order computes, on the way, the probability of the forced placement
// of the present allocation, which a merge or a reallocation without scans needs.
//
// Counts: every predictive evaluation is counted; stats.accepted_splits and
// accepted_merges count accepted splits and merges, stats.accepted_reallocations the
// accepted reallocations that moved at least one observation.

// Scratch of the proposals, owned by the chain and reserved once to n.
struct finite_split_merge_scratch {
  std::vector<unsigned int> items;  // members other than the anchors, in visiting order
  // side of each item (0: i's component, 1: the other): as it stands, in the present
  // allocation, at the start of the last scan, and as proposed
  std::vector<unsigned char> side, present, launch, proposed;

  explicit finite_split_merge_scratch(const unsigned int& n) {
    items.reserve(n);
    side.reserve(n);
    present.reserve(n);
    launch.reserve(n);
    proposed.reserve(n);
  }
};

namespace finite_split_merge_detail {

enum class kind { split, merge, reallocation };

// The two components of one proposal, as sides 0 and 1, and what the proposal has
// done to the log posterior since the present allocation.
template <class K>
struct two_components {
  K& kernel;
  unsigned int comp[2];
  double delta = 0.0;          // l(now) - l(present)
  std::uint64_t pred_calls = 0;

  // log(alpha_k + n_k) + log_pred(k) of the current observation, outside k.
  double join(const unsigned int& s) {
    ++pred_calls;
    const unsigned int k = comp[s];
    return std::log(kernel.alpha(k) + kernel.atom_sizes(k)) + kernel.log_pred(k);
  }
  // The same for the current observation, a member of side s, as if it were not.
  // Returns true when the kernel had to take it out to score it (it then is out).
  bool leave(const unsigned int& s, double& score) {
    ++pred_calls;
    const unsigned int k = comp[s];
    double own = 0.0;
    const bool out = take_out_unless_scored(kernel, k, own);
    if (out) {
      score = std::log(kernel.alpha(k) + kernel.atom_sizes(k)) + kernel.log_pred(k);
    } else {
      score = std::log(kernel.alpha(k) + kernel.atom_sizes(k) - 1.0) + own;
    }
    return out;
  }
  // Observation x out of side s, scored; returns its score there.
  double take_out(const unsigned int& x, const unsigned int& s) {
    kernel.set(x);
    double score;
    if (!leave(s, score)) kernel.update_par(comp[s], -1.0);
    delta -= score;
    return score;
  }
  // Observation x (in no component) into side s, scored.
  void put(const unsigned int& x, const unsigned int& s) {
    kernel.set(x);
    delta += join(s);
    kernel.update_par(comp[s], 1.0);
  }
  // Observation x from side `from` to the other side, without a score (restoring a
  // state whose log posterior is known).
  void shift(const unsigned int& x, const unsigned int& from) {
    kernel.set(x);
    kernel.update_par(comp[from], -1.0);
    kernel.update_par(comp[1 - from], 1.0);
  }
};

// One visit of a scan: x, on side g, is scored on both sides (on its own without
// itself) and goes to side d: drawn from its full conditional, or `forced_side`
// (0 or 1; 2 draws). Returns the log probability of d.
template <class K>
double visit(two_components<K>& tc, const unsigned int& x, unsigned char& g, const unsigned int& forced_side) {
  using namespace split_merge_detail;
  tc.kernel.set(x);
  double own;
  const bool out = tc.leave(g, own);
  const double other = tc.join(1 - g);
  const double odds = g == 0 ? other - own : own - other;  // log odds of side 1 against side 0
  const unsigned int d = forced_side < 2 ? forced_side : drawn_slot(odds);
  if (d != g) {
    if (!out) tc.kernel.update_par(tc.comp[g], -1.0);
    tc.kernel.update_par(tc.comp[d], 1.0);
    tc.delta += other - own;
    g = static_cast<unsigned char>(d);
  } else if (out) {
    tc.kernel.update_par(tc.comp[g], 1.0);
  }
  return log_slot_probability(odds, d);
}

// One scan over the items in visiting order, drawn (target null) or forced onto
// `target`; returns the log probability of the sides it ends with.
template <class K>
double scan(two_components<K>& tc, finite_split_merge_scratch& sc, const unsigned char* target) {
  double log_q = 0.0;
  const std::size_t m = sc.items.size();
  for (std::size_t p = 0; p < m; ++p)
    log_q += visit(tc, sc.items[p], sc.side[p], target ? static_cast<unsigned int>(target[p]) : 2u);
  return log_q;
}

// Brings the items from their sides to `target` without scores.
template <class K>
void shift_to(two_components<K>& tc, finite_split_merge_scratch& sc, const std::vector<unsigned char>& target) {
  const std::size_t m = sc.items.size();
  for (std::size_t p = 0; p < m; ++p) {
    if (sc.side[p] == target[p]) continue;
    tc.shift(sc.items[p], sc.side[p]);
    sc.side[p] = target[p];
  }
}

// The component of the r-th empty component (r < the number of empty ones).
template <class K>
unsigned int empty_component(const K& kernel, unsigned int r) {
  for (unsigned int k = 0; k < kernel.n_atoms; ++k) {
    if (kernel.atom_sizes(k) > 0.0) continue;
    if (r == 0) return k;
    --r;
  }
  return kernel.n_atoms;  // not reached
}

template <class K>
unsigned int empty_count(const K& kernel) {
  unsigned int e = 0;
  for (unsigned int k = 0; k < kernel.n_atoms; ++k) e += kernel.atom_sizes(k) > 0.0 ? 0u : 1u;
  return e;
}

}  // namespace finite_split_merge_detail

// One split-merge proposal of a finite mixture, decided and carried out (see above).
// `use_weights`: draw the pair from the alias table of `pairs` (which must be ready),
// else uniformly. Returns true when it changed the allocation.
//
// Draws, in order: the pair (two uniforms, or the alias draw and a coin for its
// order); for a split the empty component (one uniform), for a pair in two
// components the choice of merge or reallocation (one uniform); the order of the
// items (one uniform each); the placement (one each, except for a merge without
// scans) and the drawn scans (one each per scan; a merge's last scan, forced, draws
// none); the acceptance uniform. A pair in one component when none is empty draws
// nothing more.
template <class K>
[[gnu::noinline]] bool finite_split_and_merge_move(K& kernel, member_lists& members, arma::Col<unsigned int>& allocation,
                                 const pair_selection& pairs, const bool& use_weights,
                                 const unsigned int& n_restricted_steps, finite_split_merge_scratch& sc,
                                 iteration_stats& stats) {
  using namespace finite_split_merge_detail;
  using split_merge_detail::drawn_slot;
  using split_merge_detail::log_slot_probability;
  const unsigned int n = allocation.n_elem;
  if (n < 2) return false;
  unsigned int i, j;
  if (use_weights) {
    // the table holds unordered pairs; a fair coin orders them, or the later
    // observation of a pair would never leave its component
    decode_pair(sample_alias(pairs.weights, pairs.alias), i, j);
    if (Rf_runif(0.0, 1.0) < 0.5) std::swap(i, j);
  } else {
    i = uniform_index(n);
    const unsigned int jj = uniform_index(n - 1);
    j = (jj >= i) ? jj + 1 : jj;
  }
  const unsigned int a = allocation(i);
  unsigned int b = allocation(j);
  kind move;
  unsigned int n_empty = 0;
  if (a == b) {
    n_empty = empty_count(kernel);
    if (n_empty == 0) return false;
    move = kind::split;
    b = empty_component(kernel, uniform_index(n_empty));
  } else {
    move = Rf_runif(0.0, 1.0) < 0.5 ? kind::merge : kind::reallocation;
    n_empty = empty_count(kernel);
  }
  const unsigned int T = n_restricted_steps;

  // the items in a uniformly random order, and their sides in the present allocation
  sc.items.clear();
  for (const unsigned int x : members[a])
    if (x != i && x != j) sc.items.push_back(x);
  if (move != kind::split)
    for (const unsigned int x : members[b])
      if (x != j) sc.items.push_back(x);
  const std::size_t m = sc.items.size();
  unsigned int n_shuffled = 0;
  reshuffle_partition(sc.items.data(), n_shuffled, static_cast<double>(m), static_cast<unsigned int>(m));
  sc.present.resize(m);
  for (std::size_t p = 0; p < m; ++p) sc.present[p] = allocation(sc.items[p]) == a ? 0 : 1;
  sc.side = sc.present;
  stats.poll.tick(static_cast<unsigned int>(m));

  two_components<K> tc{kernel, {a, b}};
  double log_q_present = 0.0;  // Q(c | L), merge and reallocation
  double log_q_proposed = 0.0; // Q(c' | L), split and reallocation

  // The items out, last placed first. Without scans, a merge or a reallocation scores
  // each on the other side too: the product is the forced placement of the present
  // allocation.
  const bool placement_of_present = (move != kind::split && T == 0);
  for (std::size_t p = m; p-- > 0;) {
    const double own = tc.take_out(sc.items[p], sc.present[p]);
    if (placement_of_present) {
      const double other = tc.join(1 - sc.present[p]);
      const double odds = sc.present[p] == 0 ? other - own : own - other;
      log_q_present += log_slot_probability(odds, sc.present[p]);
    }
  }
  if (move == kind::split) {  // j to the empty component
    tc.take_out(j, 0);
    tc.put(j, 1);
  }

  if (move == kind::merge && T == 0) {
    // the merge itself: everything into a
    for (std::size_t p = 0; p < m; ++p) tc.put(sc.items[p], 0);
    tc.take_out(j, 1);
    tc.put(j, 0);
  } else {
    // the launch: drawn placement, then the scans but the last
    for (std::size_t p = 0; p < m; ++p) {
      const unsigned int x = sc.items[p];
      kernel.set(x);
      const double s0 = tc.join(0), s1 = tc.join(1);
      const unsigned int d = drawn_slot(s1 - s0);
      if (T == 0) log_q_proposed += log_slot_probability(s1 - s0, d);
      kernel.update_par(tc.comp[d], 1.0);
      tc.delta += d == 0 ? s0 : s1;
      sc.side[p] = static_cast<unsigned char>(d);
    }
    for (unsigned int t = 0; t + 1 < T; ++t) {
      stats.poll.tick(static_cast<unsigned int>(m));
      scan(tc, sc, nullptr);
    }
    if (T > 0) {
      stats.poll.tick(static_cast<unsigned int>(m));
      if (move == kind::merge) {
        // the last scan forced onto the present allocation, which it leaves
        log_q_present = scan(tc, sc, sc.present.data());
        tc.delta = 0.0;
        for (std::size_t p = 0; p < m; ++p) {
          if (sc.present[p] == 0) continue;
          tc.take_out(sc.items[p], 1);
          tc.put(sc.items[p], 0);
        }
        tc.take_out(j, 1);
        tc.put(j, 0);
      } else if (move == kind::split) {
        log_q_proposed = scan(tc, sc, nullptr);
      } else {
        // drawn, then from the same launch forced onto the present allocation
        sc.launch = sc.side;
        log_q_proposed = scan(tc, sc, nullptr);
        sc.proposed = sc.side;
        const double delta = tc.delta;
        shift_to(tc, sc, sc.launch);
        stats.poll.tick(static_cast<unsigned int>(m));
        log_q_present = scan(tc, sc, sc.present.data());
        tc.delta = delta;
      }
    }
  }
  stats.pred_calls += tc.pred_calls;

  double log_r = tc.delta;
  switch (move) {
    case kind::split:
      log_r += std::log(static_cast<double>(n_empty)) - M_LN2 - log_q_proposed;
      break;
    case kind::merge:
      log_r += M_LN2 - std::log(static_cast<double>(n_empty) + 1.0) + log_q_present;
      break;
    case kind::reallocation:
      log_r += log_q_present - log_q_proposed;
      break;
  }
  const bool accept = Rf_runif(0.0, 1.0) < acceptance_probability(log_r);

  if (move == kind::merge) {
    // the kernel holds the merge
    std::vector<unsigned int>& mb = members[b];
    if (!accept) {
      for (std::size_t p = 0; p < m; ++p)
        if (sc.present[p] == 1) tc.shift(sc.items[p], 0);
      tc.shift(j, 0);
      return false;
    }
    for (const unsigned int x : mb) allocation(x) = a;
    members[a].insert(members[a].end(), mb.begin(), mb.end());
    mb.clear();
    kernel.log_post += tc.delta;
    stats.accepted_merges += 1.0;
    return true;
  }

  // split, or a reallocation whose last scan was drawn last (no scans): the kernel
  // holds the proposal; a reallocation with scans ended forced on the present one
  const bool holds_proposal = (move == kind::split || T == 0);
  if (holds_proposal) sc.proposed = sc.side;
  if (!accept) {
    if (holds_proposal) {
      shift_to(tc, sc, sc.present);
      if (move == kind::split) tc.shift(j, 1);
    }
    return false;
  }
  if (!holds_proposal) shift_to(tc, sc, sc.proposed);
  bool changed = (move == kind::split);
  std::vector<unsigned int>& ma = members[a];
  std::vector<unsigned int>& mb = members[b];
  ma.clear();
  mb.clear();
  ma.push_back(i);
  mb.push_back(j);
  allocation(j) = b;
  for (std::size_t p = 0; p < m; ++p) {
    const unsigned int x = sc.items[p];
    const unsigned int d = sc.proposed[p];
    changed = changed || d != sc.present[p];
    allocation(x) = tc.comp[d];
    (d == 0 ? ma : mb).push_back(x);
  }
  kernel.log_post += tc.delta;
  if (move == kind::split) {
    stats.accepted_splits += 1.0;
  } else if (changed) {
    stats.accepted_reallocations += 1.0;
  }
  return changed;
}

