#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/common.h"
#include "kernels/normal_wishart/factor.h"
#include "kernels/normal_wishart/statistics.h"
#include "kernels/normal_wishart/unrolled.h"
#include "utils/approx_log.h"
#include "utils/double_double.h"

// One component of the Normal-Wishart kernel: its statistics, the factor of its
// scale matrix built from them, and its predictive score.
//
// A component keeps its size n_k, the sample mean ybar_k and the scatter S_k
// about it (packed lower triangle), kappa_k = lambda0 + n_k, nu_k = alpha0 + n_k
// and the posterior mean m_k (both means relative to the component's origin
// o_k, see nw_statistics.h). Its scale matrix is
//   B_k = A_k + c_k w_k w_k^T,  A_k = B0 + S_k,  w_k = ybar_k - mu0,
// c_k = lambda0 n_k / kappa_k, and the component holds the two parts apart:
// the packed lower factor L_k with L_k L_k^T = A_k^-1 (hld_a = sum log diag L_k
// = -0.5 log det A_k) and the prior-mean term whitened by it,
// v_k = sqrt(c_k) L_k^T w_k, as its direction and two scalars. Far from mu0 on
// the scale of B0 (rows 1e10 and more from it) c_k w_k w_k^T outweighs A_k by
// 1e20 and more, and a factor of B_k itself keeps nothing of A_k's weaker
// directions: the scores and the rank-one moves of such a factor were off by
// up to hundreds of nats. Whitened by A_k's factor alone, with e = y - m_k =
// f + b w_k (f = y - ybar_k, b = lambda0 / kappa_k), f_loc = L_k^T f and
// a = f_loc . v_k / |v_k|,
//   e^T B_k^-1 e = |f_loc - a v_k / |v_k||^2 + (a + b |v_k| / sqrt(c_k))^2 / (1 + |v_k|^2),
//   log det B_k = log det A_k + log(1 + |v_k|^2):
// nothing large is subtracted from anything at any distance from mu0.
//
// Moving one observation changes L_k by one rank-one update, O(D^2), and v_k
// by one triangular product. The centred statistics are the reference: they
// never hold raw sums of outer products (which lose every digit for data far
// from zero), a factor is rebuilt from them when a rank-one change would lose
// precision or fails, and a component that loses its last member returns
// exactly to its prior values. Each component also logs which observations it
// holds: where a removal cancels most of its scatter (a row far from the
// others leaves), the statistics are recomputed from the members, and where
// B0 + S_k formed in double precision would lose its weak directions, the
// component is held by a factor built from B0 and the centred rows without
// forming the sum (the rotation form, nw_factor.h; moves in nw_moves.h).

// Raw storage of one component, so that the finite class (Armadillo columns)
// and the Pitman-Yor class (growable flat vectors) share every formula.
struct nw_slot {
  double* size;
  double* lambda;      // kappa_k
  double* dof;         // nu_k
  double* hld;         // -0.5 log det B_k
  double* hld_a;       // sum log diag(L_k) = -0.5 log det A_k
  double* pred_const;  // lgamma((nu+1)/2) - lgamma((nu-D+1)/2) + hld + (D/2) log(kappa/(kappa+1))
  double* drift;       // log of the error growth bound of L_k since it was last built
  double* mean_err;    // bound on the rounding the sample mean took since it was last taken from the rows
  double* scatter_err; // bound on the rounding removals left in the scatter since it was last taken from the rows
  double* pm_shift;    // b |v_k| / sqrt(c_k) (0 while empty)
  double* pm_gain;     // 1 / sqrt(1 + |v_k|^2)
  double* ainv_trace;  // (4 D eps)^2 trace(A_k^-1), the squares of L_k summed and scaled
  double* gate;        // rows with |y - centre|_inf up to this need no digits check (see nw_set_gate)
  double* origin;      // o_k, D: the first member's row (mu0 while empty)
  double* mean;        // m_k - o_k, D
  double* ybar;        // sample mean - o_k, D
  double* ybar_lo;     // in the rotation form, the low parts of ybar in double-double (zeros otherwise), D
  double* pm_dir;      // v_k / |v_k|, D (zeros where v_k = 0)
  double* scatter;     // centred scatter, packed
  double* chol;        // L_k, packed
  nw_members* members;
  double* root;        // ill-conditioned components: lower factor C of flip(B0 + S_k), packed, double-double
  unsigned char* ill;  // whether the component is held by `root` (see nw_build_factor)
};

// A component's data statistics as the factor builders read them: size n,
// origin, sample mean relative to it and centred scatter.
struct nw_moments {
  double n;
  const double* origin;
  const double* ybar;
  const double* scatter;
};
inline nw_moments nw_moments_of(const nw_slot& s) { return nw_moments{*s.size, s.origin, s.ybar, s.scatter}; }

// Terms of the Normal-Wishart marginal likelihood that depend on the degrees of
// freedom: nu hld + sum_j lgamma((nu - j) / 2).
inline double nw_dof_terms(const double& nu, const double& hld, const unsigned int& D) {
  double s = nu * hld;
  for (unsigned int j = 0; j < D; ++j) s += std::lgamma(0.5 * (nu - static_cast<double>(j)));
  return s;
}

// Log marginal likelihood of a component less its prior counterpart (and less
// -(n D / 2) log(pi)): dof terms minus (D/2) log(kappa).
inline double nw_component_term(const double& nu, const double& hld, const double& kappa, const unsigned int& D) {
  return nw_dof_terms(nu, hld, D) - 0.5 * static_cast<double>(D) * std::log(kappa);
}

