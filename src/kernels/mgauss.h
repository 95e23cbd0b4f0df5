#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "kernels/mgauss_shared.h"
#include "utils/cholesky.h"

// Multivariate Gaussian components with unknown mean and unstructured precision
// under the Normal-Wishart baseline:
//   Prec_k ~ Wishart(alpha0, B0^-1) (mean alpha0 B0^-1),
//   mu_k | Prec_k ~ N(mu0, (lambda0 Prec_k)^-1).
// With hyperpar_baseline: mu0 ~ N(m0, V0 I), lambda0 ~ Gamma(L1, L2),
// alpha0 - D ~ Gamma(A1, A2) and B0^-1 ~ Wishart(nu0, Psi0^-1) (shape / rate,
// and Wishart scale matrices, throughout). A sampled alpha0 is held as its
// sampling-scale value log(alpha0 - D) (see nw_set_alpha0).
//
// A component keeps its size n_k, the sample mean ybar_k and the scatter S_k
// about it (packed lower triangle), kappa_k = lambda0 + n_k, nu_k = alpha0 + n_k,
// the posterior mean m_k, and the packed lower factor L_k with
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
// rotation form, below).
//
// Packed factors hold the lower triangle column by column (column j from its
// diagonal down), the layout of `packed_chol_index`.

// The observations a component holds, as the indices added and removed since
// the log was last compacted. `known` is false where the log no longer tells
// them (a slot that took another's statistics by copy_atom keeps them without
// their members); it becomes true again when the component empties.
struct nw_members {
  std::vector<unsigned int> in, out;
  bool known = true;
  void clear() {
    in.clear();
    out.clear();
    known = true;
  }
};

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
  double* mean;        // m_k, D
  double* ybar;        // sample mean, D
  double* scatter;     // centred scatter, packed
  double* chol;        // L_k, packed
  nw_members* members;
  double* root;        // ill-conditioned components: lower factor C of flip(B0 + S_k), packed
  unsigned char* ill;  // whether the component is held by `root` (see nw_build_factor)
};

// |L^T e|^2 for a packed lower factor.
inline double nw_quad(const double* L, const double* e, const unsigned int& D) {
  double s = 0.0;
  for (unsigned int a = 0; a < D; ++a) {
    double x = 0.0;
    for (unsigned int i = a; i < D; ++i) x += L[i - a] * e[i];
    s += x * x;
    L += D - a;
  }
  return s;
}

// out = L^T x.
inline void nw_Rx(const double* L, const double* x, double* out, const unsigned int& D) {
  for (unsigned int a = 0; a < D; ++a) {
    double s = 0.0;
    for (unsigned int i = a; i < D; ++i) s += L[i - a] * x[i];
    out[a] = s;
    L += D - a;
  }
}

// out = c L x.
inline void nw_Lx(const double* L, const double* x, const double& c, double* out, const unsigned int& D) {
  for (unsigned int i = 0; i < D; ++i) out[i] = 0.0;
  for (unsigned int j = 0; j < D; ++j) {
    const double xj = c * x[j];
    for (unsigned int i = j; i < D; ++i) out[i] += L[i - j] * xj;
    L += D - j;
  }
}

// Welford steps of a sample mean and the packed scatter about it. `add`: the
// size after adding y is n1; `remove`: the size after removing y is n1 >= 1.
// d is scratch of D entries.
inline void nw_welford_add(const double& n1, double* ybar, double* S, const double* y, double* d,
                           const unsigned int& D) {
  for (unsigned int i = 0; i < D; ++i) {
    d[i] = y[i] - ybar[i];
    ybar[i] += d[i] / n1;
  }
  const double w = (n1 - 1.0) / n1;
  for (unsigned int j = 0; j < D; ++j) {
    const double dj = w * d[j];
    for (unsigned int i = j; i < D; ++i) *S++ += dj * d[i];
  }
}
// `remove` returns |d|^2.
inline double nw_welford_remove(const double& n1, double* ybar, double* S, const double* y, double* d,
                                const unsigned int& D) {
  double dd = 0.0;
  for (unsigned int i = 0; i < D; ++i) {
    ybar[i] -= (y[i] - ybar[i]) / n1;
    d[i] = y[i] - ybar[i];
    dd += d[i] * d[i];
  }
  const double w = n1 / (n1 + 1.0);
  for (unsigned int j = 0; j < D; ++j) {
    const double dj = w * d[j];
    for (unsigned int i = j; i < D; ++i) *S++ -= dj * d[i];
  }
  return dd;
}

