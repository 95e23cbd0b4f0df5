#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/common.h"
#include "kernels/normal_wishart/component.h"
#include "kernels/normal_wishart/factor.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "kernels/normal_wishart/score.h"
#include "kernels/normal_wishart/statistics.h"
#include "kernels/normal_wishart/triangular.h"
#include "utils/double_double.h"

// What follows from a component's statistics: kappa, the degrees of freedom
// and the posterior mean, the factor L_k of A_k^-1 (built afresh, or in the
// rotation form from the member rows) and its error, the prior-mean terms, hld
// and the predictive constant; a member's score against its own component in
// place, whose guard falls back on measuring that error or rebuilding the
// factor; the prior values of an empty component; the statistics taken from
// the member rows again; and the terms of the log posterior.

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

// The check passes for every q wherever E <= tolerance / (2 h): then
// h (2 sqrt(q) E + E^2) <= tolerance (1 + q), as 2 sqrt(q) <= 1 + q, with a factor
// of four to spare in the squared test for its own rounding. With
// reach <= |y - centre|_inf + |o_k - centre|_inf + |ybar_k|_inf, that holds for
// every row whose |y - centre|_inf (taken once per row, by set()) is within the
// component's gate, set here with every change of its predictive constant, and a
// score checks its digits only past it (nw_quad_form): on data near the
// centre (the data's mean) and on the scale of B0, none does.
template <unsigned int N = 0, class K>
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
  *s.gate = (nw_score_tolerance / (2.0 * h * (nw_digits_scale(D) * std::sqrt(*s.inverse_trace))) - off) - mean;
}