// ---------------------------------------------------------------------------
// Component operations shared by both classes. K has the members D, n_packed,
// y, mu0, lambda0, alpha0, B0, prior_chol, prior_hld, current_obs, dof_steps,
// kappa_ratios, member_marks and the scratch vectors work_a, work_b, work_c.
// ---------------------------------------------------------------------------

// A rank-one change of L_k can multiply the relative error of the factor by up
// to det A_k' / det A_k (addition) or its inverse (removal): about one for an
// observation near the component, much more for a far one or an ill-conditioned
// A_k. The logarithms of these factors add up in `drift`; once they pass this
// bound (a growth of 1e6), the factor is rebuilt from the statistics instead.
// In well-conditioned data that happens once in many hundred moves of a
// component.
constexpr double nw_drift_limit = 13.8;

// log(kappa / (kappa + 1)) at kappa = lambda0 + m for a component of size m, as
// the predictive constant takes it at every move (and the score of a member
// against its own component at m - 1), kept by size.
struct nw_kappa_ratio {
  double lambda0 = 0.0;
  double operator()(const double& m) const {
    const double kappa = lambda0 + m;
    return std::log(kappa / (kappa + 1.0));
  }
};
class nw_kappa_ratios : public size_memo<nw_kappa_ratio> {
 public:
  void reset(const double& lambda0, const std::size_t& n) { size_memo::reset(nw_kappa_ratio{lambda0}, n); }
};

template <unsigned int N = 0, class K>
inline void nw_set_gate(const K& k, const nw_slot& s);

// sqrt(c_n) = sqrt(lambda0 n / (lambda0 + n)) and sqrt(lambda0 / ((lambda0 + n) n)),
// the scales of the prior-mean term of a component of size n, which every move
// takes afresh: kept by size (each the same expression, so the same bits).
struct nw_pm_scale {
  double lambda0 = 0.0;
  double operator()(const double& n) const { return std::sqrt(n > 0.0 ? lambda0 * n / (lambda0 + n) : 0.0); }
};
struct nw_pm_shift_scale {
  double lambda0 = 0.0;
  double operator()(const double& n) const { return std::sqrt(lambda0 / ((lambda0 + n) * n)); }
};
class nw_pm_scales {
 public:
  void reset(const double& lambda0, const std::size_t& n) {
    scale.reset(nw_pm_scale{lambda0}, n);
    shift.reset(nw_pm_shift_scale{lambda0}, n);
  }
  size_memo<nw_pm_scale> scale;
  size_memo<nw_pm_shift_scale> shift;
};

// The predictive constant, and with it the score gate: every change of a
// component's statistics, factor, trace or degrees of freedom ends here.
// N > 0 fixes D = N at compile time (see nw_finish).
template <unsigned int N = 0, class K>
inline void nw_set_pred_const(K& k, const nw_slot& s) {
  *s.pred_const = k.dof_steps(*s.size) + *s.hld + 0.5 * static_cast<double>(k.D) * k.kappa_ratios(*s.size);
  nw_set_gate<N>(k, s);
}

// Coordinate i of ybar_k - mu0, from the origin.
template <class K>
inline double nw_from_prior_mean(const K& k, const nw_moments& m, const unsigned int& i) {
  return (m.origin[i] - k.mu0[i]) + m.ybar[i];
}

// sqrt(c_k) (ybar - mu0), the vector of the prior-mean term of B_k, into w;
// false where it is not finite.
template <unsigned int N = 0, class K>
inline bool nw_prior_mean_vector(const K& k, const nw_moments& m, double* w) {
  const unsigned int D = N > 0 ? N : k.D;
  const double sc = k.pm_scales.scale(m.n);
  bool finite = true;
  TORVANE_UNROLL
  for (unsigned int j = 0; j < D; ++j) {
    w[j] = sc * nw_from_prior_mean(k, m, j);
    finite = finite && std::isfinite(w[j]);
  }
  return finite;
}

