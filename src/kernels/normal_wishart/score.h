#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/normal_wishart/component.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "kernels/normal_wishart/triangular.h"
#include "utils/approx_log.h"
#include "utils/double_double.h"

// A component's predictive score of current_obs, the Student-t density of
// component.h's quadratic form e^T B_k^-1 e, with the check of its digits, and
// the terms and bounds of the in-place score of a member against its own
// component. Everything here reads a component and changes nothing: where the
// in-place score's bound does not hold, terms.h measures the factor's error or
// rebuilds it (nw_log_pred_without).
//
// K, here and in the other files of this folder, is the kernel class (MGauss or
// inf_MGauss), whose members the functions read: D, n_packed, y, mu0, lambda0,
// alpha0, B0, prior_chol, prior_hld, current_obs, current_index, the tables
// dof_steps, kappa_ratios and pm_scales, the scratch vectors, the component
// storage of component.h and `held` (baseline.h).

// e^T B_k^-1 e in double-double: the deviation f = y - ybar_k and
// w = ybar_k - mu0 formed, whitened (by the root in the rotation form, by L_k
// otherwise) and split along w in double-double. For the rare scores whose
// double computation cannot vouch for its digits (see nw_quad_form).
template <class K>
[[gnu::noinline, gnu::cold]] double nw_quad_form_dd(const K& k, const unsigned int& j) {
  const nw_slot s = nw_slot_at(k, j);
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
  if (*s.rotation_form) {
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
// mixes groups 1e11 apart, where the computation in double precision is off by
// up to 1e-4 of the score. Elsewhere the bound stays some 1e-12 and below.
constexpr double nw_score_tolerance = 1e-9;

// 4 D eps, the factor of E above.
inline double nw_digits_scale(const unsigned int& D) { return 4.0 * D * std::numeric_limits<double>::epsilon(); }

// Whether a quadratic form q whose whitened deviation may be off by E moves a
// score of exponent h by at most the tolerance: h (2 sqrt(q) E + E^2) <=
// tolerance (1 + q), as 4 h^2 q E^2 <= (tolerance (1 + q) - h E^2)^2. Both sides
// are divided by (1 + q)^2 before they are formed: the range admits q up to 4e200
// (range.h), where the squares themselves would leave double range (past q ~ 1e163
// both would overflow, and the test would read Inf > Inf, passing any q). Divided,
// nothing formed exceeds h E^2 or 4 h tolerance. A q or E that is not a number
// fails.
inline bool nw_digits_hold(const double& q, const double& h, const double& E) {
  const double t = 1.0 + q;
  const double spent = h * (E / t) * E;  // h E^2 / (1 + q)
  const double room = nw_score_tolerance - spent;
  return room > 0.0 && 4.0 * (h * (q / t)) * spent <= room * room;
}

// The digits check of a score q of current_obs against component j (see
// nw_quad_form): the score itself where it passes, the score taken in
// double-double where it does not.
template <class K>
[[gnu::noinline]] double nw_checked_quad_form(const K& k, const unsigned int& j, const double& q) {
  const nw_slot s = nw_slot_at(k, j);
  const double* y = k.current_obs.memptr();
  double reach = 0.0;
  for (unsigned int i = 0; i < k.D; ++i)
    reach = std::max(reach, std::fabs(y[i] - s.origin[i]) + std::fabs(s.ybar[i]));
  // the score moves by h dq / (1 / ratio + q), h = (nu + 1) / 2, ratio < 1
  const double E = nw_digits_scale(k.D) * reach * std::sqrt(*s.inverse_trace);
  if (nw_digits_hold(q, 0.5 * (*s.dof + 1.0), E)) return q;
  return nw_quad_form_dd(k, j);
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

// a > b ? x : y, without a branch on the comparison: a mask of its outcome
// picks x or y (SSE2's compare, and, and-not and or, all in the vector
// registers; elsewhere the same by the bits). A comparison with a NaN picks y.
inline double nw_select_greater(const double a, const double b, const double x, const double y) {
#if defined(__SSE2__)
  const __m128d m = _mm_cmpgt_sd(_mm_set_sd(a), _mm_set_sd(b));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(m, _mm_set_sd(x)), _mm_andnot_pd(m, _mm_set_sd(y))));
#else
  std::uint64_t bx, by;
  std::memcpy(&bx, &x, sizeof bx);
  std::memcpy(&by, &y, sizeof by);
  const std::uint64_t m = ~static_cast<std::uint64_t>(0) * static_cast<std::uint64_t>(a > b);
  const std::uint64_t bits = (bx & m) | (by & ~m);
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
#endif
}

// The arithmetic of e^T B_k^-1 e (see component.h): f = (y - o) - ybar,
// fl = L^T f, a = fl . dir and |fl|^2 summed as each entry of fl is formed,
// then the split along dir. N > 0 fixes D = N at compile time (f and fl stay
// in registers, loops unrolled, see triangular.h); N = 0 takes D at run time,
// with f and fl in the buffers given. Loose takes |fl|^2 - a^2 for the split's
// careful half and sets `spread` = |fl|^2 + a^2 (see nw_approx_quad_form); the
// exact form leaves `spread` alone.
template <unsigned int N, bool Loose = false>
[[gnu::always_inline]] inline double nw_quad_body(const double* y, const double* o, const double* ybar,
                                                  const double* L, const double* dir, const double shift,
                                                  const double gain, double* f_buf, double* fl_buf,
                                                  const unsigned int D_, double* spread) {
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
  const double t = (a + shift) * gain;
  if constexpr (Loose) {
    *spread = ff + a * a;
    return (ff - a * a) + t * t;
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
  r = nw_select_greater(a * a, 0.5 * ff, r, ff - a * a);
  return r + t * t;
}

// The largest D whose score body is inlined where it is called: beyond it the
// body is longer than a call and runs out of line.
constexpr unsigned int nw_quad_inline_dimension = 4;

// e^T B_k^-1 e for e = current_obs - m_k, s the slot of component j. N fixes
// D = N where the caller has chosen D already (N <= nw_quad_inline_dimension);
// by default D is chosen here.
template <unsigned int N = nw_dispatch, class K>
[[gnu::always_inline]] inline double nw_quad_form(const K& k, const nw_slot& s, const unsigned int& j) {
  const double* y = k.current_obs.memptr();
  const double shift = *s.pm_shift, gain = *s.pm_gain;
  double q;
  if constexpr (N != nw_dispatch) {
    static_assert(N > 0 && N <= nw_quad_inline_dimension, "a fixed D is inlined");
    q = nw_quad_body<N>(y, s.origin, s.ybar, s.chol, s.pm_dir, shift, gain, nullptr, nullptr, N, nullptr);
  } else switch (k.D) {
#define NW_QUAD_CASE(n)                                                                                  \
  case n:                                                                                                \
    if constexpr (n <= nw_quad_inline_dimension)                                                         \
      q = nw_quad_body<n>(y, s.origin, s.ybar, s.chol, s.pm_dir, shift, gain, nullptr, nullptr, n, nullptr); \
    else                                                                                                 \
      q = nw_out_of_line<nw_quad_body<n>>(y, s.origin, s.ybar, s.chol, s.pm_dir, shift, gain,            \
                                          static_cast<double*>(nullptr), static_cast<double*>(nullptr), n, \
                                          static_cast<double*>(nullptr));                                 \
    break;
    NW_FIXED_DIMENSIONS(NW_QUAD_CASE)
#undef NW_QUAD_CASE
    default:
      q = nw_out_of_line<nw_quad_body<0>>(y, s.origin, s.ybar, s.chol, s.pm_dir, shift, gain, k.work_a.data(),
                                          k.work_b.data(), k.D, static_cast<double*>(nullptr));
  }
  // a q that is not a number fails the check, and goes to double-double
  if (k.obs_reach <= *s.gate && !std::isnan(q)) return q;
  return nw_checked_quad_form(k, j, q);
}

template <class K>
[[gnu::always_inline]] inline double nw_log_pred(const K& k, const nw_slot& s, const unsigned int& j) {
  const double q = *s.lambda / (*s.lambda + 1.0);
  return *s.pred_const - 0.5 * (*s.dof + 1.0) * std::log1p(q * nw_quad_form(k, s, j));
}

// e^T B_k^-1 e for the certified draw, which needs it only within a known
// distance of nw_quad_form's: from nw_loose_from_dimension on, |fl|^2 - a^2
// for |fl - a dir|^2 wherever the row passes the gate and the two lie within
// 2^-26 q of each other by their bound, nw_loose_quad_error(D) (|fl|^2 + a^2):
// the roundings of a, of |dir|^2 = 1, of the squares and of the sums, a few
// units of D eps each. fl, a and |fl|^2 are the exact form's own, computed
// alike; the loose form skips the second pass over fl and the choice between
// the two, which end each form's chain of dependent steps (at D = 2 to 10 the
// dense sweep takes 2-10 % less time so, with the same draws). Where the two
// may lie farther apart (fl nearly along dir, where |fl|^2 - a^2 cancels),
// past the gate, at D = 1 (where fl always lies along dir) and at every D not
// fixed at compile time, the exact form.
constexpr unsigned int nw_loose_from_dimension = 2;
constexpr double nw_loose_quad_error(const unsigned int& D) { return (8.0 * D + 64.0) * 0x1p-53; }

template <class K>
[[gnu::always_inline]] inline double nw_approx_quad_form(const K& k, const nw_slot& s, const unsigned int& j) {
  const double* y = k.current_obs.memptr();
  switch (k.D) {
#define NW_APPROX_CASE(n)                                                                                     \
  case n:                                                                                                     \
    if constexpr (n < nw_loose_from_dimension) {                                                              \
      return nw_quad_form<n>(k, s, j);                                                                        \
    } else {                                                                                                  \
      double spread = 0.0, q;                                                                                 \
      if constexpr (n <= nw_quad_inline_dimension)                                                            \
        q = nw_quad_body<n, true>(y, s.origin, s.ybar, s.chol, s.pm_dir, *s.pm_shift, *s.pm_gain, nullptr,    \
                                  nullptr, n, &spread);                                                       \
      else                                                                                                    \
        q = nw_out_of_line<nw_quad_body<n, true>>(y, s.origin, s.ybar, s.chol, s.pm_dir, *s.pm_shift,         \
                                                  *s.pm_gain, static_cast<double*>(nullptr),                  \
                                                  static_cast<double*>(nullptr), n, &spread);                 \
      if (k.obs_reach <= *s.gate && nw_loose_quad_error(n) * spread <= 0x1p-26 * q) return q;                 \
      return nw_quad_form(k, s, j);                                                                           \
    }
    NW_FIXED_DIMENSIONS(NW_APPROX_CASE)
#undef NW_APPROX_CASE
    default:
      return nw_quad_form(k, s, j);
  }
}

// nw_log_pred with approx_log for its logarithm, for the finite Gibbs move's
// certified draw (kernel contract, item 17), in two steps: the argument
// t = 1 + q s of the logarithm (nw_approx_argument), O(D^2), and the score from
// it (nw_approx_log_pred), a few operations. A move takes every component's
// argument first and then every score: each score is one long dependent chain,
// quadratic form then logarithm, and the chains of several components overlap
// in the processor only when the steps are taken apart (at D = 2 to 10 the
// dense sweep takes some 15 % less time so, with the same draws). The second
// step reads a component's values from their storage, not through its slot, so
// that its loop over the components is vectorised.
//
// The quadratic form q is the loose one where nw_approx_quad_form takes it,
// within 2^-26 q of the exact score's x (and the last rounding of each, 2^-52
// q), and x itself elsewhere. So t = 1 + c q differs from the exact score's
// 1 + c x by one rounding and at most 1.0001 2^-26 c q, and log t from
// log(1 + c x) by the rounding and at most 1.0001 2^-26 c q / (t (1 - 2^-26))
// <= 1.0002 2^-26 log t (as c q / t <= log t), under 4.2e-5 rho of it. With
// A = (nu + 1) / 2 and P = A approx_log(t) >= 0 the score is off by at most
// 1.0005 rho P + A 2^-50 (approx_log, the loose form, log1p's last place and
// the rounding of t) plus a few units of 2^-53 of |constant| + P in the
// subtractions. A t that is not finite leaves the score NaN (0 t), which sends
// the draw to the exact scores.
template <class K>
[[gnu::always_inline]] inline double nw_approx_argument(const K& k, const nw_slot& s, const unsigned int& j) {
  const double q = *s.lambda / (*s.lambda + 1.0);
  return 1.0 + q * nw_approx_quad_form(k, s, j);
}

template <class K>
[[gnu::always_inline]] inline double nw_approx_log_pred(const K& k, const unsigned int& j, const double& t,
                                                       double& err) {
  const double A = 0.5 * (k.atom_dfs[j] + 1.0);
  const double P = A * approx_log(t);
  const double c = k.atom_pred_const[j];
  err = (1.001 * approx_log_rel_error + 0x1p-46) * P + 0x1p-46 * (std::fabs(c) + A + 8.0);
  return (c - P) + 0.0 * t;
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
  if (nw_digits_hold(q, k.prior_pred_exponent, nw_digits_scale(D) * reach * std::sqrt(k.held.B0_inverse_trace)))
    return q;
  dd* f = k.work_dd.data();
  dd* x = f + D;
  for (unsigned int i = 0; i < D; ++i) {
    f[i] = dd_two_sum(y[i], -k.mu0[i]);
    x[i] = dd{};
  }
  nw_root_solve(k.held.B0_root.data(), f, D, x);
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

// What a member's in-place score adds to the error of the factor it is taken
// from must stay within this much, relative to max(1, |score|).
constexpr double nw_own_tolerance = 1e-6;

// log g of an in-place score, g = 1 - a s_e, is taken as log1p(-a s_e) from this
// nu on: g formed in double precision carries a rounding of up to eps, which
// the score multiplies by (nu - 1) / (2 g) (2.8e-5 nats at nu = 1e12), while
// log1p(-a s_e) carries at most 2 eps (1 - g) / g. Below it, (nu - 1) eps stays
// below 2.2e-9.
constexpr double nw_own_log1p_from = 1e7;

// The terms of a member's in-place score (see nw_log_pred_without) and what its
// error bound takes: the score is t0 + t1 + t2 + t3, q = s_e as computed,
// a = kappa / (kappa - 1), g = 1 - a q.
struct nw_own_score {
  double t0, t1, t2, t3, score, a, q, g;
};

// Whether an in-place score stays within nw_own_tolerance of the score of the
// rows beyond the error every score of the component takes from its factor
// (hld_k, which carries the factor's error as any score does), given delta, a
// bound on the relative error, in any direction, of A_k^-1 as L_k holds it out
// of the rotation form. The component keeps one, error_bound: the error L_k was
// built with (nw_factor_error_of_loss of its loss, and the rounding of the
// scatter it was built from, nw_scatter_rounding_error), at every update the
// update's own rounding added (nw_update_error_of_loss, of the loss as the
// updates may have grown it, loss_bound) and the sum multiplied by the update's
// factor of error_growth (see nw_error_growth_limit), or the error measured
// since (nw_measured_factor_error) where that is smaller. Each of these is
// relative to A_k in its own metric, so that the bound does not change with the
// units of the coordinates. The growth bound counts an addition's
// det A_k' / det A_k, by which an addition does not grow the error it
// inherits. s_e is off by at most q delta (the factor) plus
// tolerance (1 + q) / h, h = (nu + 1) / 2 (the digits check every q passes,
// nw_quad_form), so 1 - g = a q by a (q delta + tolerance (1 + q) / h), and
// log g, with its own rounding (2 eps as log(g), 2 eps (1 - g) as log1p(-a q),
// see nw_own_log1p_from), by at most x / (1 - x), x = e / g, e the sum of the
// two: times (nu - 1) / 2 in the score. The
// lgamma difference is off by at most 2e-10 (a few units in the last place of
// lgamma below 1e4, the series above), and the sum by a few units of eps of its
// terms.
inline bool nw_own_score_holds(const nw_own_score& o, const double& nu, const double& delta) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double rounding = nu < nw_own_log1p_from ? 2.0 * eps : 2.0 * eps * (1.0 - o.g);
  const double x = (o.a * (o.q * delta + nw_score_tolerance * (1.0 + o.q) / (0.5 * (nu + 1.0))) + rounding) / o.g;
  if (!(x < 0.5)) return false;
  const double sum = std::fabs(o.t0) + std::fabs(o.t1) + std::fabs(o.t2) + std::fabs(o.t3);
  const double err = 0.5 * (nu - 1.0) * x / (1.0 - x) + 2e-10 + 4.0 * std::numeric_limits<double>::epsilon() * sum;
  return err <= nw_own_tolerance * std::max(1.0, std::fabs(o.score));
}

// The same by a bound taken without a division: with a <= 2 (kappa >= 2) and
// q = (1 - g) / a <= 1, e <= (1 - g) (delta + 2 eps) + 8e-9 / (nu + 1) + 2 eps
// (the last only below nw_own_log1p_from), so that x <= 1/2 where
// 2 (1 - g) (delta + 2 eps) + 1.7e-8 <= g, and then x / (1 - x) <= 2 x and the
// bound is at most ((nu - 1) (1 - g) (delta + 2 eps) + 8e-9 + 2 nw_own_log1p_from
// eps) / g + 2e-10 + 4 eps sum. Over the range of doubles |t0|, |t1| and |t2|
// stay below 400 D each (lgamma differences of at most (D / 2) log nu,
// hld = -0.5 log det B_k), so that sum <= |score| + 1600 D and
// 4 eps sum <= 4 eps |score| + 1.5e-12 D, the first term taken from the tolerance.
// The rest is first held to the tolerance alone, then to it times
// max(1, |score|), which needs the score's logarithm: on ordinary data the
// first admits most scores (97 % at D = 2), and the move's branch on it waits
// on g alone, so that the instructions after it are not held up behind the
// logarithm (at D = 2 the dense sweep takes some 11 % less time so, with the
// same draws); on columns in raw units, where |score| runs to tens, the
// second admits the rest as before.
inline bool nw_own_score_holds_quickly(const nw_own_score& o, const double& nu, const double& delta,
                                       const double& fixed_error) {
  const double share = (1.0 - o.g) * (delta + 2.0 * std::numeric_limits<double>::epsilon());
  if (!(2.0 * share + 1.7e-8 <= o.g)) return false;
  const double spent = (nu - 1.0) * share + fixed_error, room = o.g * (0.999 * nw_own_tolerance);
  if (spent <= room) return true;
  return spent <= room * std::max(1.0, std::fabs(o.score));
}

// 8e-9 + 2 nw_own_log1p_from eps + 2e-10 + 1.5e-12 D of the bound above.
constexpr double nw_own_fixed_error(const unsigned int& D) {
  return 8.2e-9 + 2.0 * nw_own_log1p_from * std::numeric_limits<double>::epsilon() + 1.5e-12 * D;
}

// The in-place score of current_obs against j, its own component, with its
// terms, or false where the member must be taken out to be scored (fewer than
// two members, g below nw_own_min_share, or a component in the rotation form).
// N as nw_quad_form takes it.
template <unsigned int N = nw_dispatch, class K>
[[gnu::always_inline]] inline bool nw_own_score_terms(K& k, const nw_slot& s, const unsigned int& j,
                                                      nw_own_score& o) {
  const double n = *s.size;
  if (!(n >= 2.0) || *s.rotation_form) return false;
  const double kappa = *s.lambda;
  o.a = kappa / (kappa - 1.0);
  o.q = nw_quad_form<N>(k, s, j);
  o.g = 1.0 - o.a * o.q;
  if (!(o.g >= nw_own_min_share)) return false;
  o.t0 = k.dof_steps(n - 1.0);
  o.t1 = *s.hld + k.units.log_det;  // in the data's own units, as nw_set_pred_const
  o.t2 = 0.5 * static_cast<double>(k.D) * k.kappa_ratios(n - 1.0);
  o.t3 = 0.5 * (*s.dof - 1.0) * (*s.dof < nw_own_log1p_from ? std::log(o.g) : std::log1p(-(o.a * o.q)));
  o.score = o.t0 + o.t1 + o.t2 + o.t3;
  return true;
}
