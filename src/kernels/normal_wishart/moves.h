#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/normal_wishart/component.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "kernels/normal_wishart/statistics.h"
#include "kernels/normal_wishart/terms.h"
#include "kernels/normal_wishart/triangular.h"
#include "kernels/normal_wishart/undo_log.h"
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
// (nw_statistics_from_rows; d is the deviation the removal's Welford step left).
template <class K>
inline bool nw_statistics_from_members(const K& k, const nw_slot& s, const double* d) {
  const std::vector<unsigned int>* rows = nw_ordered_members_of(k, s);
  return rows && nw_statistics_from_rows(k, s, *rows, d);
}

// The end of a removal that the running statistics cannot take: statistics,
// means and factor from the members; false where the log does not tell them.
template <class K>
inline bool nw_finish_removal_from_members(K& k, const nw_slot& s, const double* d) {
  if (!nw_statistics_from_members(k, s, d)) return false;
  nw_set_size(k, s, *s.size);  // the means from the sample mean just taken
  nw_set_factor(k, s, false);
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
  *s.root_moves += 1.0;
  if (!(*s.root_moves > std::max(nw_root_move_limit, *s.size))) {
    const nw_root_status moved = nw_root_update(s.root, v_hi, v_lo, D, add);
    if (moved == nw_root_status::ok && nw_inverse_from_root(s.root, D, s.chol, *s.hld_a) == nw_build::ok &&
        !(nw_precision_loss(k.B0, s.scatter, s.chol, D) < nw_loss_exit))
      return;
    if (moved == nw_root_status::lost && d && nw_statistics_from_members(k, s, d)) {
      nw_set_size(k, s, *s.size);  // the means from the sample mean just taken
      nw_set_factor(k, s, false);
      return;
    }
  }
  nw_set_factor(k, s);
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
  nw_Rx<N>(s.chol, e, z, D);
  double zz = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) zz += z[i] * z[i];
  return zz;
}

// Whether the removal that left the deviation d = y - ybar' (as
// nw_welford_remove leaves it, with dd = |d|^2) cancelled most of the scatter:
// its share w d_i^2, w = n1 / n, against B0_ii + S'_ii (see nw_cancel_limit).
// Each comparison w d_i^2 <= limit left_i is made as w d_i^2 / limit <= left_i,
// so that nothing formed exceeds w d_i^2: B0 may lie near the largest doubles,
// where limit times it would not. As left_i >= B0_ii, a share below
// limit min_i B0_ii needs no look at S'.
constexpr double nw_cancel_share = 1.0 / nw_cancel_limit;
template <class K>
inline bool nw_removal_cancels(const K& k, const nw_slot& s, const double* d, const double& dd, const double& w) {
  const double share = w * nw_cancel_share;
  if (dd * share <= k.held.B0_min_diag) return false;
  const unsigned int D = k.D;
  const double* b0 = k.B0.memptr();
  const double* S = s.scatter;
  for (unsigned int i = 0; i < D; ++i) {
    const double left = *b0 + (*S > 0.0 ? *S : 0.0);
    if (!(d[i] * d[i] * share <= left)) return true;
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
  if (cancels && nw_finish_removal_from_members(k, s, d)) return true;
  if (!*s.rotation_form) return false;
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
// leaves it) scaled by `scale`, after its growth bound (`growth`, the log of
// `factor`) has joined `error_growth` and the bound on L_k's error; true where
// L_k took it, false where the factor must be rebuilt from the statistics
// instead (the error growth past its limit, or an update that fails). A^-1
// changes by -/+ x x^T, x the vector the update takes, and its trace with it.
template <unsigned int N = 0, class K>
inline bool nw_rank_one_update(K& k, const nw_slot& s, const double& growth, const double& factor,
                               const double& scale, const bool& down) {
  const unsigned int D = N > 0 ? N : k.D;
  *s.error_growth += growth;
  // the error inherited and the update's own rounding, both grown by the factor
  *s.loss_bound *= factor;
  *s.error_bound = (*s.error_bound + nw_update_error_of_loss(*s.loss_bound, D)) * factor;
  if (!(*s.error_growth <= nw_error_growth_limit)) return false;
  double* z = k.work_c.data();
  if constexpr (N > 0)
    nw_out_of_line<nw_Lx<N>>(static_cast<const double*>(s.chol), static_cast<const double*>(k.work_b.data()), scale,
                              z, D);
  else
    nw_Lx<0>(s.chol, k.work_b.data(), scale, z, D);
  double zz = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) zz += z[i] * z[i];
  *s.inverse_trace += down ? zz : -zz;
  return nw_out_of_line<chol_update_raw<N>>(s.chol, z, D, down) == chol_status::ok;
}

// The end of a move on the factor: rebuilt from the statistics, or its hld
// moved by the change of -0.5 log det A_k; then the prior-mean terms.
template <unsigned int N = 0, class K>
inline void nw_finish_move(K& k, const nw_slot& s, const bool& rebuild, const double& hld_change) {
  if (rebuild)
    nw_set_factor(k, s);
  else
    *s.hld_a += hld_change;
  // (a rebuild may have put the component in the rotation form)
  if (N > 0 && !*s.rotation_form)
    nw_finish<N>(k, s, rebuild);
  else
    nw_finish(k, s, rebuild);
}

// Adds current_obs: with d = (y - o) - ybar_k before the step, A_k gains
// (n / (n + 1)) d d^T, so A_k^-1 loses (L z)(L z)^T / (1 + z^T z) with
// z = sqrt(n / (n + 1)) L^T d, and det A_k grows by 1 + z^T z. The first member
// becomes the origin and leaves A_k as it is. A component in the rotation form
// of at least one member moves its root instead (nw_add_in_root).
template <unsigned int N = nw_dispatch, class K>
inline void nw_add(K& k, const nw_slot& s) {
  if constexpr (N == nw_dispatch) {
    // (an empty component in the rotation form keeps B0's root: its first member
    // becomes the origin and adds nothing to the scatter)
    if (*s.rotation_form && *s.size > 0.0)
      nw_add_in_root(k, s);
    else
      nw_by_dimension(k.D, [&](auto n) { nw_add<decltype(n)::value>(k, s); });
  } else {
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
      rebuild = !nw_rank_one_update<N>(k, s, growth, 1.0 + zz, 1.0 / std::sqrt(1.0 + zz), false);
    }
    nw_add_statistics<N>(k, s, n, k.work_a.data());
    nw_finish_move<N>(k, s, rebuild, -0.5 * growth);
  }
}

