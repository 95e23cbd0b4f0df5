#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/contract.h"
#include "samplers/chain.h"
#include "utils/utils.h"

// Single-observation Metropolis-Hastings moves of a finite mixture (K components,
// Dirichlet weights and component parameters integrated out).
//
// Every move works on an ordered pair of components (from, to) and proposes to move
// one member of `from` to `to`. The allocation, the member lists and the kernel's
// statistics change together; an accepted move adds its log posterior change (never
// the proposal correction) to the kernel's log_post.
//
// Member lists: removal swaps the last entry into the freed position, insertion
// appends. Members are drawn by position, so the chain's random path depends on the
// list order, which the informed moves also shuffle in place.
//
// The non-reversible moves carry one direction bit per unordered pair of components:
// a rejected proposal, or one that cannot be made, reverses the pair's direction, so
// successive successful moves on a pair keep going the same way. The joint law of
// the allocation and independent fair bits is invariant under every such move.

typedef std::vector<std::vector<unsigned int>> member_lists;

enum class move_outcome { none, accepted, rejected };

// ---------------------------------------------------------------------------
// Scoring, shared by the Gibbs, Metropolis-Hastings and informed moves. The score of
// component k for the current observation (taken out of its own component) is the
// log prior weight log(alpha_k + n_k) plus the log predictive; a Gibbs move draws
// from the scores of all components, a Metropolis-Hastings move takes the difference
// of two.
//
// The prior weights are kept in a table in step with the sizes, both for a component
// as it stands and with one member out (the weight of an observation's own component
// while it is being moved), so that a move takes logarithms only for the sizes it
// changes. Every entry is the logarithm the plain formula takes, bit for bit.
// ---------------------------------------------------------------------------

template <class K>
inline double component_score(K& kernel, const unsigned int& k, const double& lw) {
  return lw + kernel.log_pred(k);
}

// The log posterior change of moving the current observation, already taken out of
// `from`, to `to`.
template <class K>
inline double move_log_ratio(K& kernel, const unsigned int& from, const unsigned int& to, const double& lw_from,
                             const double& lw_to) {
  return component_score(kernel, to, lw_to) - component_score(kernel, from, lw_from);
}

// The same for the current observation while it is still a member of `from`,
// which it leaves as it was.
template <class K>
inline double move_log_ratio_of_member(K& kernel, const unsigned int& from, const unsigned int& to,
                                       const double& lw_from, const double& lw_to) {
  const double own = leave_one_out_score(kernel, from);
  return component_score(kernel, to, lw_to) - (lw_from + own);
}

class prior_weights {
 public:
  // in[k] = log(alpha_k + n_k), out[k] = log(alpha_k + n_k - 1); out is never read
  // for an empty component.
  std::vector<double> in, out;

  template <class K>
  explicit prior_weights(const K& kernel) : in(kernel.n_atoms), out(kernel.n_atoms) {
    rebuild(kernel);
  }
  // After anything that may change alpha (the hyperparameter updates).
  template <class K>
  void rebuild(const K& kernel) {
    const unsigned int n_comp = static_cast<unsigned int>(in.size());
    bool same = n_comp > 0;
    for (unsigned int k = 1; k < n_comp && same; ++k) same = kernel.alpha(k) == kernel.alpha(0);
    const double a = same ? kernel.alpha(0) : std::numeric_limits<double>::quiet_NaN();
    // a symmetric alpha keeps its table of logarithms by size while it stays
    if (!(same && a == alpha_)) by_size_.assign(same ? static_cast<std::size_t>(kernel.n_obs) + 1 : 0,
                                                std::numeric_limits<double>::quiet_NaN());
    alpha_ = a;
    for (unsigned int k = 0; k < n_comp; ++k) {
      in[k] = weight(kernel, k, kernel.atom_sizes(k));
      out[k] = weight(kernel, k, kernel.atom_sizes(k) - 1.0);
    }
  }
  // After one member went from `from` to `to` (the sizes already changed).
  template <class K>
  [[gnu::always_inline]] void moved(const K& kernel, const unsigned int& from, const unsigned int& to) {
    in[from] = out[from];
    out[from] = weight(kernel, from, kernel.atom_sizes(from) - 1.0);
    out[to] = in[to];
    in[to] = weight(kernel, to, kernel.atom_sizes(to));
  }

