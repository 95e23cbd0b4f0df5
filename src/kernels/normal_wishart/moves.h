#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/normal_wishart/component.h"
#include "utils/cholesky.h"

// Moving one observation into or out of a Normal-Wishart component: Welford
// steps of its statistics, a rank-one change of L_k (or a rotation of its root
// in the rotation form), the member log, and the removals that are recomputed
// from the members instead.

// A removal whose share w d d^T of the scatter exceeds this many times
// B0 + S' on the diagonal (S' the scatter left) leaves S' with an error of up
// to that many ulps of B0 + S', about 1e-9 of it (the error that a formed
// B0 + S may carry before a component turns to the rotation form, see
// nw_loss_enter): the statistics are recomputed from the members instead. A
// row some 2e3 sqrt(B0 + S') from the rest of its component passes it.
constexpr double nw_cancel_limit = 4.5e6;

// Logs an addition. Most moves put an observation back where it was (a Gibbs
// draw of the same component, a rejected proposal, a tentative move undone):
// that cancels the removal just logged instead of growing the log.
inline void nw_log_add(const unsigned int& i, const nw_slot& s) {
  nw_members& m = *s.members;
  if (!m.known) return;
  if (!m.out.empty() && m.out.back() == i)
    m.out.pop_back();
  else
    m.in.push_back(i);
}

// Logs a removal; compacts once the removals outnumber the members twice, so
// that the log stays within five times the component's size (amortised O(1)
// a move).
template <class K>
inline void nw_log_remove(const K& k, const unsigned int& i, const nw_slot& s) {
  nw_members& m = *s.members;
  if (!m.known) return;
  m.out.push_back(i);
  if (m.out.size() >= 64 && 3 * m.out.size() >= 2 * m.in.size()) nw_compact_members(m, k.member_marks);
}

// Replaces the statistics by those of the members, where the log tells them
// (nw_restate; d is the deviation the removal's Welford step left).
template <class K>
inline bool nw_recompute(const K& k, const nw_slot& s, const double* d) {
  const std::vector<unsigned int>* rows = nw_ordered_members_of(k, s);
  return rows && nw_restate(k, s, *rows, d);
}

// The end of a removal that the running statistics cannot take: statistics,
// means and factor from the members; false where the log does not tell them.
template <class K>
inline bool nw_rebuild_from_members(K& k, const nw_slot& s, const double* d) {
  if (!nw_recompute(k, s, d)) return false;
  nw_set_size(k, s, *s.size);  // the means from the recomputed sample mean
  nw_refactor(k, s, false);
  nw_finish(k, s);
  return true;
}

// A move of a component in the rotation form: C gains or loses v v^T
// (v = v_hi + v_lo, sqrt(w) d of the Welford step in double-double), then L_k
// follows from C. A removal that would lose what is left of a direction
// (nw_root_keep) takes the statistics from the members (d, the deviation the
// Welford step left, vouches for them); one that C cannot take, or a component
// whose formed B0 + S would again be accurate, is rebuilt from its statistics.
template <class K>
inline void nw_root_move(const K& k, const nw_slot& s, const double* v_hi, const double* v_lo, const bool& add,
                         const double* d = nullptr) {
  const unsigned int D = k.D;
  // in the rotation form `drift` counts the moves since C was built from the rows
  *s.drift += 1.0;
  if (!(*s.drift > std::max(nw_root_moves, *s.size))) {
    const nw_root_status moved = nw_root_update(s.root, v_hi, v_lo, D, add);
    if (moved == nw_root_status::ok && nw_inverse_from_root(s.root, D, s.chol, *s.hld_a) == nw_build::ok &&
        !(nw_precision_loss(k.B0, s.scatter, s.chol, D) < nw_loss_exit))
      return;
    if (moved == nw_root_status::lost && d && nw_recompute(k, s, d)) {
      nw_set_size(k, s, *s.size);  // the means from the recomputed sample mean
      nw_refactor(k, s, false);
      return;
    }
  }
  nw_refactor(k, s);
}

// z = L^T (sq d) into work_b; returns z^T z. N > 0 fixes D = N at compile time,
// here and in the moves below (see nw_add).
template <unsigned int N = 0, class K>
inline double nw_whiten(K& k, const nw_slot& s, const double* d, const double& sq) {
  const unsigned int D = N > 0 ? N : k.D;
  double* e = k.work_c.data();
  double* z = k.work_b.data();
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) e[i] = sq * d[i];
  if constexpr (N > 0)
    nw_Rx_inline<N>(s.chol, e, z);
  else
    nw_Rx_unrolled(s.chol, e, z, D);
  double zz = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) zz += z[i] * z[i];
  return zz;
}