// The predictive constant, and with it the score gate: every change of a
// component's statistics, factor, trace or degrees of freedom ends here. The
// scores are those of the data's own units: hld, -0.5 log det B_k in the
// kernel's coordinates, lacks log det T of it (units.h; 0 where the kernel keeps
// the data's units).
// N > 0 fixes D = N at compile time (see nw_finish).
template <unsigned int N = 0, class K>
inline void nw_set_pred_const(K& k, const nw_slot& s) {
  *s.pred_const = k.dof_steps(*s.size) + *s.hld + 0.5 * static_cast<double>(k.D) * k.kappa_ratios(*s.size) +
                  k.units.log_det;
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
  for (unsigned int i = 0; i < D; ++i) {
    w[i] = sc * nw_from_prior_mean(k, m, i);
    finite = finite && std::isfinite(w[i]);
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
    nw_Rx<N>(chol, w, dir, D);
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
    nw_Rx<0>(chol, w, dir, D);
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

// trace(A^-1) from the factor L of A^-1.
template <unsigned int N = 0, class K>
inline void nw_set_inverse_trace(const K& k, const nw_slot& s) {
  const unsigned int P = N > 0 ? N * (N + 1) / 2 : k.n_packed;
  double tr = 0.0;
  TORVANE_UNROLL
  for (unsigned int p = 0; p < P; ++p) tr += s.chol[p] * s.chol[p];
  *s.inverse_trace = tr;
}

// An empty component holds A = B0: in the rotation form, with B0's own root,
// where B0 alone is too ill-conditioned for its factor in double precision
// (a sampled B0 that took the data's offset from mu0, say).
template <class K>
inline void nw_empty_root(const K& k, const nw_slot& s) {
  *s.rotation_form = k.held.B0_rotation_form ? 1 : 0;
  if (k.held.B0_rotation_form) std::copy(k.held.B0_root.begin(), k.held.B0_root.end(), s.root);
}

// The prior values of an empty component: no members, every field of its
// state at the empty value NW_COMPONENT_STATE gives it, B0's root where B0
// alone takes the rotation form, then the values derived from those.
template <class K>
inline void nw_reset(K& k, const nw_slot& s) {
  *s.size = 0.0;
  nw_write_empty_fields(k, s);
  nw_empty_root(k, s);
  s.members->clear();
  nw_set_inverse_trace(k, s);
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
// rows' mean in double-double (D doubles each), and whether it was built;
// `from_rows`: build it from the rows (where they are known) whatever the loss
// of the factor in double precision; `loss`: that loss (infinite where B0 + S
// was not positive definite as formed).
struct nw_root_out {
  double* root;
  double* mean_hi;
  double* mean_lo;
  bool from_rows = false;
  bool rooted = false;
  double loss = 0.0;
};

// The factor L of A^-1 and its hld of a component from its statistics (the
// moments m), the same way wherever a factor is built, so that a rebuild and
// the from-scratch recomputation agree. `rows`, when given, are the
// component's members (`rows()` gives them, or null: asked only where needed,
// as compacting a log costs a pass over it): where B0 + S is not positive
// definite as formed, or loses more than nw_loss_enter, the factor comes from
// the rotation form built from them instead, into `out` (which must then be
// given).
inline const std::vector<unsigned int>* nw_no_rows() { return nullptr; }
template <class K, class Rows = const std::vector<unsigned int>* (*)()>
inline nw_build nw_factor_from_moments(const K& k, const nw_moments& m, double* chol, double& hld_a,
                                       Rows rows = nw_no_rows, nw_root_out* out = nullptr) {
  const double n = m.n;
  if (out) out->rooted = false;
  const unsigned int D = k.D;
  const nw_build status =
      nw_try_factor(nw_scale_matrix(k, m), chol, hld_a) ? nw_build::ok : nw_build::not_positive_definite;
  const double loss = status == nw_build::ok ? nw_precision_loss(k.B0, m.scatter, chol, D)
                                             : std::numeric_limits<double>::infinity();
  const bool lossy = status == nw_build::ok && loss > nw_loss_enter;
  if (out) out->loss = loss;
  const std::vector<unsigned int>* members =
      (status == nw_build::not_positive_definite || lossy || (out && out->from_rows)) && n > 0.0 ? rows() : nullptr;
  if (out && members && static_cast<double>(members->size()) == n) {
    std::vector<double> r(2 * static_cast<std::size_t>(k.n_packed)), c(k.n_packed), hi(D), lo(D);
    double h = 0.0;
    if (nw_root_from_rows(k.held.B0_root.data(), k.y, *members, m.origin, r.data(), hi.data(), lo.data()) &&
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
// built afresh (a rank-one change moves the trace itself, nw_rank_one_update).
// N > 0 fixes D = N at compile time for a component not in the rotation form
// (see triangular.h); by default N is chosen from D and the component.
template <unsigned int N = nw_dispatch, class K>
inline void nw_finish(K& k, const nw_slot& s, const bool trace = true) {
  if constexpr (N == nw_dispatch) {
    if (*s.rotation_form)
      nw_finish<0>(k, s, trace);
    else
      nw_by_dimension(k.D, [&](auto n) { nw_finish<decltype(n)::value>(k, s, trace); });
  } else {
    *s.hld = nw_posterior_hld<N>(k, nw_moments_of(s), s.chol, N > 0 ? nullptr : *s.rotation_form ? s.root : nullptr,
                                 s.ybar_lo, *s.hld_a, s.pm_dir, *s.pm_shift, *s.pm_gain);
    if (trace) nw_set_inverse_trace<N>(k, s);
    nw_set_pred_const<N>(k, s);
  }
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
    status = *s.rotation_form ? nw_factor_from_root(s.root, w.data(), k.D, out, hld)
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
// member rows `rows` (the first row becomes the origin, so that a component
// whose first rows have left is held near the rows it has); false where it
// does not take them. The running mean took a rounding at every Welford step
// (`mean_err` bounds it), rows that left from far away leave theirs in it, and
// the rows' own mean is rounded too: against the rows, it may differ by those
// roundings and 1e-8 of the removed row's deviation d (when given) and of the
// spread. A log that disagrees more does not describe this component and is
// dropped: it may cost a rebuild its rows, never a difference of rounding.
template <class K>
inline bool nw_statistics_from_rows(const K& k, const nw_slot& s, const std::vector<unsigned int>& rows,
                                    const double* d) {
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
  std::fill_n(s.scatter_err, D, 0.0);
  return true;
}

// The factor L_k of A_k^-1 (with hld_a, the form it is held in and the bound on
// its error) from the centred statistics. Where it is built from the member rows
// (the rotation form; `from_rows`: wherever they are known), the statistics are
// first taken from the same rows (nw_statistics_from_rows; unless the caller
// just took them: `take_statistics` false): centring them on the running mean
// would add n (delta delta^T) for its error delta, which rows of a component
// fewer than its dimensions cannot hide behind their spread (B0 alone holds the
// other directions). The prior-mean terms are left to nw_finish.
template <class K>
inline void nw_set_factor(const K& k, const nw_slot& s, const bool& take_statistics = true,
                          const bool& from_rows = false) {
  const unsigned int D = k.D;
  bool statistics_taken = false;
  auto rows = [&]() -> const std::vector<unsigned int>* {
    const std::vector<unsigned int>* r = nw_ordered_members_of(k, s);
    if (!r || (take_statistics && !nw_statistics_from_rows(k, s, *r, nullptr))) return nullptr;
    statistics_taken = take_statistics;
    return r;
  };
  // the rows' mean in double-double goes to work_a and work_b (free here)
  nw_root_out out{s.root, k.work_a.data(), k.work_b.data(), from_rows};
  nw_build status = nw_factor_from_moments(k, nw_moments_of(s), s.chol, *s.hld_a, rows, &out);
  if (out.rooted) {
    std::copy_n(out.mean_hi, D, s.ybar);
    std::copy_n(out.mean_lo, D, s.ybar_lo);
  } else {
    std::fill_n(s.ybar_lo, D, 0.0);
  }
  if (statistics_taken || out.rooted) nw_set_size(k, s, *s.size);  // the means from the sample mean just taken
  if (status == nw_build::not_positive_definite) {
    nw_repair_scatter(s.scatter, D);
    nw_root_out again{nullptr, nullptr, nullptr};
    status = nw_factor_from_moments(k, nw_moments_of(s), s.chol, *s.hld_a, nw_no_rows, &again);
    out.loss = again.loss;
  }
  if (status != nw_build::ok) nw_build_error(status);
  *s.rotation_form = out.rooted ? 1 : 0;
  *s.error_growth = 0.0;
  *s.loss_bound = out.rooted ? 0.0 : out.loss;
  *s.error_bound =
      out.rooted ? 0.0 : nw_factor_error_of_loss(out.loss, D) + nw_scatter_rounding_error(s.scatter_err, s.chol, D);
  *s.root_moves = 0.0;
}

// The relative error, in any direction, of A_k^-1 as L_k holds it, measured
// against A_k = B0 + S_k formed from the statistics: with E = L^T A L - I,
// x^T A^-1 x = z^T (I + E)^-1 z for z = L^T x, so x^T L L^T x = |z|^2 is off by at
// most |E| / (1 - |E|) of x^T A^-1 x (|E| <= its Frobenius norm). Forming A errs
// by the loss and E by D + 2 times it (each as nw_factor_error_of_loss counts
// them), and the rounding the scatter carries (scatter_err) moves A by at most
// nw_scatter_rounding_error of itself. O(D^3), with no change to the component;
// the loss into `loss`.
template <class K>
inline double nw_measured_factor_error(const K& k, const nw_slot& s, double& loss) {
  const unsigned int D = k.D;
  const arma::Mat<double> A = nw_scale_matrix(k, nw_moments_of(s));
  // L unpacked (column c from its diagonal down), then W = A L and E, by plain
  // loops (no call into BLAS)
  std::vector<double> L(static_cast<std::size_t>(D) * D, 0.0), W(L.size(), 0.0);
  for (unsigned int c = 0, p = 0; c < D; ++c)
    for (unsigned int i = c; i < D; ++i, ++p) L[c * D + i] = s.chol[p];
  for (unsigned int c = 0; c < D; ++c)
    for (unsigned int m = c; m < D; ++m) {
      const double l = L[c * D + m];
      for (unsigned int i = 0; i < D; ++i) W[c * D + i] += A(i, m) * l;
    }
  double e2 = 0.0;
  for (unsigned int c = 0; c < D; ++c)
    for (unsigned int a = 0; a < D; ++a) {
      double x = a == c ? -1.0 : 0.0;
      for (unsigned int i = a; i < D; ++i) x += L[a * D + i] * W[c * D + i];
      e2 += x * x;
    }
  const double e = std::sqrt(e2);
  loss = nw_precision_loss(k.B0, s.scatter, s.chol, D);
  if (!(e < 0.5)) return std::numeric_limits<double>::infinity();
  return e / (1.0 - e) + (D + 3.0) * loss + nw_scatter_rounding_error(s.scatter_err, s.chol, D);
}

// error_bound lowered to the error measured (nw_measured_factor_error) where
// that is smaller, and loss_bound to the loss then measured: from there the
// updates' rounding is counted again from the loss as it stands. Whether it
// was lowered.
template <class K>
inline bool nw_lower_error_bound(const K& k, const nw_slot& s) {
  double loss = 0.0;
  const double measured = nw_measured_factor_error(k, s, loss);
  if (!(measured < *s.error_bound)) return false;
  *s.error_bound = measured;
  *s.loss_bound = loss;
  return true;
}

// An in-place score whose bound did not hold as nw_own_score_holds_quickly takes
// it: held by the bound itself; where that does not hold, against the factor's
// error measured (kept for the component's next scores where it is smaller);
// then against a factor rebuilt from the statistics (nw_set_factor:
// from the rows, in the rotation form, where the component's loss calls for
// it). Where even a factor just built cannot vouch for the score (its loss times
// (nu - 1) / (2 g) too large), the component is built from its rows in the
// rotation form, and the member is taken out to be scored: the removal then
// moves the root in double-double, and a component whose loss is small again
// leaves the rotation form with a factor built afresh without the member.
// (Handed j, not the slot: a slot passed out of line would be built in memory
// on the common path too.)
template <class K>
[[gnu::noinline, gnu::cold]] bool nw_own_score_checked(K& k, const unsigned int& j, double& score) {
  const nw_slot s = nw_slot_at(k, j);
  nw_own_score o;
  if (!nw_own_score_terms(k, s, j, o)) return false;
  score = o.score;
  if (nw_own_score_holds(o, *s.dof, *s.error_bound)) return true;
  if (nw_lower_error_bound(k, s) && nw_own_score_holds(o, *s.dof, *s.error_bound)) return true;
  nw_set_factor(k, s);
  nw_finish(k, s);
  if (!nw_own_score_terms(k, s, j, o)) return false;
  score = o.score;
  if (nw_own_score_holds(o, *s.dof, *s.error_bound)) return true;
  if (nw_lower_error_bound(k, s) && nw_own_score_holds(o, *s.dof, *s.error_bound)) return true;
  nw_set_factor(k, s, true, true);
  nw_finish(k, s);
  return false;
}

// log_pred of current_obs, a member of component j, against j without it, from
// the factor that still holds it. With e = y - m_k, s_e = e^T B_k^-1 e and
// a = kappa / (kappa - 1), leaving the member out takes a e e^T from B_k,
// m_k' = m_k - e / (kappa - 1), and by Sherman-Morrison the score is
//   C(n - 1) + hld_k + (D / 2) log((kappa - 1) / kappa) + ((nu - 1) / 2) log g,
// g = 1 - a s_e = det B_k' / det B_k, O(D^2) with no change to the component.
// An error of s_e reaches the score multiplied by ((nu - 1) / 2) a / g: the score
// is taken only where its error bound (nw_own_score_holds, with the component's
// error_bound) keeps it within nw_own_tolerance; first as
// nw_own_score_holds_quickly takes it, which on ordinary data holds, then
// (taking the score again, out of line) as nw_own_score_checked says. False
// where the member must be taken out to be scored.
// N as nw_quad_form takes it.
template <unsigned int N = nw_dispatch, class K>
[[gnu::always_inline]] inline bool nw_own_score_at(K& k, const nw_slot& s, const unsigned int& j, double& score) {
  nw_own_score o;
  if (!nw_own_score_terms<N>(k, s, j, o)) return false;
  if (nw_own_score_holds_quickly(o, *s.dof, *s.error_bound, nw_own_fixed_error(k.D))) {
    score = o.score;
    return true;
  }
  return nw_own_score_checked(k, j, score);
}

// The same out of line (handed j, as nw_own_score_checked is).
template <class K>
[[gnu::noinline]] bool nw_own_score_out_of_line(K& k, const unsigned int& j, double& score) {
  return nw_own_score_at(k, k.slot(j), j, score);
}

// The largest D whose in-place score is inlined where the move takes it: at
// D = 2 the score is shorter than the call and the slot it would build in
// memory; beyond it the body's length costs the move more than the call.
constexpr unsigned int nw_own_inline_dimension = 2;

template <class K>
[[gnu::always_inline]] inline bool nw_log_pred_without(K& k, const unsigned int& j, double& score) {
  if (k.D == nw_own_inline_dimension) return nw_own_score_at<nw_own_inline_dimension>(k, k.slot(j), j, score);
  return nw_own_score_out_of_line(k, j, score);
}

// Every derived value of a component (all but its size, origin, centred
// statistics, their rounding bounds and its member log) from those: the
// factor, the prior-mean terms, hld and the predictive constant; the prior
// values where it is empty.
template <class K>
inline void nw_set_derived_values(K& k, const nw_slot& s) {
  const double n = *s.size;
  if (n == 0.0) {
    nw_reset(k, s);
    return;
  }
  nw_set_size(k, s, n);
  nw_set_factor(k, s);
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
    const nw_build status = nw_factor_from_moments(k, m, chol.data(), hld_a, [&] { return &g.rows[j]; }, &out);
    if (status != nw_build::ok) nw_build_error(status);
    if (out.rooted) m.ybar = hi.data();
    hlds[j] = nw_posterior_hld(k, m, chol.data(), out.rooted ? root.data() : nullptr, lo.data(), hld_a, dir.data(),
                               shift, gain);
  }
}