 private:
  // log(alpha_k + m), the logarithm the plain formulas take. When every alpha_k is
  // the same, each size's value is taken once and kept: the sizes of a move's two
  // components change by one, so the same few recur.
  double alpha_ = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> by_size_;
  template <class K>
  [[gnu::always_inline]] double weight(const K& kernel, const unsigned int& k, const double& m) {
    if (m >= 0.0 && m < static_cast<double>(by_size_.size())) {
      const double v = by_size_[static_cast<std::size_t>(m)];
      if (!std::isnan(v)) return v;
    }
    return first_weight(kernel, k, m);
  }
  template <class K>
  [[gnu::noinline]] double first_weight(const K& kernel, const unsigned int& k, const double& m) {
    if (!(m >= 0.0 && m < static_cast<double>(by_size_.size()))) return std::log(kernel.alpha(k) + m);
    return by_size_[static_cast<std::size_t>(m)] = std::log(alpha_ + m);
  }
};

// What the moves change besides the kernel.
struct finite_mh_state {
  member_lists& members;
  arma::Col<unsigned int>& allocation;
  prior_weights& prior;
};

// ---------------------------------------------------------------------------
// Bookkeeping
// ---------------------------------------------------------------------------

// Observation i, at position p of from's list, joins `to`.
inline void move_member(finite_mh_state& st, const unsigned int& i, const unsigned int& from, const std::size_t& p,
                        const unsigned int& to) {
  std::vector<unsigned int>& src = st.members[from];
  src[p] = src.back();
  src.pop_back();
  st.members[to].push_back(i);
  st.allocation(i) = to;
}

// After a non-reversible move whose direction value is `dir`: when the pair's stored
// bit differs, the current run of moves ends (its length enters max_excursion) and
// the bit follows the value. Returns true when the bit changed.
inline bool follow_direction(direction_bits& directions, const std::uint64_t& pos, const unsigned char& dir,
                             iteration_stats& stats) {
  if (directions[pos] == (dir != 0)) {
    if (stats.excursion_length < std::numeric_limits<unsigned int>::max()) ++stats.excursion_length;
    return false;
  }
  stats.max_excursion = std::max(stats.max_excursion, stats.excursion_length);
  stats.excursion_length = 1;
  directions[pos] = !directions[pos];
  return true;
}

// ---------------------------------------------------------------------------
// Uninformed proposal: a uniform member of `from` moves to `to`. The correction
// log(n_from) - log(n_to + 1) (sizes before the move) accounts for drawing the
// member uniformly from the source. Draws: the member, then the acceptance uniform;
// nothing when the source is empty.
// ---------------------------------------------------------------------------
template <class K>
move_outcome propose_uniform_member(K& kernel, finite_mh_state& st, const unsigned int& from, const unsigned int& to,
                                    iteration_stats& stats) {
  const std::vector<unsigned int>& src = st.members[from];
  if (src.empty()) return move_outcome::none;
  const std::size_t p = uniform_index(static_cast<unsigned int>(src.size()));
  const unsigned int i = src[p];
  kernel.set(i);
  // i is scored against `from` in place where the kernel can (and taken out only
  // when the move is accepted), else taken out first and put back on rejection
  double own = 0.0;
  const bool taken_out = take_out_unless_scored(kernel, from, own);
  const double n_from = kernel.atom_sizes(from) - (taken_out ? 0.0 : 1.0);  // without i
  const double n_to = kernel.atom_sizes(to);
  const double r = taken_out ? move_log_ratio(kernel, from, to, st.prior.out[from], st.prior.in[to])
                             : component_score(kernel, to, st.prior.in[to]) - (st.prior.out[from] + own);
  stats.pred_calls += 2;
  const double a = acceptance_probability(r + std::log((n_from + 1.0) / (n_to + 1.0)));
  stats.acceptance_sum += a;
  if (Rf_runif(0.0, 1.0) < a) {
    move_member(st, i, from, p, to);
    if (!taken_out) kernel.update_par(from, -1.0);
    kernel.update_par(to, 1.0);
    kernel.log_post += r;
    st.prior.moved(kernel, from, to);
    return move_outcome::accepted;
  }
  if (taken_out) kernel.update_par(from, 1.0);
  return move_outcome::rejected;
}

// Reversible moves: n_updates times, a pair by the reversible choice (the component
// of a uniform observation and a uniform other one, exchanged with probability one
// half), then the uniform-member proposal. Needs K >= 2.
template <class K>
void random_scan(K& kernel, finite_mh_state& st, iteration_stats& stats, const unsigned int& n_updates) {
  const unsigned int n_comp = kernel.n_atoms;
  unsigned int from = 0, to = 0;
  for (unsigned int u = 0; u < n_updates; ++u) {
    set_directions(from, to, st.allocation, n_comp);
    propose_uniform_member(kernel, st, from, to, stats);
    stats.poll.tick();
  }
}