// Whether the removal that left the size n1 and the deviation d = y - ybar'
// (as nw_welford_remove leaves them, with dd = |d|^2) cancelled most of the
// scatter: its share w d_i^2 against B0_ii + S'_ii (see nw_cancel_limit).
// Comparisons w d_i^2 <= limit left_i are made as n1 d_i^2 <= limit (n1 + 1) left_i;
// as left_i >= B0_ii, a share below limit min_i B0_ii needs no look at S'.
template <class K>
inline bool nw_removal_cancels(const K& k, const nw_slot& s, const double* d, const double& dd, const double& n1) {
  const double bound = nw_cancel_limit * (n1 + 1.0);
  if (n1 * dd <= bound * k.B0_min_diag) return false;
  const unsigned int D = k.D;
  const double* b0 = k.B0.memptr();
  const double* S = s.scatter;
  for (unsigned int i = 0; i < D; ++i) {
    const double left = *b0 + (*S > 0.0 ? *S : 0.0);
    if (!(n1 * d[i] * d[i] <= bound * left)) return true;
    b0 += D + 1;
    S += D - i;
  }
  return false;
}

// sqrt(n / n1) d in double-double, d = d_hi + d_lo, into v_hi and v_lo.
inline void nw_root_row(const double& n, const double& n1, const double* d_hi, const double* d_lo, double* v_hi,
                        double* v_lo, const unsigned int& D) {
  const dd sq = dd_sqrt(dd_from(n) / dd_from(n1));
  for (unsigned int i = 0; i < D; ++i) {
    const dd v = sq * dd{d_hi[i], d_lo[i]};
    v_hi[i] = v.hi;
    v_lo[i] = v.lo;
  }
}

// The rare ends of a removal: one that cancelled most of the scatter
// (`cancels`: statistics recomputed from the members, factor rebuilt) and one
// from a component in the rotation form. d = y - ybar' as the Welford step
// left it (d_lo its low parts in the rotation form). False when neither
// applies.
template <class K>
inline bool nw_remove_exactly(K& k, const nw_slot& s, const double* d, const double* d_lo, const double& n1,
                              const bool& cancels) {
  if (cancels && nw_rebuild_from_members(k, s, d)) return true;
  if (!*s.ill) return false;
  double* v_hi = k.work_b.data();
  double* v_lo = k.work_c.data();
  nw_root_row(n1, n1 + 1.0, d, d_lo, v_hi, v_lo, k.D);
  nw_root_move(k, s, v_hi, v_lo, false, d);
  nw_finish(k, s);
  return true;
}

// The data side of adding current_obs to a component of size n: its Welford
// step (deviation into e; given e_lo, in double-double as the rotation form
// holds its mean, with the low parts into e_lo), the member log, and the size
// n + 1 with what follows.
template <unsigned int N = 0, class K>
inline void nw_add_statistics(K& k, const nw_slot& s, const double& n, double* e, double* e_lo = nullptr) {
  const double* y = k.current_obs.memptr();
  if (e_lo)
    nw_welford_add_dd(n + 1.0, s.origin, s.ybar, s.ybar_lo, s.scatter, y, e, e_lo, k.D);
  else
    nw_welford_add<N>(n + 1.0, s.origin, s.ybar, s.scatter, y, e, k.D);
  *s.mean_err += nw_step_rounding<N>(s.origin, s.ybar, y, k.D);
  nw_log_add(k.current_index, s);
  nw_set_size<N>(k, s, n + 1.0);
}

// Adds current_obs to a component in the rotation form (of at least one member).
template <class K>
inline void nw_add_in_root(K& k, const nw_slot& s) {
  double* e = k.work_a.data();
  double* e_lo = k.work_b.data();
  double* v_lo = k.work_c.data();
  const double n = *s.size;
  nw_add_statistics(k, s, n, e, e_lo);
  nw_root_row(n, n + 1.0, e, e_lo, e, v_lo, k.D);
  nw_root_move(k, s, e, v_lo, true);
  nw_finish(k, s);
}