// The prior-mean term of a component whitened by the factor L of A^-1:
// v = L^T sqrt(c) (ybar - mu0) as its direction (into `dir`), the shift
// b |v| / sqrt(c) = sqrt(lambda0 / (kappa n)) |v| and the gain 1 / sqrt(1 + |v|^2)
// of the scores, and log(1 + |v|^2) = log det B - log det A (into `log_growth`).
// |v| may pass 1e154, where its square overflows but none of these does. In the
// rotation form (`root` given, with the low parts of the sample mean) v is
// taken from the root in double-double. out_of_range where
// sqrt(c) (ybar - mu0) or v is not finite.
// N > 0 fixes D = N at compile time, for a component not in the rotation form
// (see nw_finish).
template <unsigned int N = 0, class K>
inline nw_build nw_prior_mean_terms(const K& k, const nw_moments& m, const double* chol, const double* root,
                                    const double* ybar_lo, double* dir, double& shift, double& gain,
                                    double& log_growth) {
  const unsigned int D = N > 0 ? N : k.D;
  shift = 0.0;
  gain = 1.0;
  log_growth = 0.0;
  if (!(m.n > 0.0)) {
    std::fill_n(dir, D, 0.0);
    return nw_build::ok;
  }
  double w_fix[N > 0 ? N : 1];
  double* w = N > 0 ? w_fix : k.work_c.data();
  if (!nw_prior_mean_vector<N>(k, m, w)) return nw_build::out_of_range;
  if constexpr (N > 0) {
    nw_Rx_inline<N>(chol, w, dir);
  } else if (root) {
    // (o - mu0) + ybar in double-double, whitened, then scaled by sqrt(c)
    double* w_lo = k.work_a.data();
    for (unsigned int i = 0; i < D; ++i) {
      const dd x = dd_two_sum(m.origin[i], -k.mu0[i]) + dd{m.ybar[i], ybar_lo[i]};
      w[i] = x.hi;
      w_lo[i] = x.lo;
    }
    if (!nw_root_whiten(root, w, w_lo, D, dir)) return nw_build::out_of_range;
    const double sc = k.pm_scales.scale(m.n);
    for (unsigned int i = 0; i < D; ++i) dir[i] *= sc;
  } else {
    nw_Rx_unrolled(chol, w, dir, D);
  }
  double top = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) top = std::max(top, std::fabs(dir[i]));
  if (!std::isfinite(top)) return nw_build::out_of_range;
  if (top == 0.0) return nw_build::ok;
  // |v| and 1 + |v|^2 without squaring a number beyond 1e154 or below 1e-154
  const bool scaled = top > 1e150 || top < 1e-150;
  const double unit = scaled ? top : 1.0;
  double ss = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) {
    const double t = scaled ? dir[i] / unit : dir[i];  // x / 1 is x: no division on the common path
    ss += t * t;
  }
  const double norm = unit * std::sqrt(ss);
  if (!scaled) {
    log_growth = std::log1p(ss);
    gain = 1.0 / std::sqrt(1.0 + ss);
  } else if (top > 1.0) {
    // 1 + |v|^2 = |v|^2 (1 + |v|^-2), and |v|^-2 is below 1e-300
    log_growth = 2.0 * std::log(norm);
    gain = 1.0 / norm;
  } else {
    log_growth = 0.0;  // log1p of a number below 1e-300
    gain = 1.0;
  }
  const double unit_dir = 1.0 / norm;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) dir[i] *= unit_dir;
  shift = k.pm_scales.shift(m.n) * norm;
  return nw_build::ok;
}

// e^T B_k^-1 e in double-double: the deviation f = y - ybar_k and
// w = ybar_k - mu0 formed, whitened (by the root in the rotation form, by L_k
// otherwise) and split along w in double-double. For the rare scores whose
// double computation cannot vouch for its digits (see nw_quad_form).
template <class K>
[[gnu::noinline, gnu::cold]] double nw_quad_form_dd(const K& k, const unsigned int& j) {
  const nw_slot s = k.slot(j);
  const unsigned int D = k.D;
  const double* y = k.current_obs.memptr();
  dd* f = k.work_dd.data();
  dd* w = f + D;
  dd* fl = w + D;
  dd* u = fl + D;
  for (unsigned int i = 0; i < D; ++i) {
    fl[i] = dd{};
    u[i] = dd{};
    const dd ybar{s.ybar[i], s.ybar_lo[i]};
    f[i] = dd_two_sum(y[i], -s.origin[i]) - ybar;
    w[i] = dd_two_sum(s.origin[i], -k.mu0[i]) + ybar;
  }
  if (*s.ill) {
    nw_root_solve(s.root, f, D, fl);
    nw_root_solve(s.root, w, D, u);
  } else {
    const double* L = s.chol;  // column a of L from its diagonal down
    for (unsigned int a = 0; a < D; ++a) {
      for (unsigned int i = a; i < D; ++i) {
        fl[a] = fl[a] + f[i] * L[i - a];
        u[a] = u[a] + w[i] * L[i - a];
      }
      L += D - a;
    }
  }
  const double n = *s.size;
  dd uu;
  for (unsigned int i = 0; i < D; ++i) uu = uu + u[i] * u[i];
  if (!(n > 0.0) || !(uu.hi > 0.0)) {
    dd r;
    for (unsigned int i = 0; i < D; ++i) r = r + fl[i] * fl[i];
    return r.hi;
  }
  // q = |fl - a uh|^2 + (a + b |u|)^2 / (1 + c |u|^2), uh = u / |u| (into u), a = fl . uh
  const dd un = dd_sqrt(uu);
  dd a;
  for (unsigned int i = 0; i < D; ++i) {
    u[i] = u[i] / un;
    a = a + fl[i] * u[i];
  }
  dd r;
  for (unsigned int i = 0; i < D; ++i) {
    const dd t = fl[i] - a * u[i];
    r = r + t * t;
  }
  const double kappa = *s.lambda, b = k.lambda0 / kappa, c = k.lambda0 * n / kappa;
  const double par = (a + un * b).hi;
  const double nu = un.hi;
  const double tail = nu > 1.0 ? (par / nu) * (par / nu) / (1.0 / (nu * nu) + c) : par * par / (1.0 + c * nu * nu);
  return r.hi + tail;
}

// A score's digits. The deviation f = y - ybar_k, its whitening and its split
// along the prior-mean direction are exact in double precision to a few units
// of eps of |y - o_k| + |ybar_k| (coordinate by coordinate) times the size of
// L_k, so that the whitened deviation may be off by
//   E = 4 D eps max_i(|y_i - o_i| + |ybar_i|) sqrt(trace A_k^-1)
// and e^T B_k^-1 e by 2 sqrt(q) E + E^2. Where that moves the score by more than
// this many nats, the score is taken in double-double instead: a row whose
// deviation lies along the component's offset from mu0 (rows on a line through
// mu0 1e12 and more from it), or along the strong directions of a component that
// mixes groups 1e11 apart, whose double computation was off by up to 1e-4 of
// the score. Elsewhere the bound stays some 1e-12 and below.
constexpr double nw_score_tolerance = 1e-9;

