#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/nw_component.h"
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
  nw_set_pred_const(k, s);
  return true;
}

// A move of a component in the rotation form: C gains or loses v v^T
// (v = sqrt(w) d of the Welford step, overwritten), then L_k follows from C.
// A removal that would lose what is left of a direction (nw_root_keep) takes
// the statistics from the members (d, the deviation the Welford step left,
// vouches for them); one that C cannot take, or a component whose formed
// B0 + S would again be accurate, is rebuilt from its statistics.
template <class K>
inline void nw_root_move(const K& k, const nw_slot& s, double* v, const bool& add, const double* d = nullptr) {
  const unsigned int D = k.D;
  // in the rotation form `drift` counts the moves since C was built from the rows
  *s.drift += 1.0;
  if (!(*s.drift > std::max(nw_root_moves, *s.size))) {
    const nw_root_status moved = nw_root_update(s.root, v, D, add);
    if (moved == nw_root_status::ok &&
        nw_factor_from_root(s.root, nw_prior_mean_vector(k, nw_moments_of(s)).data(), D, s.chol, *s.hld) ==
            nw_build::ok &&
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

// u = L^T (sq (y - m_k)) into work_b (e, the scaled deviation, in work_c, so
// that work_a keeps the deviation of a Welford step); returns u^T u.
template <class K>
inline double nw_whiten(K& k, const nw_slot& s, const double& sq) {
  const unsigned int D = k.D;
  const double* y = k.current_obs.memptr();
  double* e = k.work_c.data();
  double* u = k.work_b.data();
  for (unsigned int i = 0; i < D; ++i) e[i] = sq * ((y[i] - s.origin[i]) - s.mean[i]);
  nw_Rx(s.chol, e, u, D);
  double uu = 0.0;
  for (unsigned int i = 0; i < D; ++i) uu += u[i] * u[i];
  return uu;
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

// The rare ends of a removal: one that cancelled most of the scatter
// (`cancels`: statistics recomputed from the members, factor rebuilt) and one
// from a component in the rotation form. d = y - ybar' as the Welford step
// left it. False when neither applies.
template <class K>
inline bool nw_remove_exactly(K& k, const nw_slot& s, const double* d, const double& n1, const bool& cancels) {
  const unsigned int D = k.D;
  if (cancels && nw_rebuild_from_members(k, s, d)) return true;
  if (!*s.ill) return false;
  const double sq = std::sqrt(n1 / (n1 + 1.0));
  double* v = k.work_b.data();
  for (unsigned int i = 0; i < D; ++i) v[i] = sq * d[i];
  nw_root_move(k, s, v, false, d);
  nw_set_pred_const(k, s);
  return true;
}

// The data side of adding current_obs to a component of size n: its Welford
// step (deviation into e), the member log, and the size n + 1 with what follows.
template <class K>
inline void nw_add_statistics(K& k, const nw_slot& s, const double& n, double* e) {
  nw_welford_add(n + 1.0, s.origin, s.ybar, s.scatter, k.current_obs.memptr(), e, k.D);
  nw_log_add(k.current_index, s);
  nw_set_size(k, s, n + 1.0);
}

// Adds current_obs to a component in the rotation form.
template <class K>
inline void nw_add_in_root(K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  double* e = k.work_a.data();
  const double n = *s.size, n1 = n + 1.0;
  nw_add_statistics(k, s, n, e);
  const double sq = std::sqrt(n / n1);
  for (unsigned int i = 0; i < D; ++i) e[i] *= sq;
  nw_root_move(k, s, e, true);
  nw_set_pred_const(k, s);
}

// The rank-one change of L_k by the whitened deviation u (work_b, as nw_whiten
// leaves it) scaled by `scale`, after its growth bound has joined the drift;
// true where the factor must be rebuilt from the statistics instead (the drift
// past its limit, or an update that fails).
template <class K>
inline bool nw_rank_one_fails(K& k, const nw_slot& s, const double& growth, const double& scale, const bool& down) {
  *s.drift += growth;
  if (!(*s.drift <= nw_drift_limit)) return true;
  double* z = k.work_c.data();
  nw_Lx(s.chol, k.work_b.data(), scale, z, k.D);
  return chol_update_raw(s.chol, z, k.D, down) != chol_status::ok;
}

// The end of a move on the factor: rebuilt from the statistics, or its hld
// moved by the change of -0.5 log det B_k; then the predictive constant.
template <class K>
inline void nw_finish_move(K& k, const nw_slot& s, const bool& rebuild, const double& hld_change) {
  if (rebuild)
    nw_refactor(k, s);
  else
    *s.hld += hld_change;
  nw_set_pred_const(k, s);
}

// Adds current_obs: B_k gains q (y - m_k)(y - m_k)^T, q = kappa / (kappa + 1),
// so W_k = B_k^-1 loses (L u)(L u)^T / (1 + u^T u) with u = sqrt(q) L^T (y - m_k),
// and det B_k grows by 1 + u^T u.
template <class K>
inline void nw_add(K& k, const nw_slot& s) {
  const double n = *s.size;
  if (*s.ill) {
    nw_add_in_root(k, s);
    return;
  }
  if (n == 0.0) {
    // the first member is the origin
    std::copy_n(k.current_obs.memptr(), k.D, s.origin);
    nw_set_size(k, s, 0.0);
  }
  const double uu = nw_whiten(k, s, std::sqrt(*s.lambda / (*s.lambda + 1.0)));
  const double growth = std::log1p(uu);
  const bool rebuild = nw_rank_one_fails(k, s, growth, 1.0 / std::sqrt(1.0 + uu), false);
  nw_add_statistics(k, s, n, k.work_a.data());
  nw_finish_move(k, s, rebuild, -0.5 * growth);
}

// Removes current_obs: with the new mean m' and q = kappa' / kappa, B_k loses
// q (y - m')(y - m')^T, W_k gains (L u)(L u)^T / g with u = sqrt(q) L^T (y - m')
// and g = 1 - u^T u = det B_k' / det B_k.
template <class K>
inline void nw_remove(K& k, const nw_slot& s) {
  const double n = *s.size;
  if (!(n >= 1.0)) Rcpp::stop("update_par: an observation cannot leave a component that has none.");
  const double n1 = n - 1.0;
  if (n1 == 0.0) {
    nw_reset(k, s);
    return;
  }
  const double kappa = *s.lambda;
  double* e = k.work_a.data();
  const double dd = nw_welford_remove(n1, s.origin, s.ybar, s.scatter, k.current_obs.memptr(), e, k.D);
  nw_log_remove(k, k.current_index, s);
  nw_set_size(k, s, n1);
  const bool cancels = nw_removal_cancels(k, s, e, dd, n1);
  if ((cancels || *s.ill) && nw_remove_exactly(k, s, e, n1, cancels)) return;
  const double uu = nw_whiten(k, s, std::sqrt(*s.lambda / kappa));
  const double g = 1.0 - uu;
  // The share removed, against what it leaves of B_k in its own direction, is
  // uu / g: the direction-aware form of the test above, which sees a
  // cancellation along a slanted direction too.
  if (!(uu <= nw_cancel_limit * g) && nw_rebuild_from_members(k, s, e)) return;
  const double growth = g > 0.0 ? -std::log(g) : std::numeric_limits<double>::infinity();
  nw_finish_move(k, s, nw_rank_one_fails(k, s, growth, 1.0 / std::sqrt(g), true), 0.5 * growth);
}