// The rank-one change of L_k by the whitened deviation z (work_b, as nw_whiten
// leaves it) scaled by `scale`, after its growth bound has joined the drift;
// true where the factor must be rebuilt from the statistics instead (the drift
// past its limit, or an update that fails). A^-1 changes by -/+ x x^T, x the
// vector the update takes, and its trace with it.
template <unsigned int N = 0, class K>
inline bool nw_rank_one_fails(K& k, const nw_slot& s, const double& growth, const double& scale, const bool& down) {
  const unsigned int D = N > 0 ? N : k.D;
  *s.drift += growth;
  if (!(*s.drift <= nw_drift_limit)) return true;
  double* z = k.work_c.data();
  if constexpr (N > 0)
    nw_Lx_fixed<N>(s.chol, k.work_b.data(), scale, z);
  else
    nw_Lx_unrolled(s.chol, k.work_b.data(), scale, z, D);
  double zz = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) zz += z[i] * z[i];
  const double unit = nw_trace_unit(D);
  *s.ainv_trace += (down ? unit : -unit) * zz;
  if constexpr (N > 0) {
    chol_status status = chol_status::ok;
    nw_chol_update_fixed<N>(s.chol, z, down, status);
    return status != chol_status::ok;
  } else {
    return nw_chol_update_unrolled(s.chol, z, D, down) != chol_status::ok;
  }
}

// The end of a move on the factor: rebuilt from the statistics, or its hld
// moved by the change of -0.5 log det A_k; then the prior-mean terms.
template <unsigned int N = 0, class K>
inline void nw_finish_move(K& k, const nw_slot& s, const bool& rebuild, const double& hld_change) {
  if (rebuild)
    nw_refactor(k, s);
  else
    *s.hld_a += hld_change;
  // (a rebuild may have put the component in the rotation form)
  if (N > 0 && !*s.ill)
    nw_finish_as<N>(k, s, rebuild);
  else
    nw_finish(k, s, rebuild);
}

// Adds current_obs: with d = (y - o) - ybar_k before the step, A_k gains
// (n / (n + 1)) d d^T, so A_k^-1 loses (L z)(L z)^T / (1 + z^T z) with
// z = sqrt(n / (n + 1)) L^T d, and det A_k grows by 1 + z^T z. The first member
// becomes the origin and leaves A_k as it is.
//
// A move's bookkeeping at small D is mostly loop overhead: for D up to 12 the
// moves below run with D fixed at compile time (nw_add_as<D>), every loop
// unrolled, the same operations in the same order.
template <unsigned int N, class K>
inline void nw_add_as(K& k, const nw_slot& s) {
  const unsigned int D = N > 0 ? N : k.D;
  const double n = *s.size;
  bool rebuild = false;
  double growth = 0.0;
  if (n == 0.0) {
    std::copy_n(k.current_obs.memptr(), D, s.origin);
  } else {
    const double* y = k.current_obs.memptr();
    double* d = k.work_a.data();
    TORVANE_UNROLL
    for (unsigned int i = 0; i < D; ++i) d[i] = (y[i] - s.origin[i]) - s.ybar[i];
    const double zz = nw_whiten<N>(k, s, d, std::sqrt(n / (n + 1.0)));
    growth = std::log1p(zz);
    rebuild = nw_rank_one_fails<N>(k, s, growth, 1.0 / std::sqrt(1.0 + zz), false);
  }
  nw_add_statistics<N>(k, s, n, k.work_a.data());
  nw_finish_move<N>(k, s, rebuild, -0.5 * growth);
}
template <class K>
inline void nw_add_any(K& k, const nw_slot& s, const unsigned int&) {
  nw_add_as<0>(k, s);
}
template <class K>
inline void nw_add(K& k, const nw_slot& s) {
  // (an empty component in the rotation form keeps B0's root: its first member
  // becomes the origin and adds nothing to the scatter)
  if (*s.ill && *s.size > 0.0) {
    nw_add_in_root(k, s);
    return;
  }
  NW_BY_DIMENSION(k.D, nw_add_as, nw_add_any, k, s)
}