// The digits check of a score q of current_obs against component j (see
// nw_quad_form): the score itself where it passes, the score taken in
// double-double where it does not.
template <class K>
[[gnu::noinline]] double nw_checked_quad_form(const K& k, const unsigned int& j, const double& q) {
  const nw_slot s = k.slot(j);
  const double* y = k.current_obs.memptr();
  double reach = 0.0;
  for (unsigned int i = 0; i < k.D; ++i)
    reach = std::max(reach, std::fabs(y[i] - s.origin[i]) + std::fabs(s.ybar[i]));
  // the score moves by h dq / (1 / ratio + q), h = (nu + 1) / 2, ratio < 1: the
  // test h (2 sqrt(q) E + E^2) <= tolerance (1 + q), squared
  const double E2 = reach * reach * *s.ainv_trace;
  const double h = 0.5 * (*s.dof + 1.0);
  const double room = nw_score_tolerance * (1.0 + q) - h * E2;
  if (!(room > 0.0) || 4.0 * h * h * q * E2 > room * room) return nw_quad_form_dd(k, j);
  return q;
}

// The centre from which the score gates are taken: the rows' mean (zeros
// where there are none).
inline arma::Col<double> nw_score_centre(const arma::Mat<double>& y) {
  arma::Col<double> c(y.n_cols, arma::fill::zeros);
  if (y.n_rows > 0) c = arma::mean(y, 0).t();
  return c;
}

// |y - centre|_inf of current_obs, which a component's gate bounds.
template <class K>
inline double nw_centre_reach(const K& k) {
  const double* y = k.current_obs.memptr();
  double r = 0.0;
  for (unsigned int i = 0; i < k.D; ++i) r = std::max(r, std::fabs(y[i] - k.score_centre[i]));
  return r;
}

// The check passes for every q wherever E <= tolerance / (2 h): then
// h (2 sqrt(q) E + E^2) <= tolerance (1 + q), as 2 sqrt(q) <= 1 + q, with a factor
// of four to spare in the squared test for its own rounding. With
// reach <= |y - centre|_inf + |o_k - centre|_inf + |ybar_k|_inf, that holds for
// every row whose |y - centre|_inf (taken once per row, by set()) is within the
// gate kept here, and a score checks its digits only past it: on data near the
// centre (the data's mean) and on the scale of B0, none does.
template <unsigned int N, class K>
inline void nw_set_gate(const K& k, const nw_slot& s) {
  const unsigned int D = N > 0 ? N : k.D;
  const double h = 0.5 * (*s.dof + 1.0);
  double off = 0.0, mean = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) {
    off = std::max(off, std::fabs(s.origin[i] - k.score_centre[i]));
    mean = std::max(mean, std::fabs(s.ybar[i]));
  }
  // a trace that is zero leaves the gate infinite (E = 0), one that is not a
  // number (or negative) leaves it NaN, which no row passes
  *s.gate = (nw_score_tolerance / (2.0 * h * std::sqrt(*s.ainv_trace)) - off) - mean;
}

// c ? x : y, by the bits, so that no branch is taken on c.
inline double nw_select(const bool c, const double x, const double y) {
  std::uint64_t bx, by;
  std::memcpy(&bx, &x, sizeof bx);
  std::memcpy(&by, &y, sizeof by);
  const std::uint64_t m = ~static_cast<std::uint64_t>(0) * static_cast<std::uint64_t>(c);
  const std::uint64_t b = (bx & m) | (by & ~m);
  double out;
  std::memcpy(&out, &b, sizeof out);
  return out;
}

// The arithmetic of e^T B_k^-1 e (see nw_component.h's head): f = (y - o) - ybar,
// fl = L^T f, a = fl . dir and |fl|^2 summed as each entry of fl is formed,
// then the split along dir. N > 0 fixes D = N at compile time (f and fl stay
// in registers, loops unrolled, see nw_unrolled.h); N = 0 takes D at run time,
// with f and fl in the buffers given.
template <unsigned int N>
[[gnu::always_inline]] inline double nw_quad_body(const double* y, const double* o, const double* ybar,
                                                  const double* L, const double* dir, const double shift,
                                                  const double gain, double* f_buf, double* fl_buf,
                                                  const unsigned int D_) {
  const unsigned int D = N > 0 ? N : D_;
  double f_fix[N > 0 ? N : 1], fl_fix[N > 0 ? N : 1];
  double* f = N > 0 ? f_fix : f_buf;
  double* fl = N > 0 ? fl_fix : fl_buf;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) f[i] = (y[i] - o[i]) - ybar[i];
  double a = 0.0, ff = 0.0;
  TORVANE_UNROLL
  for (unsigned int c = 0; c < D; ++c) {
    double x = 0.0;
    TORVANE_UNROLL
    for (unsigned int i = c; i < D; ++i) x += L[i - c] * f[i];
    fl[c] = x;
    a += x * dir[c];
    ff += x * x;
    L += D - c;
  }
  // |fl - a dir|^2 = |fl|^2 - a^2 to a few eps of itself unless fl lies mostly
  // along dir. Which holds changes from one component to the next, unpredictably:
  // both are formed, and one is taken without a branch.
  double r = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) {
    const double t = fl[i] - a * dir[i];
    r += t * t;
  }
  r = nw_select(a * a > 0.5 * ff, r, ff - a * a);
  const double t = (a + shift) * gain;
  return r + t * t;
}

