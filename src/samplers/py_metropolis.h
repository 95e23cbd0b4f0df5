#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/contract.h"
#include "samplers/chain.h"
#include "samplers/py_clusters.h"
#include "utils/utils.h"

// Metropolis-Hastings moves of a Pitman-Yor mixture, one observation at a time, with
// births of new clusters and deaths of singletons.
//
// The pair of clusters comes from set_directions: a slot `from`, whose label the
// observation leaves, and a slot `to` (to = from proposes a new cluster). The
// reversible moves orient the pair by a coin; the non-reversible ones by the
// direction bit of the pair of labels, flipped when a transfer or a death is
// rejected, so that successive moves between two clusters keep going the same way.
// Their bits are refreshed (with probability refresh_rate) before and after every
// move, and an accepted birth points the new pair from the old label to the new one
// and draws fresh coins for the newborn's other pairs.
//
// With sizes counted before the move, K clusters, Pitman-Yor weights and predictive
// scores lp(j) of the moving observation (without itself in its own cluster):
//
//   transfer  log(n_to - d) - log(n_from - 1 - d) + lp(to) - lp(from)
//   birth     log(K d + a)  - log(n_from - 1 - d) + lp(new) - lp(from)
//   death     log(n_to - d) - log((K - 1) d + a)  + lp(to) - lp(new)
//
// is the change of the log collapsed posterior; an accepted move adds it to log_post.
// The uninformed moves draw the observation uniformly from the source cluster (the
// proposal ratio adds log n_from - log(n_to + 1), without the last term for a birth
// and the first for a death). The informed moves draw it from a random neighbourhood
// of at most m members of the source, in proportion to the balancing function g of
// the exponentiated change, and compare the balanced weights of the forward
// neighbourhood with those of a reverse one drawn in the target after a tentative
// move, which is undone on rejection.
//
// Counters: `acceptance_sum` receives the acceptance probability of every decided
// proposal (1 for a singleton proposed to itself); `pred_calls` 2 per uninformed
// proposal, one per scored neighbour in the informed ones; a move called off by the
// pair choice counts nothing. Non-reversible moves lengthen the current excursion on
// acceptance and end it on rejection.
namespace py_detail {

enum class proposal { none, stay, transfer, birth, death };

struct attempt_result {
  proposal kind = proposal::none;
  bool accepted = false;
  double a = 0.0;             // acceptance probability
  unsigned int new_label = 0;  // an accepted birth's label
};

// One uninformed proposal between the slots from and to of `label`'s observation,
// decided and carried out.
template <class K>
attempt_result uninformed_attempt(K& kernel, member_lists& members, py_labels& s, const unsigned int& label,
                                  const unsigned int& from, unsigned int to) {
  attempt_result res;
  const std::vector<unsigned int>& source = members[label];
  const std::size_t p = uniform_index(static_cast<unsigned int>(source.size()));
  const unsigned int i = source[p];
  kernel.set(i);
  const unsigned int K_now = kernel.n_atoms;
  const double n_from = kernel.atom_sizes[from];
  double change, log_ratio;
  // i is scored against `from` in place where the kernel can (and taken out only
  // when the move is accepted), else taken out first and put back on rejection
  bool taken_out = true;
  if (n_from > 1.0) {
    double own = 0.0;
    taken_out = take_out_unless_scored(kernel, from, own);
    if (taken_out) own = kernel.log_pred(from);
    const double n_rest = n_from - 1.0;
    if (to == from) {
      res.kind = proposal::birth;
      change = log_open_weight(kernel, static_cast<double>(K_now)) - log_join_weight(kernel, s, n_rest);
      change += kernel.log_pred_prior();
      change -= own;
      log_ratio = change + s.logs.log_count(n_from);
    } else {
      res.kind = proposal::transfer;
      const double n_to = kernel.atom_sizes[to];
      change = log_join_weight(kernel, s, n_to) - log_join_weight(kernel, s, n_rest);
      change += kernel.log_pred(to);
      change -= own;
      log_ratio = change + s.logs.log_count(n_from) - s.logs.log_count(n_to + 1.0);
    }
  } else {
    if (to == from) {
      res.kind = proposal::stay;
      res.accepted = true;
      res.a = 1.0;
      return res;
    }
    res.kind = proposal::death;
    const double n_to = kernel.atom_sizes[to];
    change = log_join_weight(kernel, s, n_to) - log_open_weight(kernel, K_now - 1.0);
    change += kernel.log_pred(to);
    change -= kernel.log_pred_prior();
    log_ratio = change - s.logs.log_count(n_to + 1.0);
  }
  res.a = acceptance_probability(log_ratio);
  res.accepted = Rf_runif(0.0, 1.0) < res.a;

  if (!res.accepted) {
    if (res.kind != proposal::death && taken_out) kernel.update_par(from, 1.0);
    return res;
  }
  kernel.log_post += change;
  if (res.kind != proposal::death && !taken_out) kernel.update_par(from, -1.0);
  switch (res.kind) {
    case proposal::birth:
      res.new_label = move_to_new_cluster(kernel, s, members, i, label, p);
      break;
    case proposal::transfer: {
      const unsigned int l = s.atom2label[to];
      move_member(members, label, p, l);
      kernel.update_par(to, 1.0);
      s.allocation(i) = l;
      break;
    }
    default: {  // death
      const unsigned int l = s.atom2label[to];
      s.allocation(i) = l;
      close_cluster(kernel, s, from);
      move_member(members, label, 0, l);
      if (to == K_now - 1) to = from;
      kernel.update_par(to, 1.0);
      break;
    }
  }
  return res;
}

// One informed proposal between the slots from and to of cluster `label`, decided
// and carried out. `w` holds at least min(m, n) entries.
template <class K>
attempt_result informed_attempt(K& kernel, member_lists& members, py_labels& s, arma::Col<double>& w,
                                iteration_stats& stats, const unsigned int& label, const unsigned int& from,
                                const unsigned int& to, const unsigned int& m, const unsigned int& g) {
  attempt_result res;
  const unsigned int K_now = kernel.n_atoms;
  const double n_from = kernel.atom_sizes[from];
  const double n_to = kernel.atom_sizes[to];
  const unsigned int l_to = s.atom2label[to];
  std::vector<unsigned int>& source = members[label];

  unsigned int n_sel = 0, n_rev = 0;
  reshuffle_partition(source.data(), n_sel, n_from, m);
  if (n_sel == 0) return res;

  double f;
  if (n_from > 1.0) {
    res.kind = (to == from) ? proposal::birth : proposal::transfer;
    f = (to == from ? log_open_weight(kernel, static_cast<double>(K_now)) : log_join_weight(kernel, s, n_to)) -
        log_join_weight(kernel, s, n_from - 1.0);
  } else {
    if (to == from) {
      res.kind = proposal::stay;
      res.accepted = true;
      res.a = 1.0;
      return res;
    }
    res.kind = proposal::death;
    f = log_join_weight(kernel, s, n_to) - log_open_weight(kernel, K_now - 1.0);
  }
  std::vector<unsigned int>& target = members[l_to];
  if (res.kind != proposal::birth) reshuffle_partition(target.data(), n_rev, n_to, m - 1);

  // forward scores: the change of log_post that moving each neighbour alone makes
  double* wp = w.memptr();
  for (unsigned int j = 0; j < n_sel; ++j) {
    kernel.set(source[j]);
    double v;
    switch (res.kind) {
      case proposal::birth:
        v = f + kernel.log_pred_prior();
        v -= leave_one_out_score(kernel, from);
        break;
      case proposal::transfer:
        v = f + kernel.log_pred(to);
        v -= leave_one_out_score(kernel, from);
        break;
      default:
        v = f + kernel.log_pred(to) - kernel.log_pred_prior();
        break;
    }
    wp[j] = v;
  }
  stats.pred_calls += n_sel;
  const arma::Col<double> forward(wp, n_sel, false, true);
  const unsigned int k = gumbel_max_g(forward, g);
  const unsigned int x = source[k];
  kernel.set(x);
  const double P = log_sum_exp_g(forward, g);
  const double md = static_cast<double>(m);
  double H;
  if (res.kind == proposal::birth) {
    H = P + std::log(std::max(md, n_from)) - std::log(std::max(md, 1.0));
    kernel.update_par(from, -1.0);
  } else {
    H = P + std::log(std::max(md, n_from)) - std::log(std::max(md, n_to + 1.0));
    if (res.kind == proposal::transfer) kernel.update_par(from, -1.0);
    kernel.update_par(to, 1.0);
  }
  const double change = wp[k];
  wp[n_rev] = -change;

  // reverse scores of the target's neighbours, x already among the target's members
  for (unsigned int j = 0; j < n_rev; ++j) {
    kernel.set(target[j]);
    const double back = (res.kind == proposal::transfer) ? kernel.log_pred(from) : kernel.log_pred_prior();
    wp[j] = back - f - leave_one_out_score(kernel, to);
  }
  stats.pred_calls += n_rev;
  kernel.set(x);
  const arma::Col<double> reverse(wp, n_rev + 1, false, true);
  const double Q = log_sum_exp_g(reverse, g);
  res.a = acceptance_probability(H - Q);
  res.accepted = Rf_runif(0.0, 1.0) < res.a;

  if (!res.accepted) {
    switch (res.kind) {
      case proposal::birth:
        kernel.update_par(from, 1.0);
        break;
      case proposal::transfer:
        kernel.update_par(to, -1.0);
        kernel.update_par(from, 1.0);
        break;
      default:
        kernel.update_par(to, -1.0);
        break;
    }
    return res;
  }
  kernel.log_post += change;
  switch (res.kind) {
    case proposal::birth:
      res.new_label = move_to_new_cluster(kernel, s, members, x, label, k);
      break;
    case proposal::transfer:
      move_member(members, label, k, l_to);
      s.allocation(x) = l_to;
      break;
    default:  // death: the target, x included, may be the last slot that moves into `from`
      s.allocation(x) = l_to;
      close_cluster(kernel, s, from);
      move_member(members, label, 0, l_to);
      break;
  }
  return res;
}

// Non-reversible bookkeeping after a decided proposal: a rejected transfer or death
// flips the pair's bit, an accepted birth gives the newborn's pairs their bits, and
// the excursion grows with every move that is not a rejection.
inline void after_non_reversible(const attempt_result& res, direction_bits& directions, const std::uint64_t& pos,
                                 const unsigned int& label, const unsigned int& n_atoms_before, const py_labels& s,
                                 iteration_stats& stats) {
  const bool rejected = (res.kind == proposal::transfer || res.kind == proposal::birth ||
                         res.kind == proposal::death) && !res.accepted;
  if (res.accepted && res.kind == proposal::birth) {
    unsigned char dir;
    std::uint64_t birth_pos;
    set_directions(directions, dir, birth_pos, label, res.new_label, n_atoms_before, s.atom2label);
  }
  if (rejected && res.kind != proposal::birth) directions[pos] = !directions[pos];
  if (rejected) {
    stats.max_excursion = std::max(stats.max_excursion, stats.excursion_length);
    stats.excursion_length = 1;
  } else {
    ++stats.excursion_length;
  }
  stats.acceptance_sum += res.a;
}

}  // namespace py_detail