// Non-reversible moves: n_updates times, a refreshment of the bits, a pair oriented
// by its bit, the uniform-member proposal, a second refreshment and the excursion
// bookkeeping. max_excursion restarts on entry, so it covers this call only. Needs
// K >= 2.
template <class K>
void random_scan(K& kernel, finite_mh_state& st, direction_bits& directions, iteration_stats& stats,
                 const double& refresh_rate, const unsigned int& n_updates) {
  const unsigned int n_comp = kernel.n_atoms;
  const unsigned int n_obs = st.allocation.n_elem;
  stats.max_excursion = 0;
  unsigned int from = 0, to = 0;
  unsigned char dir = 0;
  std::uint64_t pos = 0;
  for (unsigned int u = 0; u < n_updates; ++u) {
    perturb_momentum(directions, refresh_rate, n_comp);
    set_directions(from, to, dir, directions, pos, n_obs, st.allocation, n_comp);
    if (propose_uniform_member(kernel, st, from, to, stats) != move_outcome::accepted) dir = 1 - dir;
    perturb_momentum(directions, refresh_rate, n_comp);
    follow_direction(directions, pos, dir, stats);
    stats.poll.tick();
  }
}

// ---------------------------------------------------------------------------
// Informed proposal over random neighbourhoods.
//
// The forward neighbourhood is a uniform random subset of at most m members of
// `from`; each candidate is weighed by the log posterior change t of moving it alone
// to `to`, and one is drawn with probability proportional to g(e^t) for the
// balancing function g (g(t) = t g(1/t): square root, min(1, t), Barker t/(1+t)).
// The reverse neighbourhood, at most m - 1 members of `to` plus the moved candidate,
// is weighed in the proposed state. The acceptance ratio compares the two normalising
// sums, with max(m, n_from) / max(m, n_to + 1) for the neighbourhood sizes.
//
// With m = 1 the proposal is a uniform member and the ratio reduces to the
// uninformed one.
// ---------------------------------------------------------------------------

// The weights of one move. A forward neighbourhood holds at most min(m, n) members
// and a reverse one, with the moved candidate, at most min(m, n) as well (the target
// has at most n - 1 members), so the buffer needs no more than min(m, n) entries
// whatever m is.
struct informed_scratch {
  std::vector<double> w;
  unsigned int m, g;
  informed_scratch(const unsigned int& m_, const unsigned int& g_, const unsigned int& n_obs)
      : w(std::max(1u, std::min(m_, n_obs)), 0.0), m(m_), g(g_) {}
  // The first len weights, seen as a column without a copy.
  arma::Col<double> head(const unsigned int& len) { return arma::Col<double>(w.data(), len, false, true); }
};

// Draws: the forward shuffle (one per candidate), the reverse shuffle (one per
// reverse candidate), one uniform per forward candidate for the choice, the
// acceptance uniform; nothing after an empty forward neighbourhood.
template <class K>
move_outcome informed_step(K& kernel, finite_mh_state& st, const unsigned int& from, const unsigned int& to,
                           informed_scratch& sc, iteration_stats& stats) {
  std::vector<unsigned int>& src = st.members[from];
  std::vector<unsigned int>& dst = st.members[to];
  const double n_from = kernel.atom_sizes(from), n_to = kernel.atom_sizes(to);
  unsigned int n_fwd = 0, n_rev = 0;
  reshuffle_partition(src.data(), n_fwd, n_from, sc.m);
  if (n_fwd == 0) return move_outcome::none;
  reshuffle_partition(dst.data(), n_rev, n_to, sc.m - 1);

  // prior weights: `to` as it stands, `from` with one member out; in the proposed
  // state these are the same two numbers the other way round
  const double lw_to = st.prior.in[to];
  const double lw_from = st.prior.out[from];
  double* w = sc.w.data();
  // log ratios of moving each of the first `count` members of `list` from a to b
  auto score = [&](const std::vector<unsigned int>& list, const unsigned int& count, const unsigned int& a,
                   const unsigned int& b, const double& lw_a, const double& lw_b) {
    for (unsigned int j = 0; j < count; ++j) {
      kernel.set(list[j]);
      w[j] = move_log_ratio_of_member(kernel, a, b, lw_a, lw_b);
    }
    stats.pred_calls += count;
  };
  score(src, n_fwd, from, to, lw_from, lw_to);
  const arma::Col<double> fwd = sc.head(n_fwd);
  const unsigned int s = gumbel_max_g(fwd, sc.g);
  const double log_z_fwd = log_sum_exp_g(fwd, sc.g);
  const unsigned int x = src[s];
  const double t = w[s];
  const double m = static_cast<double>(sc.m);
  const double log_sizes = std::log(std::max(m, n_from)) - std::log(std::max(m, n_to + 1.0));

  kernel.set(x);
  kernel.update_par(from, -1.0);
  kernel.update_par(to, 1.0);
  w[n_rev] = -t;
  score(dst, n_rev, to, from, lw_to, lw_from);
  kernel.set(x);
  const double log_z_rev = log_sum_exp_g(sc.head(n_rev + 1), sc.g);

  const double a = acceptance_probability(log_z_fwd + log_sizes - log_z_rev);
  stats.acceptance_sum += a;
  if (Rf_runif(0.0, 1.0) < a) {
    move_member(st, x, from, s, to);
    kernel.log_post += t;
    st.prior.moved(kernel, from, to);
    return move_outcome::accepted;
  }
  kernel.update_par(to, -1.0);
  kernel.update_par(from, 1.0);
  return move_outcome::rejected;
}