// Removes current_obs: with the new sample mean and d = (y - o) - ybar_k',
// A_k loses (n' / (n' + 1)) d d^T, A_k^-1 gains (L z)(L z)^T / g with
// z = sqrt(n' / (n' + 1)) L^T d and g = 1 - z^T z = det A_k' / det A_k.
template <unsigned int N, class K>
inline void nw_remove_as(K& k, const nw_slot& s) {
  const double n = *s.size;
  const double n1 = n - 1.0;
  double* e = k.work_a.data();
  double* e_lo = k.work_c.data();
  const double* y = k.current_obs.memptr();
  const double dd2 = *s.ill ? nw_welford_remove_dd(n1, s.origin, s.ybar, s.ybar_lo, s.scatter, y, e, e_lo, k.D)
                            : nw_welford_remove<N>(n1, s.origin, s.ybar, s.scatter, y, e, k.D);
  *s.mean_err += nw_step_rounding<N>(s.origin, s.ybar, y, k.D);
  // the step takes (n1 / n) d d^T out of the scatter, leaving its rounding
  *s.scatter_err += 4.0 * std::numeric_limits<double>::epsilon() * (n1 / n) * dd2;
  nw_log_remove(k, k.current_index, s);
  nw_set_size<N>(k, s, n1);
  const bool cancels = nw_removal_cancels(k, s, e, dd2, n1);
  if ((cancels || *s.ill) && nw_remove_exactly(k, s, e, e_lo, n1, cancels)) return;
  const double zz = nw_whiten<N>(k, s, e, std::sqrt(n1 / n));
  const double g = 1.0 - zz;
  // The share removed, against what it leaves of A_k in its own direction, is
  // zz / g: the direction-aware form of the test above, which sees a
  // cancellation along a slanted direction too.
  if (!(zz <= nw_cancel_limit * g) && nw_rebuild_from_members(k, s, e)) return;
  const double growth = g > 0.0 ? -std::log(g) : std::numeric_limits<double>::infinity();
  nw_finish_move<N>(k, s, nw_rank_one_fails<N>(k, s, growth, 1.0 / std::sqrt(g), true), 0.5 * growth);
}
template <class K>
inline void nw_remove_any(K& k, const nw_slot& s, const unsigned int&) {
  nw_remove_as<0>(k, s);
}
template <class K>
inline void nw_remove(K& k, const nw_slot& s) {
  const double n = *s.size;
  if (!(n >= 1.0)) Rcpp::stop("update_par: an observation cannot leave a component that has none.");
  if (n - 1.0 == 0.0) {
    nw_reset(k, s);
    return;
  }
  NW_BY_DIMENSION(k.D, nw_remove_as, nw_remove_any, k, s)
}

// ---------------------------------------------------------------------------
// Moves undone exactly. Most moves of an observation are taken back: a Gibbs
// draw of its own component after it was taken out to be scored, a rejected
// proposal, a tentative move of an informed proposal or a leave-one-out score.
// Welford steps and rank-one changes there and back leave a component a few
// roundings away from where it was, and in the rotation form, or after a
// rebuild along the way, much more than that: the statistics and the log
// posterior wandered while the partition stood still. So a move that takes back
// the move just before it restores the component as it was before that move,
// bit for bit: the last few moves keep the state of the component they
// changed, and a move that is the inverse of the newest (same observation,
// same component, the other way) restores it. The record holds moves in the
// order they were made, so moves nested inside others (a leave-one-out score
// inside a tentative move) unwind in turn. Anything else that changes a slot
// (copies, merges, deletions, hyperparameter updates) clears it.
// ---------------------------------------------------------------------------

class nw_undo_log {
 public:
  void init(const unsigned int& D, const unsigned int& n_packed) {
    D_ = D;
    P_ = n_packed;
    width_ = n_scalars + 5 * static_cast<std::size_t>(D) + 4 * static_cast<std::size_t>(n_packed);
    for (entry& e : entries_) e.state.assign(width_, 0.0);
    count_ = 0;
  }
  void clear() { count_ = 0; }

  // Whether a move of observation i to (sign +1) or from (-1) slot j takes back the newest move.
  bool takes_back(const unsigned int& j, const unsigned int& i, const double& sign) const {
    if (count_ == 0) return false;
    const entry& e = entries_[(top_ + depth - 1) % depth];
    return e.slot == j && e.obs == i && (e.add != (sign == 1.0));
  }

  // Keeps the state of slot s (index j) before a move of observation i.
  void push(const unsigned int& j, const unsigned int& i, const double& sign, const nw_slot& s) {
    entry& e = entries_[top_];
    top_ = (top_ + 1) % depth;
    count_ = std::min(count_ + 1, depth);
    e.slot = j;
    e.obs = i;
    e.add = sign == 1.0;
    e.ill = *s.ill;
    NW_BY_DIMENSION(D_, save, save_any, e.state.data(), s, e.ill)
  }