// The same out of line, where D > 4 makes the body longer than a call.
template <unsigned int N>
[[gnu::noinline]] double nw_quad_core(const double* y, const double* o, const double* ybar, const double* L,
                                      const double* dir, const double shift, const double gain, double* f_buf,
                                      double* fl_buf, const unsigned int D_) {
  return nw_quad_body<N>(y, o, ybar, L, dir, shift, gain, f_buf, fl_buf, D_);
}

// e^T B_k^-1 e for e = current_obs - m_k, s the slot of component j.
template <class K>
[[gnu::always_inline]] inline double nw_quad_form(const K& k, const nw_slot& s, const unsigned int& j) {
  const double* y = k.current_obs.memptr();
  const double shift = *s.pm_shift, gain = *s.pm_gain;
  double q;
  switch (k.D) {
#define NW_QUAD_CASE(n, core)                                                              \
  case n:                                                                                  \
    q = core<n>(y, s.origin, s.ybar, s.chol, s.pm_dir, shift, gain, nullptr, nullptr, n);  \
    break;
    NW_QUAD_CASE(1, nw_quad_body) NW_QUAD_CASE(2, nw_quad_body) NW_QUAD_CASE(3, nw_quad_body)
    NW_QUAD_CASE(4, nw_quad_body) NW_QUAD_CASE(5, nw_quad_core) NW_QUAD_CASE(6, nw_quad_core)
    NW_QUAD_CASE(7, nw_quad_core) NW_QUAD_CASE(8, nw_quad_core) NW_QUAD_CASE(9, nw_quad_core)
    NW_QUAD_CASE(10, nw_quad_core) NW_QUAD_CASE(11, nw_quad_core) NW_QUAD_CASE(12, nw_quad_core)
#undef NW_QUAD_CASE
    default:
      q = nw_quad_core<0>(y, s.origin, s.ybar, s.chol, s.pm_dir, shift, gain, k.work_a.data(), k.work_b.data(),
                          k.D);
  }
  // a q that is not a number fails the check, and goes to double-double
  if (k.obs_reach <= *s.gate && !std::isnan(q)) return q;
  return nw_checked_quad_form(k, j, q);
}

template <class K>
[[gnu::always_inline]] inline double nw_log_pred(const K& k, const unsigned int& j) {
  const nw_slot s = k.slot(j);
  const double q = *s.lambda / (*s.lambda + 1.0);
  return *s.pred_const - 0.5 * (*s.dof + 1.0) * std::log1p(q * nw_quad_form(k, s, j));
}

// nw_log_pred with approx_log for its logarithm, for the finite Gibbs move's
// certified draw (kernel contract, item 17). The quadratic form is the same
// computation as the exact score's, so t = 1 + q s differs from its 1 + x only
// by one rounding; with A = (nu + 1) / 2 and P = A approx_log(t) >= 0 the score is
// off by at most 1.0004 rho P + A 2^-50 (approx_log, log1p's last place and the
// rounding of t) plus a few units of 2^-53 of |constant| + P in the
// subtractions. A t that is not finite leaves the score NaN (0 t), which sends
// the draw to the exact scores.
template <class K>
[[gnu::always_inline]] inline double nw_approx_log_pred(const K& k, const unsigned int& j, double& err) {
  const nw_slot s = k.slot(j);
  const double q = *s.lambda / (*s.lambda + 1.0);
  const double t = 1.0 + q * nw_quad_form(k, s, j);
  const double A = 0.5 * (*s.dof + 1.0);
  const double P = A * approx_log(t);
  err = (1.001 * approx_log_rel_error + 0x1p-46) * P + 0x1p-46 * (std::fabs(*s.pred_const) + A + 8.0);
  return (*s.pred_const - P) + 0.0 * t;
}

// |L0^T (y - mu0)|^2 for current_obs y, the quadratic form of the prior
// predictive, as nw_quad_form takes that of an empty component (the same
// sums in the same order), and, where its digits check cannot vouch for it
// (a B0 ill-conditioned enough to be held in the rotation form), again in
// double-double from B0's root.
template <class K>
inline double nw_prior_quad_form(const K& k) {
  const unsigned int D = k.D;
  const double* y = k.current_obs.memptr();
  double* e = k.work_a.data();
  double reach = 0.0;
  for (unsigned int i = 0; i < D; ++i) {
    e[i] = y[i] - k.mu0[i];
    reach = std::max(reach, std::fabs(e[i]));
  }
  const double q = nw_quad(k.prior_chol.memptr(), e, D);
  const double E2 = reach * reach * k.prior_ainv_trace;
  const double h = k.prior_pred_exponent;
  const double room = nw_score_tolerance * (1.0 + q) - h * E2;
  if (room > 0.0 && !(4.0 * h * h * q * E2 > room * room)) return q;
  dd* f = k.work_dd.data();
  dd* x = f + D;
  for (unsigned int i = 0; i < D; ++i) {
    f[i] = dd_two_sum(y[i], -k.mu0[i]);
    x[i] = dd{};
  }
  nw_root_solve(k.B0_root.data(), f, D, x);
  dd r;
  for (unsigned int i = 0; i < D; ++i) r = r + x[i] * x[i];
  return r.hi;
}

// A member's score against its own component leaves the member in: below this
// share g = det B_k' / det B_k of B_k that the member would leave, its
// logarithm would carry eps / g of rounding, and the member is taken out to be
// scored instead (leverage above 0.999: rare outside components of a few
// members).
constexpr double nw_own_min_share = 1e-3;