// Informed reversible move: the reversible pair choice, then the informed step.
template <class K>
void informed_reversible_move(K& kernel, finite_mh_state& st, informed_scratch& sc, iteration_stats& stats) {
  unsigned int from = 0, to = 0;
  set_directions(from, to, st.allocation, kernel.n_atoms);
  informed_step(kernel, st, from, to, sc, stats);
  stats.poll.tick();
}

// Informed non-reversible move: refreshment, a pair oriented by its bit, the
// informed step, refreshment, excursion bookkeeping.
template <class K>
void informed_non_reversible_move(K& kernel, finite_mh_state& st, direction_bits& directions, informed_scratch& sc,
                                  iteration_stats& stats, const double& refresh_rate) {
  const unsigned int n_comp = kernel.n_atoms;
  unsigned int from = 0, to = 0;
  unsigned char dir = 0;
  std::uint64_t pos = 0;
  perturb_momentum(directions, refresh_rate, n_comp);
  set_directions(from, to, dir, directions, pos, st.allocation.n_elem, st.allocation, n_comp);
  if (informed_step(kernel, st, from, to, sc, stats) != move_outcome::accepted) dir = 1 - dir;
  perturb_momentum(directions, refresh_rate, n_comp);
  follow_direction(directions, pos, dir, stats);
  stats.poll.tick();
}

// ---------------------------------------------------------------------------
// Pair persistence: a drawn pair of components serves a geometric number of
// consecutive uniform-member moves, so that a pair of large components can travel
// far in one direction. No refreshment of the bits.
//
// The pair's run continues after each move with probability 1 - q, where
// q = s / (n_a + n_b + s) for the pair's sizes (the moves within the pair keep the
// sum). Later pairs of the sweep are uniform over all pairs; the first one is drawn
// with probability proportional to n_a + n_b + s. With these two rules the chain on
// (allocation, bits, current pair) leaves pi(allocation) x uniform bits x
// (n_a + n_b + s) / const invariant, and the sum of n_a + n_b + s over the pairs is
// the same for every allocation, so the allocation's law is the posterior whatever
// the sweep length. (A rate s / (n_a + n_b) capped at 1, or a uniform first pair,
// does not keep the posterior.)
//
// Draws: for a new pair, the first of the sweep one uniform for the choice between
// the size-biased and the uniform pair, then the two of the pair choice and the
// persistence uniform; every move then the member and acceptance draws (none from
// an empty source).
// ---------------------------------------------------------------------------
template <class K>
void pair_persistence_sweep(K& kernel, finite_mh_state& st, direction_bits& directions, iteration_stats& stats,
                            const arma::Col<unsigned int>& components, const double& pair_rate,
                            const unsigned int& n_updates) {
  const unsigned int n_comp = kernel.n_atoms;
  const unsigned int n_obs = st.allocation.n_elem;
  stats.max_excursion = 0;
  unsigned int from = 0, to = 0;
  unsigned char dir = 0;
  std::uint64_t pos = 0;
  unsigned int n_keep = 0;
  // sum over pairs of n_a + n_b is (K - 1) n, of s is s K (K - 1) / 2
  const double size_biased = 2.0 * n_obs / (2.0 * n_obs + pair_rate * n_comp);
  for (unsigned int u = 0; u < n_updates; ++u) {
    if (n_keep > 0) {
      --n_keep;
    } else {
      if (u == 0 && Rf_runif(0.0, 1.0) < size_biased) {
        set_directions(from, to, dir, directions, pos, n_obs, st.allocation, n_comp);
      } else {
        set_directions(from, to, dir, directions, pos, n_comp, components, n_comp);
      }
      const double q = pair_rate / (kernel.atom_sizes(from) + kernel.atom_sizes(to) + pair_rate);
      // moves after this one; a count beyond the sweep keeps the pair to its end
      const double left = static_cast<double>(n_updates - u - 1);
      const double keep = std::floor(std::log(Rf_runif(0.0, 1.0)) / std::log1p(-q));
      n_keep = (q >= 1.0) ? 0u : static_cast<unsigned int>(keep < left ? keep : left);
    }
    if (propose_uniform_member(kernel, st, from, to, stats) != move_outcome::accepted) dir = 1 - dir;
    if (follow_direction(directions, pos, dir, stats)) std::swap(from, to);
    stats.poll.tick();
  }
}