// A removal whose share w d d^T of the scatter exceeds this many times
// B0 + S' on the diagonal (S' the scatter left) leaves S' with an error of up
// to that many ulps of B0 + S', about 1e-9 of it (the error that a formed
// B0 + S may carry before a component turns to the rotation form, see
// nw_loss_enter): the statistics are recomputed from the members instead. A
// row some 2e3 sqrt(B0 + S') from the rest of its component passes it.
constexpr double nw_cancel_limit = 4.5e6;

// Compacts a member log against the per-observation counters `marks` (all 0
// on entry and on return): the removals cancel their additions. A removal
// without an addition makes the log unknown. Returns `known`.
bool nw_compact_members(nw_members& m, std::vector<unsigned int>& marks);

// Size-n sample mean and centred scatter of the given rows of y, accumulated in
// their order as the constructors accumulate a component.
void nw_rows_statistics(const arma::Mat<double>& y, const std::vector<unsigned int>& rows, double* ybar,
                        double* scatter);

// The packed lower factor L with L L^T = B^-1 of a symmetric positive definite
// B, written to `chol`; returns sum log diag(L). B = U U^T with U upper
// triangular (the Cholesky factor of B with rows and columns reversed), so
// L = U^-T: one factorisation and one triangular inverse, no inverse of B.
double nw_factor(const arma::Mat<double>& B, double* chol);

// The same without raising: false when B is not positive definite.
bool nw_try_factor(const arma::Mat<double>& B, double* chol, double& hld);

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

// Sizes, sample means, centred scatters and member rows of groups 0..J-1 of the
// rows of y, one pass in index order.
struct nw_groups {
  std::vector<double> size;
  arma::Mat<double> ybar, scatter;
  std::vector<std::vector<unsigned int>> rows;
};
void nw_group_statistics(const arma::Mat<double>& y, const std::vector<unsigned int>& group, const arma::uword& J,
                         nw_groups& out);

// Log hyperprior of the baseline on the sampling scales (log lambda0,
// log(alpha0 - D), given as `log_alpha0_excess`; the Wishart density of B0^-1).
double nw_baseline_prior(const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
                         const double& log_alpha0_excess, const double& prior_hld, const arma::Mat<double>& B0,
                         const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2,
                         const double& A1, const double& A2, const double& nu0, const arma::Mat<double>& Psi0);

// One update of B0 given the sum P of S auxiliary component precisions, which
// are Wishart(alpha0, B0^-1), under B0^-1 ~ Wishart(nu0, Psi0^-1). Returns
// the new B0 (Metropolis-Hastings steps; see mgauss.cpp).
arma::Mat<double> nw_update_B0(const arma::Mat<double>& B0, const arma::Mat<double>& P, const double& S,
                               const double& alpha0, const double& nu0, const arma::Mat<double>& Psi0);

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

template <class K>
inline void nw_set_pred_const(K& k, const nw_slot& s) {
  *s.pred_const =
      k.dof_steps(*s.size) + *s.hld + 0.5 * static_cast<double>(k.D) * std::log(*s.lambda / (*s.lambda + 1.0));
}

// Sets alpha0 and its state log(alpha0 - D) = log_excess together, with the
// degrees of freedom and predictive constants of slots 0..S-1. The slice move
// of a sampled alpha0 works on log_excess and passes alpha0 = D + exp(log_excess):
// once alpha0 - D falls below the spacing of doubles near D, alpha0 rounds to D
// and log(alpha0 - D) taken from it would be -Inf, while the state keeps the
// value (about 2.5 % of the default Gamma(0.1, 0.1) prior of alpha0 - D lies
// below 1e-15). A value set from outside passes log(alpha0 - D) itself.
template <class K>
inline void nw_set_alpha0(K& k, const double& alpha0, const double& log_excess, const unsigned int& S) {
  const unsigned int D = k.D;
  k.alpha0 = alpha0;
  k.log_alpha0_excess = log_excess;
  k.dof_steps.reset(0.5 * (alpha0 - D + 1.0), 0.5 * D, k.n_obs);
  for (unsigned int s = 0; s < S; ++s) {
    const nw_slot sl = k.slot(s);
    *sl.dof = alpha0 + *sl.size;
    nw_set_pred_const(k, sl);
  }
}