// log_pred of current_obs, a member of component j, against j without it, from
// the factor that still holds it. With e = y - m_k, s_e = e^T B_k^-1 e and
// a = kappa / (kappa - 1), leaving the member out takes a e e^T from B_k,
// m_k' = m_k - e / (kappa - 1), and by Sherman-Morrison the score is
//   C(n - 1) + hld_k + (D / 2) log((kappa - 1) / kappa) + ((nu - 1) / 2) log g,
// g = 1 - a s_e = det B_k' / det B_k, O(D^2) with no change to the component.
// False where the member must be taken out to be scored: fewer than two
// members, g below nw_own_min_share, or a component in the rotation form.
template <class K>
[[gnu::always_inline]] inline bool nw_log_pred_without(K& k, const unsigned int& j, double& score) {
  const nw_slot s = k.slot(j);
  const double n = *s.size;
  if (!(n >= 2.0) || *s.ill) return false;
  const double kappa = *s.lambda;
  const double g = 1.0 - kappa / (kappa - 1.0) * nw_quad_form(k, s, j);
  if (!(g >= nw_own_min_share)) return false;
  score = k.dof_steps(n - 1.0) + *s.hld + 0.5 * static_cast<double>(k.D) * k.kappa_ratios(n - 1.0) +
          0.5 * (*s.dof - 1.0) * std::log(g);
  return true;
}

// The scale (4 D eps)^2 of the trace of A^-1 a component keeps (see nw_quad_form).
inline double nw_trace_unit(const unsigned int& D) {
  const double scale = 4.0 * D * std::numeric_limits<double>::epsilon();
  return scale * scale;
}

// (4 D eps)^2 trace(A^-1) from the factor L of A^-1.
template <unsigned int N = 0, class K>
inline void nw_set_ainv_trace(const K& k, const nw_slot& s) {
  const unsigned int P = N > 0 ? N * (N + 1) / 2 : k.n_packed;
  double tr = 0.0;
  TORVANE_UNROLL
  for (unsigned int p = 0; p < P; ++p) tr += s.chol[p] * s.chol[p];
  *s.ainv_trace = nw_trace_unit(k.D) * tr;
}

// An empty component holds A = B0: in the rotation form, with B0's own root,
// where B0 alone is too ill-conditioned for its factor in double precision
// (a sampled B0 that took the data's offset from mu0, say).
template <class K>
inline void nw_empty_root(const K& k, const nw_slot& s) {
  *s.ill = k.B0_ill ? 1 : 0;
  if (k.B0_ill) std::copy(k.B0_root.begin(), k.B0_root.end(), s.root);
}

// The prior values of an empty component.
template <class K>
inline void nw_reset(K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  *s.size = 0.0;
  *s.lambda = k.lambda0;
  *s.dof = k.alpha0;
  for (unsigned int i = 0; i < D; ++i) {
    s.origin[i] = k.mu0[i];
    s.mean[i] = 0.0;
    s.ybar[i] = 0.0;
    s.ybar_lo[i] = 0.0;
    s.pm_dir[i] = 0.0;
  }
  for (unsigned int p = 0; p < k.n_packed; ++p) {
    s.scatter[p] = 0.0;
    s.chol[p] = k.prior_chol[p];
  }
  *s.hld = k.prior_hld;
  *s.hld_a = k.prior_hld;
  *s.drift = 0.0;
  *s.mean_err = 0.0;
  *s.scatter_err = 0.0;
  *s.pm_shift = 0.0;
  *s.pm_gain = 1.0;
  nw_empty_root(k, s);
  s.members->clear();
  nw_set_ainv_trace(k, s);
  nw_set_pred_const(k, s);
}

// A = B0 + S_k of a component, formed.
template <class K>
inline arma::Mat<double> nw_scale_matrix(const K& k, const nw_moments& m) {
  const unsigned int D = k.D;
  arma::Mat<double> A(D, D);
  unsigned int p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) {
      const double v = k.B0(i, j) + m.scatter[p];
      A(i, j) = v;
      A(j, i) = v;
    }
  return A;
}

// Where a factor built from the rows goes: C (2 n_packed doubles) and the
// rows' mean in double-double (D doubles each), and whether it was built.
struct nw_root_out {
  double* root;
  double* mean_hi;
  double* mean_lo;
  bool rooted = false;
};

// The factor L of A^-1 and its hld of a component from its statistics, the
// same way wherever a factor is built, so that a rebuild and the from-scratch
// recomputation agree. `rows`, when given, are the component's members
// (`rows()` gives them, or null: asked only where needed, as compacting a log
// costs a pass over it): where B0 + S is not positive definite as formed, or
// loses more than nw_loss_enter, the factor comes from the rotation form built
// from them instead, into `out` (which must then be given).
inline const std::vector<unsigned int>* nw_no_rows() { return nullptr; }
template <class K, class Rows = const std::vector<unsigned int>* (*)()>
inline nw_build nw_build_factor(const K& k, const nw_moments& m, double* chol, double& hld_a, Rows rows = nw_no_rows,
                                nw_root_out* out = nullptr) {
  const double n = m.n;
  if (out) out->rooted = false;
  const unsigned int D = k.D;
  const nw_build status =
      nw_try_factor(nw_scale_matrix(k, m), chol, hld_a) ? nw_build::ok : nw_build::not_positive_definite;
  const bool lossy = status == nw_build::ok && nw_precision_loss(k.B0, m.scatter, chol, D) > nw_loss_enter;
  const std::vector<unsigned int>* members =
      (status == nw_build::not_positive_definite || lossy) && n > 0.0 ? rows() : nullptr;
  if (out && members && static_cast<double>(members->size()) == n) {
    std::vector<double> r(2 * static_cast<std::size_t>(k.n_packed)), c(k.n_packed), hi(D), lo(D);
    double h = 0.0;
    if (nw_root_from_rows(k.B0_root.data(), k.y, *members, m.origin, r.data(), hi.data(), lo.data()) &&
        nw_inverse_from_root(r.data(), D, c.data(), h) == nw_build::ok) {
      std::copy(c.begin(), c.end(), chol);
      hld_a = h;
      std::copy(r.begin(), r.end(), out->root);
      std::copy(hi.begin(), hi.end(), out->mean_hi);
      std::copy(lo.begin(), lo.end(), out->mean_lo);
      out->rooted = true;
      return nw_build::ok;
    }
  }
  return status;
}

