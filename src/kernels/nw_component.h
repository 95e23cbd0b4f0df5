#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/common.h"
#include "kernels/nw_factor.h"
#include "kernels/nw_statistics.h"
#include "utils/approx_log.h"

// One component of the Normal-Wishart kernel: its statistics, the factor of its
// scale matrix built from them, and its predictive score.
//
// A component keeps its size n_k, the sample mean ybar_k and the scatter S_k
// about it (packed lower triangle), kappa_k = lambda0 + n_k, nu_k = alpha0 + n_k,
// the posterior mean m_k (both means relative to the component's origin o_k,
// see nw_statistics.h), and the packed lower factor L_k with
// L_k L_k^T = B_k^-1, B_k = B0 + S_k + c_k (ybar_k - mu0)(ybar_k - mu0)^T,
// c_k = lambda0 n_k / kappa_k; also hld_k = sum log diag(L_k) and the part of
// the predictive score that depends only on the component.
//
// Moving one observation changes L_k by one rank-one update, O(D^2). The
// centred statistics are the reference: they never hold raw sums of outer
// products (which lose every digit for data far from zero), a factor is rebuilt
// from them when a rank-one change would lose precision or fails, and a
// component that loses its last member returns exactly to its prior values.
// Each component also logs which observations it holds: where a removal
// cancels most of its scatter (a row far from the others leaves), the
// statistics are recomputed from the members, and where B0 + S_k formed in
// double precision would lose its weak directions, the component is held by a
// factor built from B0 and the centred rows without forming the sum (the
// rotation form, nw_factor.h; moves in nw_moves.h).