template <class K>
inline double nw_log_pred(const K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  const double* y = k.current_obs.memptr();
  double* e = k.work_a.data();
  for (unsigned int i = 0; i < D; ++i) e[i] = y[i] - s.mean[i];
  const double q = *s.lambda / (*s.lambda + 1.0);
  return *s.pred_const - 0.5 * (*s.dof + 1.0) * std::log1p(q * nw_quad(s.chol, e, D));
}

// The prior values of an empty component.
template <class K>
inline void nw_reset(K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  *s.size = 0.0;
  *s.lambda = k.lambda0;
  *s.dof = k.alpha0;
  for (unsigned int i = 0; i < D; ++i) {
    s.mean[i] = k.mu0[i];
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

// B_k = B0 + S_k + c_k (ybar_k - mu0)(ybar_k - mu0)^T of a component of size n,
// or B0 + S_k alone without `prior_mean`.
template <class K>
inline arma::Mat<double> nw_scale_matrix(const K& k, const double& n, const double* ybar, const double* scatter,
                                         const bool& prior_mean = true) {
  const unsigned int D = k.D;
  const double c = nw_prior_mean_weight(k, n);
  arma::Mat<double> B(D, D);
  unsigned int p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) {
      double v = k.B0(i, j) + scatter[p];
      if (prior_mean) v += c * (ybar[i] - k.mu0[i]) * (ybar[j] - k.mu0[j]);
      B(i, j) = v;
      B(j, i) = v;
    }
  return B;
}

// Makes a packed scatter positive semi-definite again: rounding accumulated
// over a long history of moves can leave eigenvalues a little below zero,
// which a small B0 does not cover. They are set to zero, the nearest scatter.
void nw_repair_scatter(double* scatter, const unsigned int& D);

// Outcome of building a component's factor from its statistics.
enum class nw_build { ok, not_positive_definite, out_of_range };

// The factor (as nw_try_factor writes it) of A + w w^T, A = B0 + S symmetric
// positive definite, without forming the sum: the reverse Cholesky factor of
// A gains w by a rank-one update (stable for any size of w), then is inverted.
// out_of_range: w, the update or the result is not finite.
nw_build nw_try_factor_plus(const arma::Mat<double>& A, const double* w, double* chol, double& hld);

// Ill-conditioned components. Where the scatter of a component is far larger
// than B0 in some directions and not in others (rows of two groups far apart,
// or a scatter 1e16 times B0), B0 + S formed in double precision keeps only
// eps |S| of the weak directions, and so does any factor built from it or
// changed by rank-one updates of L_k. Such a component is held instead by the
// lower factor C of flip(B0 + S) (B0 + S = U U^T, U = flip(C) upper), built
// from B0 and the centred member rows by plane rotations and then moved by a
// rotation per added row and a hyperbolic rotation per removed one: errors
// of eps times the rows, not of eps times their squares. L_k then follows from
// C and the prior-mean term at every move, O(D^3).

// The relative error, in its weakest direction, of B0 + S formed in double
// precision. Forming it errs by about eps sqrt(A_ii A_jj) in entry (i, j),
// A = B0 + S, so that the error relative to v^T B_k v is at most
// eps D sum_i A_ii (B_k^-1)_ii, computed from the factor L of B_k^-1. The
// bound does not change with the units of the coordinates: it grows only
// where B_k is ill-conditioned after scaling them to a unit diagonal.
double nw_precision_loss(const arma::Mat<double>& B0, const double* scatter, const double* chol,
                         const unsigned int& D);

// A component enters the rotation form when that loss exceeds the first bound
// and leaves it when it falls below the second (ordinary data, whatever their
// units, stay near D^2 eps; rows of two groups 1e3 standard deviations apart
// reach 1e-10, 1e4 apart 1e-8).
constexpr double nw_loss_enter = 1e-9;
constexpr double nw_loss_exit = 1e-11;

// A factor in the rotation form is rebuilt from the rows after this many
// moves, and at least as many as the component has members (amortised O(D^2)
// a move): hyperbolic rotations add up rounding a little faster than the
// rotations of a fresh build.
constexpr double nw_root_moves = 64;

// C from B0 and the rows y_i - ybar; false when B0 is not positive definite or
// a pivot leaves double range.
bool nw_root_from_rows(const arma::Mat<double>& B0, const arma::Mat<double>& y, const std::vector<unsigned int>& rows,
                       const double* ybar, double* root);

// C gains (add) or loses v v^T; false when a removal would leave it not
// positive definite. v is overwritten.
bool nw_root_update(double* root, double* v, const unsigned int& D, const bool& add);

// The factor L (and hld) of B^-1, B = U U^T + w w^T, from C (w may be null).
nw_build nw_factor_from_root(const double* root, const double* w, const unsigned int& D, double* chol, double& hld);

// Raises the error that belongs to a failed build.
[[noreturn]] void nw_build_error(const nw_build& status);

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

// Whether the prior-mean term of a component of size n passes that ratio.
template <class K>
inline bool nw_prior_mean_dominates(const K& k, const double& n, const double* ybar, const double* scatter) {
  if (!(n > 0.0)) return false;
  const unsigned int D = k.D;
  const double c = nw_prior_mean_weight(k, n);
  const double* mu0 = k.mu0.memptr();
  const double* b0 = k.B0.memptr();
  for (unsigned int i = 0; i < D; ++i) {
    const double d = ybar[i] - mu0[i];
    // a ratio that is not a number counts as dominating
    if (!(c * d * d <= nw_prior_mean_ratio_limit * (*b0 + *scatter))) return true;
    b0 += D + 1;
    scatter += D - i;
  }
  return false;
}

// sqrt(c_k) (ybar - mu0), the vector of the prior-mean term of B_k.
template <class K>
inline std::vector<double> nw_prior_mean_vector(const K& k, const double& n, const double* ybar) {
  const unsigned int D = k.D;
  std::vector<double> w(D);
  const double sc = std::sqrt(nw_prior_mean_weight(k, n));
  for (unsigned int j = 0; j < D; ++j) w[j] = sc * (ybar[j] - k.mu0[j]);
  return w;
}

// The factor and hld of B_k of a component of size n from its statistics,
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
inline nw_build nw_build_factor(const K& k, const double& n, const double* ybar, const double* scatter, double* chol,
                                double& hld, bool* dominated = nullptr, Rows rows = nw_no_rows,
                                double* root = nullptr, bool* rooted = nullptr) {
  const bool dom = nw_prior_mean_dominates(k, n, ybar, scatter);
  if (dominated) *dominated = dom;
  if (rooted) *rooted = false;
  const unsigned int D = k.D;
  nw_build status;
  if (dom) {
    status = nw_try_factor_plus(nw_scale_matrix(k, n, ybar, scatter, false), nw_prior_mean_vector(k, n, ybar).data(),
                                chol, hld);
  } else {
    status = nw_try_factor(nw_scale_matrix(k, n, ybar, scatter), chol, hld) ? nw_build::ok
                                                                            : nw_build::not_positive_definite;
  }
  const bool lossy = status == nw_build::ok && nw_precision_loss(k.B0, scatter, chol, D) > nw_loss_enter;
  const std::vector<unsigned int>* members =
      (status == nw_build::not_positive_definite || lossy) && n > 0.0 ? rows() : nullptr;
  if (members && static_cast<double>(members->size()) == n) {
    std::vector<double> r(k.n_packed), c(k.n_packed);
    double h = 0.0;
    if (nw_root_from_rows(k.B0, k.y, *members, ybar, r.data()) &&
        nw_factor_from_root(r.data(), nw_prior_mean_vector(k, n, ybar).data(), D, c.data(), h) == nw_build::ok) {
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

// The factor of B_k from the centred statistics.
template <class K>
inline void nw_refactor(const K& k, const nw_slot& s) {
  bool dominated = false, rooted = false;
  nw_build status = nw_build_factor(
      k, *s.size, s.ybar, s.scatter, s.chol, *s.hld, &dominated, [&] { return nw_members_of(k, s); }, s.root,
      &rooted);
  if (status == nw_build::not_positive_definite) {
    nw_repair_scatter(s.scatter, k.D);
    status = nw_build_factor(k, *s.size, s.ybar, s.scatter, s.chol, *s.hld, &dominated);
  }
  if (status != nw_build::ok) nw_build_error(status);
  *s.ill = rooted ? 1 : 0;
  *s.drift = rooted ? 0.0 : dominated ? std::numeric_limits<double>::infinity() : 0.0;
}

// A move of a component in the rotation form: C gains or loses v v^T
// (v = sqrt(w) d of the Welford step, overwritten), then L_k follows from C.
// A removal that C cannot take, or a component whose formed B0 + S would
// again be accurate, is rebuilt from its statistics.
template <class K>
inline void nw_root_move(const K& k, const nw_slot& s, double* v, const bool& add) {
  const unsigned int D = k.D;
  // in the rotation form `drift` counts the moves since C was built from the rows
  *s.drift += 1.0;
  if (!(*s.drift > std::max(nw_root_moves, *s.size)) && nw_root_update(s.root, v, D, add) &&
      nw_factor_from_root(s.root, nw_prior_mean_vector(k, *s.size, s.ybar).data(), D, s.chol, *s.hld) ==
          nw_build::ok &&
      !(nw_precision_loss(k.B0, s.scatter, s.chol, D) < nw_loss_exit))
    return;
  nw_refactor(k, s);
}

// Size n and the posterior kappa, degrees of freedom and mean that follow from it
// and the sample mean.
template <class K>
inline void nw_set_size(const K& k, const nw_slot& s, const double& n) {
  *s.size = n;
  *s.lambda = k.lambda0 + n;
  *s.dof = k.alpha0 + n;
  for (unsigned int i = 0; i < k.D; ++i) s.mean[i] = (k.lambda0 * k.mu0[i] + n * s.ybar[i]) / *s.lambda;
}

// u = L^T (sq (y - m_k)) into work_b (e, the scaled deviation, in work_a); returns u^T u.
template <class K>
inline double nw_whiten(K& k, const nw_slot& s, const double& sq) {
  const unsigned int D = k.D;
  const double* y = k.current_obs.memptr();
  double* e = k.work_a.data();
  double* u = k.work_b.data();
  for (unsigned int i = 0; i < D; ++i) e[i] = sq * (y[i] - s.mean[i]);
  nw_Rx(s.chol, e, u, D);
  double uu = 0.0;
  for (unsigned int i = 0; i < D; ++i) uu += u[i] * u[i];
  return uu;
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

// Replaces the sample mean and scatter by those of the members, where the log
// tells them. The recomputed mean must agree with the running one, which is
// off by no more than a few ulps of the removed row's deviation d: a log that
// disagrees does not describe this component and is dropped.
template <class K>
inline bool nw_recompute(const K& k, const nw_slot& s, const double* d) {
  const std::vector<unsigned int>* rows = nw_members_of(k, s);
  if (!rows) return false;
  const unsigned int D = k.D;
  std::vector<double> ybar(D), scatter(k.n_packed);
  nw_rows_statistics(k.y, *rows, ybar.data(), scatter.data());
  for (unsigned int i = 0; i < D; ++i) {
    const double tol = 1e-8 * (std::fabs(s.ybar[i]) + std::fabs(d[i]));
    if (!(std::fabs(ybar[i] - s.ybar[i]) <= tol)) {
      s.members->clear();
      s.members->known = false;
      return false;
    }
  }
  std::copy(ybar.begin(), ybar.end(), s.ybar);
  std::copy(scatter.begin(), scatter.end(), s.scatter);
  return true;
}

// The rare ends of a removal: one that cancelled most of the scatter
// (`cancels`: statistics recomputed from the members, factor rebuilt) and one
// from a component in the rotation form. d = y - ybar' as the Welford step
// left it. False when neither applies.
template <class K>
inline bool nw_remove_exactly(K& k, const nw_slot& s, double* d, const double& n1, const bool& cancels) {
  const unsigned int D = k.D;
  if (cancels && nw_recompute(k, s, d)) {
    nw_set_size(k, s, n1);  // the means from the recomputed sample mean
    nw_refactor(k, s);
    nw_set_pred_const(k, s);
    return true;
  }
  if (!*s.ill) return false;
  const double sq = std::sqrt(n1 / (n1 + 1.0));
  for (unsigned int i = 0; i < D; ++i) d[i] *= sq;
  nw_root_move(k, s, d, false);
  nw_set_pred_const(k, s);
  return true;
}

// Adds current_obs to a component in the rotation form.
template <class K>
inline void nw_add_in_root(K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  double* e = k.work_a.data();
  const double n = *s.size, n1 = n + 1.0;
  nw_welford_add(n1, s.ybar, s.scatter, k.current_obs.memptr(), e, D);
  nw_log_add(k.current_index, s);
  nw_set_size(k, s, n1);
  const double sq = std::sqrt(n / n1);
  for (unsigned int i = 0; i < D; ++i) e[i] *= sq;
  nw_root_move(k, s, e, true);
  nw_set_pred_const(k, s);
}

// Adds current_obs: B_k gains q (y - m_k)(y - m_k)^T, q = kappa / (kappa + 1),
// so W_k = B_k^-1 loses (L u)(L u)^T / (1 + u^T u) with u = sqrt(q) L^T (y - m_k),
// and det B_k grows by 1 + u^T u.
template <class K>
inline void nw_add(K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  const double* y = k.current_obs.memptr();
  double* e = k.work_a.data();
  double* u = k.work_b.data();
  double* z = k.work_c.data();
  const double n = *s.size;
  if (*s.ill) {
    nw_add_in_root(k, s);
    return;
  }
  const double uu = nw_whiten(k, s, std::sqrt(*s.lambda / (*s.lambda + 1.0)));
  const double growth = std::log1p(uu);
  *s.drift += growth;
  bool rebuild = !(*s.drift <= nw_drift_limit);
  if (!rebuild) {
    nw_Lx(s.chol, u, 1.0 / std::sqrt(1.0 + uu), z, D);
    rebuild = chol_update_raw(s.chol, z, D, false) != chol_status::ok;
  }
  const double n1 = n + 1.0;
  nw_welford_add(n1, s.ybar, s.scatter, y, e, D);
  nw_log_add(k.current_index, s);
  nw_set_size(k, s, n1);
  if (rebuild) {
    nw_refactor(k, s);
  } else {
    *s.hld -= 0.5 * growth;
  }
  nw_set_pred_const(k, s);
}

// Removes current_obs: with the new mean m' and q = kappa' / kappa, B_k loses
// q (y - m')(y - m')^T, W_k gains (L u)(L u)^T / g with u = sqrt(q) L^T (y - m')
// and g = 1 - u^T u = det B_k' / det B_k.
template <class K>
inline void nw_remove(K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  const double* y = k.current_obs.memptr();
  double* e = k.work_a.data();
  double* u = k.work_b.data();
  double* z = k.work_c.data();
  const double n = *s.size;
  if (!(n >= 1.0)) Rcpp::stop("update_par: an observation cannot leave a component that has none.");
  const double n1 = n - 1.0;
  if (n1 == 0.0) {
    nw_reset(k, s);
    return;
  }
  const double kappa = *s.lambda;
  const double dd = nw_welford_remove(n1, s.ybar, s.scatter, y, e, D);
  nw_log_remove(k, k.current_index, s);
  nw_set_size(k, s, n1);
  const bool cancels = nw_removal_cancels(k, s, e, dd, n1);
  if ((cancels || *s.ill) && nw_remove_exactly(k, s, e, n1, cancels)) return;
  const double uu = nw_whiten(k, s, std::sqrt(*s.lambda / kappa));
  const double g = 1.0 - uu;
  const double growth = g > 0.0 ? -std::log(g) : std::numeric_limits<double>::infinity();
  *s.drift += growth;
  bool rebuild = !(*s.drift <= nw_drift_limit);
  if (!rebuild) {
    nw_Lx(s.chol, u, 1.0 / std::sqrt(g), z, D);
    rebuild = chol_update_raw(s.chol, z, D, true) != chol_status::ok;
  }
  if (rebuild) {
    nw_refactor(k, s);
  } else {
    *s.hld += 0.5 * growth;
  }
  nw_set_pred_const(k, s);
}

// ---------------------------------------------------------------------------
// MGauss: finite mixture of K components
// ---------------------------------------------------------------------------

class MGauss {
 public:
  const arma::Mat<double>& y;
  bool hyperpar_alpha, hyperpar_baseline;
  double a0, b0;
  arma::Col<double> m0;
  double V0, L1, L2, A1, A2, nu0;
  arma::Mat<double> Psi0;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  arma::Col<double> alpha;
  arma::Col<double> mu0;
  double lambda0, alpha0;
  double log_alpha0_excess;  // log(alpha0 - D), the state of a sampled alpha0
  arma::Mat<double> B0;
  arma::Col<double> prior_chol;
  arma::Mat<unsigned int> chol_index;
  unsigned int n_obs;
  arma::Col<double> atom_sizes;
  double log_post;
  arma::Mat<double> atom_means;    // D x K
  arma::Col<double> atom_lambdas;  // kappa_k
  arma::Col<double> atom_dfs;      // nu_k
  arma::Mat<double> atom_chols;    // packed factors, one column each
  arma::Col<double> current_obs;
  // centred statistics and cached values
  arma::Mat<double> atom_ybar;     // D x K sample means
  arma::Mat<double> atom_scatter;  // packed scatters, one column each
  arma::Col<double> atom_hld;
  arma::Col<double> atom_pred_const;
  arma::Col<double> atom_drift;
  unsigned int n_packed;
  double prior_hld;
  lgamma_steps dof_steps;
  mutable std::vector<double> work_a, work_b, work_c;
  std::vector<nw_members> atom_members;
  arma::Mat<double> atom_root;              // packed C of components in the rotation form, one column each
  std::vector<unsigned char> atom_ill;
  unsigned int current_index;                       // the observation loaded by set
  mutable std::vector<unsigned int> member_marks;  // zeros between compactions, one per observation
  double B0_min_diag;                               // the smallest diagonal entry of B0

  MGauss(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& y, const unsigned int& K,
         const arma::Col<double>& alpha, const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
         const arma::Mat<double>& B0, const arma::Col<unsigned int>& allocation, const bool& gibbs,
         const bool& hyperpar_alpha, const bool& hyperpar_baseline, const double& a0, const double& b0,
         const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2, const double& A1,
         const double& A2, const double& nu0, const arma::Mat<double>& Psi0, const double& scale,
         const double& slice_max_iter);

  nw_slot slot(const unsigned int& k) {
    checked_column(k, n_atoms);
    return nw_slot{&atom_sizes[k],      &atom_lambdas[k],     &atom_dfs[k],          &atom_hld[k],
                   &atom_pred_const[k], &atom_drift[k],       atom_means.colptr(k),  atom_ybar.colptr(k),
                   atom_scatter.colptr(k), atom_chols.colptr(k), &atom_members[k], atom_root.colptr(k),
                   &atom_ill[k]};
  }
  nw_slot slot(const unsigned int& k) const { return const_cast<MGauss*>(this)->slot(k); }

  void set(const unsigned int& i) {
    load_row(y, i, current_obs.memptr());
    current_index = i;
  }
  void update_par(const unsigned int& k, double s) {
    if (s == 1.0)
      nw_add(*this, slot(k));
    else
      nw_remove(*this, slot(k));
  }
  double log_pred(const unsigned int& k) const { return nw_log_pred(*this, slot(k)); }
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  template <class V>
  double log_post_from(const V& sizes, const V& lambdas, const V& dfs, const V& hlds) const;
};

// ---------------------------------------------------------------------------
// inf_MGauss: Pitman-Yor mixture; per-slot values in growable flat vectors
// ---------------------------------------------------------------------------

class inf_MGauss {
 public:
  const arma::Mat<double>& y;
  bool hyperpar_alpha, hyperpar_delta, hyperpar_baseline;
  double a0, b0, lwr_bound, upr_bound;
  arma::Col<double> m0;
  double V0, L1, L2, A1, A2, nu0;
  arma::Mat<double> Psi0;
  double scale;
  unsigned int slice_max_iter;
  unsigned int n_atoms;
  unsigned int D;
  double alpha, delta;
  arma::Col<double> mu0;
  double lambda0, alpha0;
  double log_alpha0_excess;  // log(alpha0 - D), the state of a sampled alpha0
  arma::Mat<double> B0;
  arma::Col<double> prior_chol;
  arma::Mat<unsigned int> chol_index;
  double prior_pred_exponent, prior_pred_half_df, prior_pred_ratio, prior_pred_const;
  unsigned int n_obs;
  std::vector<double> atom_sizes;
  double log_post;
  std::vector<double> atom_means;    // D per slot
  std::vector<double> atom_lambdas;  // kappa_k
  std::vector<double> atom_dfs;      // nu_k
  std::vector<double> atom_chols;    // n_packed per slot
  arma::Col<double> current_obs;
  std::vector<double> atom_ybar;     // D per slot
  std::vector<double> atom_scatter;  // n_packed per slot
  std::vector<double> atom_hld, atom_pred_const, atom_drift;
  unsigned int n_packed;
  double prior_hld;
  lgamma_steps dof_steps;
  mutable std::vector<double> work_a, work_b, work_c;
  std::vector<nw_members> atom_members;
  std::vector<double> atom_root;  // n_packed per slot: C of components in the rotation form
  std::vector<unsigned char> atom_ill;
  unsigned int current_index;                       // the observation loaded by set
  mutable std::vector<unsigned int> member_marks;  // zeros between compactions, one per observation
  double B0_min_diag;                               // the smallest diagonal entry of B0

  inf_MGauss(std::vector<std::vector<unsigned int>>& cluster_members,
             std::unordered_map<unsigned int, unsigned int>& label2atom,
             std::unordered_map<unsigned int, unsigned int>& atom2label, std::vector<unsigned int>& free_labels,
             const arma::Mat<double>& y, const double& alpha, const double& delta, const arma::Col<double>& mu0,
             const double& lambda0, const double& alpha0, const arma::Mat<double>& B0,
             arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha,
             const bool& hyperpar_delta, const bool& hyperpar_baseline, const double& a0, const double& b0,
             const double& lwr_bound, const double& upr_bound, const arma::Col<double>& m0, const double& V0,
             const double& L1, const double& L2, const double& A1, const double& A2, const double& nu0,
             const arma::Mat<double>& Psi0, const double& scale, const double& slice_max_iter);

  nw_slot slot(const unsigned int& k) {
    const std::size_t d = static_cast<std::size_t>(k) * D, p = static_cast<std::size_t>(k) * n_packed;
    return nw_slot{&atom_sizes[k],  &atom_lambdas[k], &atom_dfs[k],      &atom_hld[k],
                   &atom_pred_const[k], &atom_drift[k], &atom_means[d], &atom_ybar[d],
                   &atom_scatter[p], &atom_chols[p], &atom_members[k], &atom_root[p], &atom_ill[k]};
  }
  nw_slot slot(const unsigned int& k) const { return const_cast<inf_MGauss*>(this)->slot(k); }

  void set(const unsigned int& i) {
    load_row(y, i, current_obs.memptr());
    current_index = i;
  }
  void update_par(const unsigned int& k, double s) {
    if (s == 1.0)
      nw_add(*this, slot(k));
    else
      nw_remove(*this, slot(k));
  }
  double log_pred(const unsigned int& k) const { return nw_log_pred(*this, slot(k)); }
  double log_pred_prior() const {
    const double* yy = current_obs.memptr();
    double* e = work_a.data();
    for (unsigned int i = 0; i < D; ++i) e[i] = yy[i] - mu0[i];
    return prior_pred_const - prior_pred_exponent * std::log1p(prior_pred_ratio * nw_quad(prior_chol.memptr(), e, D));
  }
  void add_new_atom();
  void copy_atom(const unsigned int& to, const unsigned int& from);
  void delete_last_atom();
  void merge_atoms(const unsigned int& k1, const unsigned int& k2);
  double log_marginal(const unsigned int& k) const;
  double hyperpar_lfc(const double& z, unsigned int which) const;
  void update_atoms(double x, unsigned int which);
  void update_hyperpars();
  void save_parameters(Rcpp::List& out) const;
  void check(const arma::Col<unsigned int>& allocation) const;

  double log_post_from(const std::vector<double>& sizes, const std::vector<double>& lambdas,
                       const std::vector<double>& dfs, const std::vector<double>& hlds) const;

  // The prior predictive constants after a change of the baseline.
  void refresh_prior_pred();
};

static_assert(check_kernel_contract<MGauss>(), "");
static_assert(check_inf_kernel_contract<inf_MGauss>(), "");