// hld of B_k from the factor of A_k (or its root, with the low parts of the
// sample mean) and the statistics, with the prior-mean terms of the scores;
// raises where they leave double range.
template <unsigned int N = 0, class K>
inline double nw_posterior_hld(const K& k, const nw_moments& m, const double* chol, const double* root,
                               const double* ybar_lo, const double& hld_a, double* dir, double& shift, double& gain) {
  double log_growth = 0.0;
  const nw_build status = nw_prior_mean_terms<N>(k, m, chol, root, ybar_lo, dir, shift, gain, log_growth);
  if (status != nw_build::ok) nw_build_error(status);
  return hld_a - 0.5 * log_growth;
}

// The end of every change of a component: its prior-mean terms, hld of B_k and
// predictive constant from L_k and the statistics. `trace`: whether L_k was
// built afresh (a rank-one change moves the trace itself, nw_rank_one_fails).
// N > 0 fixes D = N at compile time for a component not in the rotation form:
// the same operations in the same order with every loop of constant length,
// which at small D is most of the cost of a move's bookkeeping.
template <unsigned int N, class K>
inline void nw_finish_as(K& k, const nw_slot& s, const bool trace) {
  *s.hld = nw_posterior_hld<N>(k, nw_moments_of(s), s.chol, N > 0 ? nullptr : *s.ill ? s.root : nullptr, s.ybar_lo,
                               *s.hld_a, s.pm_dir, *s.pm_shift, *s.pm_gain);
  if (trace) nw_set_ainv_trace<N>(k, s);
  nw_set_pred_const<N>(k, s);
}
template <class K>
inline void nw_finish_any(K& k, const nw_slot& s, const bool trace, const unsigned int&) {
  nw_finish_as<0>(k, s, trace);
}
template <class K>
inline void nw_finish(K& k, const nw_slot& s, const bool& trace = true) {
  if (*s.ill) {
    nw_finish_as<0>(k, s, trace);
    return;
  }
  NW_BY_DIMENSION(k.D, nw_finish_as, nw_finish_any, k, s, trace)
}

// The packed factor of B_k^-1 itself (for the parameter draws), built from
// A_k or its root and sqrt(c_k) (ybar_k - mu0) by rotations, stable however
// large the prior-mean term; O(D^3).
template <class K>
inline void nw_posterior_factor(const K& k, const nw_slot& s, double* out) {
  if (!(*s.size > 0.0)) {
    std::copy_n(k.prior_chol.memptr(), k.n_packed, out);
    return;
  }
  const nw_moments m = nw_moments_of(s);
  std::vector<double> w(k.D);
  double hld = 0.0;
  nw_build status = nw_prior_mean_vector(k, m, w.data()) ? nw_build::ok : nw_build::out_of_range;
  if (status == nw_build::ok)
    status = *s.ill ? nw_factor_from_root(s.root, w.data(), k.D, out, hld)
                    : nw_try_factor_plus(nw_scale_matrix(k, m), w.data(), out, hld);
  if (status != nw_build::ok) nw_build_error(status);
}

// The members of a component, compacted, or null where its log does not tell
// them.
template <class K>
inline const std::vector<unsigned int>* nw_members_of(const K& k, const nw_slot& s) {
  nw_members& m = *s.members;
  if (!m.known || (!m.out.empty() && !nw_compact_members(m, k.member_marks))) return nullptr;
  return static_cast<double>(m.in.size()) == *s.size ? &m.in : nullptr;
}

// The same in index order, the order in which a component is built from scratch
// (nw_group_statistics), so that statistics and factors taken from the rows are
// those of a fresh computation bit for bit.
template <class K>
inline const std::vector<unsigned int>* nw_ordered_members_of(const K& k, const nw_slot& s) {
  const std::vector<unsigned int>* rows = nw_members_of(k, s);
  if (rows) std::sort(s.members->in.begin(), s.members->in.end());
  return rows;
}

// Size n and the posterior kappa, degrees of freedom and mean that follow from it
// and the sample mean.
template <unsigned int N = 0, class K>
inline void nw_set_size(const K& k, const nw_slot& s, const double& n) {
  const unsigned int D = N > 0 ? N : k.D;
  *s.size = n;
  *s.lambda = k.lambda0 + n;
  *s.dof = k.alpha0 + n;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i)
    s.mean[i] = (k.lambda0 * (k.mu0[i] - s.origin[i]) + n * s.ybar[i]) / *s.lambda;
}