// Raw storage of one component, so that the finite class (Armadillo columns)
// and the Pitman-Yor class (growable flat vectors) share every formula.
struct nw_slot {
  double* size;
  double* lambda;      // kappa_k
  double* dof;         // nu_k
  double* hld;         // sum log diag(L_k) = -0.5 log det B_k
  double* pred_const;  // lgamma((nu+1)/2) - lgamma((nu-D+1)/2) + hld + (D/2) log(kappa/(kappa+1))
  double* drift;       // log of the error growth bound of L_k since it was last built
                       // (infinite where no rank-one change may touch it)
  double* origin;      // o_k, D: the first member's row (mu0 while empty)
  double* mean;        // m_k - o_k, D
  double* ybar;        // sample mean - o_k, D
  double* scatter;     // centred scatter, packed
  double* chol;        // L_k, packed
  nw_members* members;
  double* root;        // ill-conditioned components: lower factor C of flip(B0 + S_k), packed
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
// mu0, lambda0, alpha0, log_alpha0_excess, B0, prior_chol, prior_hld,
// current_obs, dof_steps and the scratch vectors work_a, work_b, work_c.
// ---------------------------------------------------------------------------

// A rank-one change of L_k can multiply the relative error of the factor by up
// to det B_k' / det B_k (addition) or its inverse (removal): about one for an
// observation near the component, much more for a far one or an ill-conditioned
// B_k. The logarithms of these factors add up in `drift`; once they pass this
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

template <class K>
inline void nw_set_pred_const(K& k, const nw_slot& s) {
  *s.pred_const = k.dof_steps(*s.size) + *s.hld + 0.5 * static_cast<double>(k.D) * k.kappa_ratios(*s.size);
}

// |L_k^T (y - m_k)|^2 of current_obs against component s, the deviation taken
// relative to the component's origin (into work_a).
template <class K>
inline double nw_deviation_quad(const K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  const double* y = k.current_obs.memptr();
  double* e = k.work_a.data();
  for (unsigned int i = 0; i < D; ++i) e[i] = (y[i] - s.origin[i]) - s.mean[i];
  return nw_quad(s.chol, e, D);
}

template <class K>
inline double nw_log_pred(const K& k, const nw_slot& s) {
  const double q = *s.lambda / (*s.lambda + 1.0);
  return *s.pred_const - 0.5 * (*s.dof + 1.0) * std::log1p(q * nw_deviation_quad(k, s));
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
inline double nw_approx_log_pred(const K& k, const nw_slot& s, double& err) {
  const double q = *s.lambda / (*s.lambda + 1.0);
  const double t = 1.0 + q * nw_deviation_quad(k, s);
  const double A = 0.5 * (*s.dof + 1.0);
  const double P = A * approx_log(t);
  err = (1.001 * approx_log_rel_error + 0x1p-46) * P + 0x1p-46 * (std::fabs(*s.pred_const) + A + 8.0);
  return (*s.pred_const - P) + 0.0 * t;
}

// A member's score against its own component leaves the member in: below this
// share g = det B_k' / det B_k of B_k that the member would leave, its
// logarithm would carry eps / g of rounding, and the member is taken out to be
// scored instead (leverage above 0.999: rare outside components of a few
// members).
constexpr double nw_own_min_share = 1e-3;

// log_pred of current_obs, a member of component s, against s without it, from
// the factor that still holds it. With e = y - m_k, s_e = e^T B_k^-1 e and
// a = kappa / (kappa - 1), leaving the member out takes a e e^T from B_k,
// m_k' = m_k - e / (kappa - 1), and by Sherman-Morrison the score is
//   C(n - 1) + hld_k + (D / 2) log((kappa - 1) / kappa) + ((nu - 1) / 2) log g,
// g = 1 - a s_e = det B_k' / det B_k, O(D^2) with no change to the component.
// False where the member must be taken out to be scored: fewer than two
// members, g below nw_own_min_share, or a component in the rotation form.
template <class K>
inline bool nw_log_pred_without(K& k, const nw_slot& s, double& score) {
  const double n = *s.size;
  if (!(n >= 2.0) || *s.ill) return false;
  const double kappa = *s.lambda;
  const double g = 1.0 - kappa / (kappa - 1.0) * nw_deviation_quad(k, s);
  if (!(g >= nw_own_min_share)) return false;
  score = k.dof_steps(n - 1.0) + *s.hld + 0.5 * static_cast<double>(k.D) * k.kappa_ratios(n - 1.0) +
          0.5 * (*s.dof - 1.0) * std::log(g);
  return true;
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
  }
  for (unsigned int p = 0; p < k.n_packed; ++p) {
    s.scatter[p] = 0.0;
    s.chol[p] = k.prior_chol[p];
  }
  *s.hld = k.prior_hld;
  *s.drift = 0.0;
  *s.ill = 0;
  s.members->clear();
  nw_set_pred_const(k, s);
}

// c_k = lambda0 n / (lambda0 + n), the weight of the prior-mean term of a
// component of size n (0 when it is empty).
template <class K>
inline double nw_prior_mean_weight(const K& k, const double& n) {
  return n > 0.0 ? k.lambda0 * n / (k.lambda0 + n) : 0.0;
}

// Coordinate i of ybar_k - mu0, from the origin.
template <class K>
inline double nw_from_prior_mean(const K& k, const nw_moments& m, const unsigned int& i) {
  return (m.origin[i] - k.mu0[i]) + m.ybar[i];
}

// B_k = B0 + S_k + c_k (ybar_k - mu0)(ybar_k - mu0)^T of a component,
// or B0 + S_k alone without `prior_mean`.
template <class K>
inline arma::Mat<double> nw_scale_matrix(const K& k, const nw_moments& m, const bool& prior_mean = true) {
  const unsigned int D = k.D;
  const double c = nw_prior_mean_weight(k, m.n);
  std::vector<double> w(D);
  for (unsigned int i = 0; i < D; ++i) w[i] = nw_from_prior_mean(k, m, i);
  arma::Mat<double> B(D, D);
  unsigned int p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) {
      double v = k.B0(i, j) + m.scatter[p];
      if (prior_mean) v += c * w[i] * w[j];
      B(i, j) = v;
      B(j, i) = v;
    }
  return B;
}

// Where the prior-mean term c (ybar - mu0)(ybar - mu0)^T of B_k outweighs
// B0 + S, forming B_k rounds B0 + S away. With
// r = max_i c (ybar_i - mu0_i)^2 / (B0 + S)_ii the formed sum keeps about
// 16 - log10(r) digits of B0 + S, and from r near 1e16 on (data some 1e10
// from mu0 under the default lambda0) nothing of it is left and the
// factorisation fails. Up to r = 1e4, B_k is formed and factorised as it
// always was: that loses at most 4 digits, well inside the error growth of
// 1e6 that the rank-one moves accept before a rebuild (nw_drift_limit), and
// fits whose prior-mean term is of the order of B0 + S stay far below it and
// keep their arithmetic. Beyond it the factor is built from B0 + S and the
// rank-one term, which loses nothing however large the term. Such a factor
// starts with its drift at infinity, so that every move rebuilds it the same
// way (nw_refactor): B_k is then ill-conditioned by about r, and a rank-one
// change of its factor would lose about sqrt(r) ulps of the weak direction at
// every move, far more than the drift bound counts.
constexpr double nw_prior_mean_ratio_limit = 1e4;