  // Restores the newest state kept into slot s and drops it.
  void pop_into(const nw_slot& s) {
    top_ = (top_ + depth - 1) % depth;
    --count_;
    const entry& e = entries_[top_];
    NW_BY_DIMENSION(D_, restore, restore_any, e.state.data(), s, e.ill)
    *s.ill = e.ill;
  }

 private:
  static constexpr unsigned int depth = 4;
  static constexpr std::size_t n_scalars = 13;
  template <class F>
  static void scalars(const nw_slot& s, F&& f) {
    f(s.size), f(s.lambda), f(s.dof), f(s.hld), f(s.hld_a), f(s.pred_const);
    f(s.drift), f(s.mean_err), f(s.scatter_err), f(s.pm_shift), f(s.pm_gain), f(s.ainv_trace), f(s.gate);
  }
  // The state of s into p and back, in this order: the scalars, origin, mean,
  // ybar, ybar_lo, pm_dir (D each), scatter, chol (P each), and root (2 P) in
  // the rotation form. N > 0 fixes D = N at compile time, so that every copy
  // has a constant length and is made inline: a call to memcpy for each of
  // these short arrays costs more than the copy.
  template <unsigned int N>
  static void save(double* p, const nw_slot& s, const unsigned char ill, const unsigned int& D = N) {
    const std::size_t d = N > 0 ? N : D, P = N > 0 ? N * (N + 1) / 2 : d * (d + 1) / 2;
    scalars(s, [&](double* x) { *p++ = *x; });
    TORVANE_UNROLL
    for (const double* a : {s.origin, s.mean, s.ybar, s.ybar_lo, s.pm_dir}) {
      std::memcpy(p, a, d * sizeof(double));
      p += d;
    }
    TORVANE_UNROLL
    for (const double* a : {s.scatter, s.chol}) {
      std::memcpy(p, a, P * sizeof(double));
      p += P;
    }
    if (ill) std::memcpy(p, s.root, 2 * P * sizeof(double));
  }
  template <unsigned int N>
  static void restore(const double* p, const nw_slot& s, const unsigned char ill, const unsigned int& D = N) {
    const std::size_t d = N > 0 ? N : D, P = N > 0 ? N * (N + 1) / 2 : d * (d + 1) / 2;
    scalars(s, [&](double* x) { *x = *p++; });
    TORVANE_UNROLL
    for (double* a : {s.origin, s.mean, s.ybar, s.ybar_lo, s.pm_dir}) {
      std::memcpy(a, p, d * sizeof(double));
      p += d;
    }
    TORVANE_UNROLL
    for (double* a : {s.scatter, s.chol}) {
      std::memcpy(a, p, P * sizeof(double));
      p += P;
    }
    if (ill) std::memcpy(s.root, p, 2 * P * sizeof(double));
  }
  static void save_any(double* p, const nw_slot& s, const unsigned char ill, const unsigned int& D) {
    save<0>(p, s, ill, D);
  }
  static void restore_any(const double* p, const nw_slot& s, const unsigned char ill, const unsigned int& D) {
    restore<0>(p, s, ill, D);
  }
  struct entry {
    unsigned int slot = 0, obs = 0;
    bool add = false;
    unsigned char ill = 0;
    std::vector<double> state;
  };
  std::array<entry, depth> entries_;
  unsigned int top_ = 0, count_ = 0, D_ = 0, P_ = 0;
  std::size_t width_ = 0;
};

// update_par of both classes: the move of current_obs to (sign +1) or from
// slot j, or the restoration of j where it takes back the newest move. The
// member log follows every move either way.
template <class K>
inline void nw_update_par(K& k, const unsigned int& j, const double& sign) {
  const nw_slot s = k.slot(j);
  if (k.undo.takes_back(j, k.current_index, sign)) {
    k.undo.pop_into(s);
    if (sign == 1.0)
      nw_log_add(k.current_index, s);
    else
      nw_log_remove(k, k.current_index, s);
    return;
  }
  k.undo.push(j, k.current_index, sign, s);
  if (sign == 1.0)
    nw_add(k, s);
  else
    nw_remove(k, s);
}