// Replaces the origin, sample mean and scatter of a component by those of its
// member rows (the first row becomes the origin, so that a component whose
// first rows have left is held near the rows it has). The running mean took a
// rounding at every Welford step (`mean_err` bounds it), rows that left from
// far away leave theirs in it, and the rows' own mean is rounded too: against
// the rows, it may differ by those roundings and 1e-8 of the removed row's
// deviation d (when given) and of the spread. A log that disagrees more does not
// describe this component and is dropped: it may cost a rebuild its rows, never
// a difference of rounding.
template <class K>
inline bool nw_restate(const K& k, const nw_slot& s, const std::vector<unsigned int>& rows, const double* d) {
  const unsigned int D = k.D;
  std::vector<double> origin(D), ybar(D), scatter(k.n_packed);
  const double fresh_err = nw_rows_statistics(k.y, rows, origin.data(), ybar.data(), scatter.data());
  const double n = static_cast<double>(rows.size());
  const double* S = scatter.data();
  const double eps = std::numeric_limits<double>::epsilon();
  for (unsigned int i = 0; i < D; ++i) {
    const double sd = *S > 0.0 ? std::sqrt(*S / n) : 0.0;
    S += D - i;
    const double shift = origin[i] - s.origin[i];
    const double tol = 1e-8 * (std::fabs(s.ybar[i]) + (d ? std::fabs(d[i]) : 0.0) + sd) +
                       2.0 * (*s.mean_err + fresh_err) + 4.0 * eps * (std::fabs(shift) + std::fabs(ybar[i]));
    if (!(std::fabs(shift + (ybar[i] - s.ybar[i])) <= tol)) {
      s.members->clear();
      s.members->known = false;
      return false;
    }
  }
  std::copy(origin.begin(), origin.end(), s.origin);
  std::copy(ybar.begin(), ybar.end(), s.ybar);
  std::fill_n(s.ybar_lo, D, 0.0);
  std::copy(scatter.begin(), scatter.end(), s.scatter);
  *s.mean_err = fresh_err;
  *s.scatter_err = 0.0;
  return true;
}

// The factor of A_k from the centred statistics. Where it is built from the
// member rows (the rotation form), the statistics are first restated from the
// same rows (unless the caller just did: `restate` false): centring them on the
// running mean would add n (delta delta^T) for its error delta, which rows of a
// component fewer than its dimensions cannot hide behind their spread (B0 alone
// holds the other directions). The prior-mean terms are left to nw_finish.
template <class K>
inline void nw_refactor(const K& k, const nw_slot& s, const bool& restate = true) {
  const unsigned int D = k.D;
  bool restated = false;
  auto rows = [&]() -> const std::vector<unsigned int>* {
    const std::vector<unsigned int>* r = nw_ordered_members_of(k, s);
    if (!r || (restate && !nw_restate(k, s, *r, nullptr))) return nullptr;
    restated = restate;
    return r;
  };
  // the rows' mean in double-double goes to work_a and work_b (free here)
  nw_root_out out{s.root, k.work_a.data(), k.work_b.data()};
  nw_build status = nw_build_factor(k, nw_moments_of(s), s.chol, *s.hld_a, rows, &out);
  if (out.rooted) {
    std::copy_n(out.mean_hi, D, s.ybar);
    std::copy_n(out.mean_lo, D, s.ybar_lo);
  } else {
    std::fill_n(s.ybar_lo, D, 0.0);
  }
  if (restated || out.rooted) nw_set_size(k, s, *s.size);  // the means from the restated sample mean
  if (status == nw_build::not_positive_definite) {
    nw_repair_scatter(s.scatter, D);
    status = nw_build_factor(k, nw_moments_of(s), s.chol, *s.hld_a);
  }
  if (status != nw_build::ok) nw_build_error(status);
  *s.ill = out.rooted ? 1 : 0;
  *s.drift = 0.0;
}

// Every derived value of a component from its size and centred statistics.
template <class K>
inline void nw_refresh(K& k, const nw_slot& s) {
  const double n = *s.size;
  if (n == 0.0) {
    nw_reset(k, s);
    return;
  }
  nw_set_size(k, s, n);
  nw_refactor(k, s);
  nw_finish(k, s);
}

// Size, kappa, degrees of freedom and hld of groups built from the data.
template <class K>
inline void nw_group_terms(const K& k, const nw_groups& g, std::vector<double>& lambdas,
                           std::vector<double>& dfs, std::vector<double>& hlds) {
  const std::size_t J = g.size.size();
  lambdas.resize(J);
  dfs.resize(J);
  hlds.resize(J);
  std::vector<double> chol(k.n_packed), dir(k.D), root(2 * static_cast<std::size_t>(k.n_packed)), hi(k.D),
      lo(k.D);
  for (std::size_t j = 0; j < J; ++j) {
    const double n = g.size[j];
    lambdas[j] = k.lambda0 + n;
    dfs[j] = k.alpha0 + n;
    if (n == 0.0) {
      hlds[j] = k.prior_hld;
      continue;
    }
    nw_moments m{n, g.origin.colptr(j), g.ybar.colptr(j), g.scatter.colptr(j)};
    double hld_a = 0.0, shift = 0.0, gain = 1.0;
    nw_root_out out{root.data(), hi.data(), lo.data()};
    const nw_build status = nw_build_factor(k, m, chol.data(), hld_a, [&] { return &g.rows[j]; }, &out);
    if (status != nw_build::ok) nw_build_error(status);
    if (out.rooted) m.ybar = hi.data();
    hlds[j] = nw_posterior_hld(k, m, chol.data(), out.rooted ? root.data() : nullptr, lo.data(), hld_a, dir.data(),
                               shift, gain);
  }
}