// Removes current_obs: with the new sample mean and d = (y - o) - ybar_k',
// A_k loses (n' / (n' + 1)) d d^T, A_k^-1 gains (L z)(L z)^T / g with
// z = sqrt(n' / (n' + 1)) L^T d and g = 1 - z^T z = det A_k' / det A_k. The last
// member leaves the component at its prior values.
template <unsigned int N = nw_dispatch, class K>
inline void nw_remove(K& k, const nw_slot& s) {
  if constexpr (N == nw_dispatch) {
    const double n = *s.size;
    if (!(n >= 1.0)) Rcpp::stop("update_par: an observation cannot leave a component that has none.");
    if (n - 1.0 == 0.0)
      nw_reset(k, s);
    else
      nw_by_dimension(k.D, [&](auto m) { nw_remove<decltype(m)::value>(k, s); });
  } else {
    const unsigned int D = N > 0 ? N : k.D;
    const double n = *s.size;
    const double n1 = n - 1.0;
    double* e = k.work_a.data();
    double* e_lo = k.work_c.data();
    const double* y = k.current_obs.memptr();
    const double dd2 = *s.rotation_form
                           ? nw_welford_remove_dd(n1, s.origin, s.ybar, s.ybar_lo, s.scatter, y, e, e_lo, k.D)
                           : nw_welford_remove<N>(n1, s.origin, s.ybar, s.scatter, y, e, k.D);
    *s.mean_err += nw_step_rounding<N>(s.origin, s.ybar, y, k.D);
    // the step takes w d d^T, w = n1 / n, out of the scatter, leaving its rounding:
    // at most 4 eps w |d_i d_j| in entry (i, j), kept per coordinate (a bound
    // taken from |d|^2 would carry the largest column's units into the others)
    const double w = n1 / n;
    const double r = 4.0 * std::numeric_limits<double>::epsilon() * w;
    TORVANE_UNROLL
    for (unsigned int i = 0; i < D; ++i) s.scatter_err[i] += r * (e[i] * e[i]);
    nw_log_remove(k, k.current_index, s);
    nw_set_size<N>(k, s, n1);
    const bool cancels = nw_removal_cancels(k, s, e, dd2, w);
    if ((cancels || *s.rotation_form) && nw_remove_exactly(k, s, e, e_lo, n1, cancels)) return;
    const double zz = nw_whiten<N>(k, s, e, std::sqrt(w));
    const double g = 1.0 - zz;
    // The share removed, against what it leaves of A_k in its own direction, is
    // zz / g: the direction-aware form of the test above, which sees a
    // cancellation along a slanted direction too.
    if (!(zz <= nw_cancel_limit * g) && nw_finish_removal_from_members(k, s, e)) return;
    const double growth = g > 0.0 ? -std::log(g) : std::numeric_limits<double>::infinity();
    const double scale = 1.0 / std::sqrt(g);
    nw_finish_move<N>(k, s, !nw_rank_one_update<N>(k, s, growth, scale * scale, scale, true), 0.5 * growth);
  }
}

// update_par of both classes: the move of current_obs to (sign +1) or from
// slot j, or the restoration of j where it takes back the newest move. The
// member log follows every move either way.
template <class K>
inline void nw_update_par(K& k, const nw_slot& s, const unsigned int& j, const double& sign) {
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