// Reversible moves (pair oriented by a coin).
template <class K>
void random_scan(K& kernel, member_lists& cluster_members, py_labels& s, iteration_stats& stats,
                 const unsigned int& n_updates) {
  for (unsigned int u = 0; u < n_updates; ++u) {
    stats.poll.tick();
    unsigned int label, from, to;
    if (set_directions(label, from, to, s.allocation, kernel.n_atoms, s.label2atom, s.atom2label)) continue;
    const py_detail::attempt_result res = py_detail::uninformed_attempt(kernel, cluster_members, s, label, from, to);
    stats.pred_calls += 2;
    stats.acceptance_sum += res.a;
  }
}

// Non-reversible moves (pair oriented by its direction bit).
template <class K>
void random_scan(K& kernel, member_lists& cluster_members, py_labels& s, direction_bits& directions,
                 iteration_stats& stats, const double& refresh_rate, const unsigned int& n_updates) {
  for (unsigned int u = 0; u < n_updates; ++u) {
    stats.poll.tick();
    perturb_momentum(directions, refresh_rate, kernel.n_atoms, s.atom2label);
    unsigned int label, from, to;
    unsigned char dir;
    std::uint64_t pos = 0;
    if (!set_directions(label, from, to, dir, directions, pos, s.allocation, kernel.n_atoms, s.label2atom,
                        s.atom2label)) {
      const unsigned int K_before = kernel.n_atoms;
      const py_detail::attempt_result res =
          py_detail::uninformed_attempt(kernel, cluster_members, s, label, from, to);
      stats.pred_calls += 2;
      py_detail::after_non_reversible(res, directions, pos, label, K_before, s, stats);
    }
    perturb_momentum(directions, refresh_rate, kernel.n_atoms, s.atom2label);
  }
}