// Whether the prior-mean term of a component passes that ratio.
template <class K>
inline bool nw_prior_mean_dominates(const K& k, const nw_moments& m) {
  if (!(m.n > 0.0)) return false;
  const unsigned int D = k.D;
  const double c = nw_prior_mean_weight(k, m.n);
  const double* b0 = k.B0.memptr();
  const double* scatter = m.scatter;
  for (unsigned int i = 0; i < D; ++i) {
    const double d = nw_from_prior_mean(k, m, i);
    // a ratio that is not a number counts as dominating
    if (!(c * d * d <= nw_prior_mean_ratio_limit * (*b0 + *scatter))) return true;
    b0 += D + 1;
    scatter += D - i;
  }
  return false;
}

// sqrt(c_k) (ybar - mu0), the vector of the prior-mean term of B_k.
template <class K>
inline std::vector<double> nw_prior_mean_vector(const K& k, const nw_moments& m) {
  const unsigned int D = k.D;
  std::vector<double> w(D);
  const double sc = std::sqrt(nw_prior_mean_weight(k, m.n));
  for (unsigned int j = 0; j < D; ++j) w[j] = sc * nw_from_prior_mean(k, m, j);
  return w;
}

// The factor and hld of B_k of a component from its statistics,
// by one of the constructions above (the same one wherever a factor is
// built, so a rebuild and the from-scratch recomputation agree). `dominated`,
// when given, receives which of the two formed ones. `rows`, when given, are
// the component's members (`rows()` gives them, or null: asked only where
// needed, as compacting a log costs a pass over it): where B0 + S is not
// positive definite as formed, or loses more than nw_loss_enter, the factor
// comes from the rotation form built from them instead; `root` then receives C
// and `rooted` true.
inline const std::vector<unsigned int>* nw_no_rows() { return nullptr; }
template <class K, class Rows = const std::vector<unsigned int>* (*)()>
inline nw_build nw_build_factor(const K& k, const nw_moments& m, double* chol, double& hld, bool* dominated = nullptr,
                                Rows rows = nw_no_rows, double* root = nullptr, bool* rooted = nullptr) {
  const double n = m.n;
  const bool dom = nw_prior_mean_dominates(k, m);
  if (dominated) *dominated = dom;
  if (rooted) *rooted = false;
  const unsigned int D = k.D;
  nw_build status;
  if (dom) {
    status = nw_try_factor_plus(nw_scale_matrix(k, m, false), nw_prior_mean_vector(k, m).data(), chol, hld);
  } else {
    status = nw_try_factor(nw_scale_matrix(k, m), chol, hld) ? nw_build::ok : nw_build::not_positive_definite;
  }
  const bool lossy = status == nw_build::ok && nw_precision_loss(k.B0, m.scatter, chol, D) > nw_loss_enter;
  const std::vector<unsigned int>* members =
      (status == nw_build::not_positive_definite || lossy) && n > 0.0 ? rows() : nullptr;
  if (members && static_cast<double>(members->size()) == n) {
    std::vector<double> r(k.n_packed), c(k.n_packed);
    double h = 0.0;
    if (nw_root_from_rows(k.B0, k.y, *members, m.origin, m.ybar, r.data()) &&
        nw_factor_from_root(r.data(), nw_prior_mean_vector(k, m).data(), D, c.data(), h) == nw_build::ok) {
      std::copy(c.begin(), c.end(), chol);
      hld = h;
      if (root) std::copy(r.begin(), r.end(), root);
      if (rooted) *rooted = true;
      return nw_build::ok;
    }
  }
  return status;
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
template <class K>
inline void nw_set_size(const K& k, const nw_slot& s, const double& n) {
  *s.size = n;
  *s.lambda = k.lambda0 + n;
  *s.dof = k.alpha0 + n;
  for (unsigned int i = 0; i < k.D; ++i)
    s.mean[i] = (k.lambda0 * (k.mu0[i] - s.origin[i]) + n * s.ybar[i]) / *s.lambda;
}

// Replaces the origin, sample mean and scatter of a component by those of its
// member rows (the first row becomes the origin, so that a component whose
// first rows have left is held near the rows it has). The running mean has
// taken a rounding of eps |y - ybar| at every step, and rows that have left
// from far away leave theirs in it: against the rows, exactly centred, it may
// differ by no more than 1e-8 of the removed row's deviation d (when given)
// and of the spread; a log that disagrees more does not describe this
// component and is dropped.
template <class K>
inline bool nw_restate(const K& k, const nw_slot& s, const std::vector<unsigned int>& rows, const double* d) {
  const unsigned int D = k.D;
  std::vector<double> origin(D), ybar(D), scatter(k.n_packed);
  nw_rows_statistics(k.y, rows, origin.data(), ybar.data(), scatter.data());
  const double n = static_cast<double>(rows.size());
  const double* S = scatter.data();
  for (unsigned int i = 0; i < D; ++i) {
    const double sd = *S > 0.0 ? std::sqrt(*S / n) : 0.0;
    S += D - i;
    const double tol = 1e-8 * (std::fabs(s.ybar[i]) + (d ? std::fabs(d[i]) : 0.0) + sd);
    if (!(std::fabs((origin[i] - s.origin[i]) + (ybar[i] - s.ybar[i])) <= tol)) {
      s.members->clear();
      s.members->known = false;
      return false;
    }
  }
  std::copy(origin.begin(), origin.end(), s.origin);
  std::copy(ybar.begin(), ybar.end(), s.ybar);
  std::copy(scatter.begin(), scatter.end(), s.scatter);
  return true;
}

// The factor of B_k from the centred statistics. Where it is built from the
// member rows (the rotation form), the statistics are first restated from the
// same rows (unless the caller just did: `restate` false): centring them on the
// running mean would add n (delta delta^T) for its error delta, which rows of a
// component fewer than its dimensions cannot hide behind their spread (B0 alone
// holds the other directions).
template <class K>
inline void nw_refactor(const K& k, const nw_slot& s, const bool& restate = true) {
  bool dominated = false, rooted = false, restated = false;
  auto rows = [&]() -> const std::vector<unsigned int>* {
    const std::vector<unsigned int>* r = nw_ordered_members_of(k, s);
    if (!r || (restate && !nw_restate(k, s, *r, nullptr))) return nullptr;
    restated = restate;
    return r;
  };
  nw_build status = nw_build_factor(k, nw_moments_of(s), s.chol, *s.hld, &dominated, rows, s.root, &rooted);
  if (restated) nw_set_size(k, s, *s.size);  // the means from the restated sample mean
  if (status == nw_build::not_positive_definite) {
    nw_repair_scatter(s.scatter, k.D);
    status = nw_build_factor(k, nw_moments_of(s), s.chol, *s.hld, &dominated);
  }
  if (status != nw_build::ok) nw_build_error(status);
  *s.ill = rooted ? 1 : 0;
  *s.drift = rooted ? 0.0 : dominated ? std::numeric_limits<double>::infinity() : 0.0;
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
  nw_set_pred_const(k, s);
}

// Size, kappa, degrees of freedom and hld of groups built from the data.
template <class K>
inline void nw_group_terms(const K& k, const nw_groups& g, std::vector<double>& lambdas,
                           std::vector<double>& dfs, std::vector<double>& hlds) {
  const std::size_t J = g.size.size();
  lambdas.resize(J);
  dfs.resize(J);
  hlds.resize(J);
  std::vector<double> chol(k.n_packed);
  for (std::size_t j = 0; j < J; ++j) {
    const double n = g.size[j];
    lambdas[j] = k.lambda0 + n;
    dfs[j] = k.alpha0 + n;
    if (n == 0.0) {
      hlds[j] = k.prior_hld;
      continue;
    }
    const nw_build status =
        nw_build_factor(k, nw_moments{n, g.origin.colptr(j), g.ybar.colptr(j), g.scatter.colptr(j)}, chol.data(),
                        hlds[j], nullptr, [&] { return &g.rows[j]; });
    if (status != nw_build::ok) nw_build_error(status);
  }
}