// Informed reversible moves over random neighbourhoods of at most m members.
template <class K>
void informed_reversible_scan(K& kernel, member_lists& cluster_members, py_labels& s, arma::Col<double>& w,
                              iteration_stats& stats, const unsigned int& n_updates, const unsigned int& m,
                              const unsigned int& g) {
  for (unsigned int u = 0; u < n_updates; ++u) {
    stats.poll.tick(1 + 2 * std::min(m, 64u));
    unsigned int label, from, to;
    if (set_directions(label, from, to, s.allocation, kernel.n_atoms, s.label2atom, s.atom2label)) continue;
    const py_detail::attempt_result res =
        py_detail::informed_attempt(kernel, cluster_members, s, w, stats, label, from, to, m, g);
    stats.acceptance_sum += res.a;
  }
}

// Informed non-reversible moves. An empty neighbourhood (m = 0) moves nothing and
// lengthens the excursion.
template <class K>
void informed_non_reversible_scan(K& kernel, member_lists& cluster_members, py_labels& s,
                                  direction_bits& directions, arma::Col<double>& w, iteration_stats& stats,
                                  const double& refresh_rate, const unsigned int& n_updates, const unsigned int& m,
                                  const unsigned int& g) {
  for (unsigned int u = 0; u < n_updates; ++u) {
    stats.poll.tick(1 + 2 * std::min(m, 64u));
    perturb_momentum(directions, refresh_rate, kernel.n_atoms, s.atom2label);
    unsigned int label, from, to;
    unsigned char dir;
    std::uint64_t pos = 0;
    if (!set_directions(label, from, to, dir, directions, pos, s.allocation, kernel.n_atoms, s.label2atom,
                        s.atom2label)) {
      const unsigned int K_before = kernel.n_atoms;
      const py_detail::attempt_result res =
          py_detail::informed_attempt(kernel, cluster_members, s, w, stats, label, from, to, m, g);
      py_detail::after_non_reversible(res, directions, pos, label, K_before, s, stats);
    }
    perturb_momentum(directions, refresh_rate, kernel.n_atoms, s.atom2label);
  }
}

// Entries the informed moves' weight buffer needs: a neighbourhood holds at most m
// members and at most n observations.
inline arma::uword informed_buffer_size(const unsigned int& m, const unsigned int& n) { return std::min(m, n); }
