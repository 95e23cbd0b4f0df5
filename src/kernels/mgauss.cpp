#include <RcppArmadillo.h>

#include "kernels/mgauss.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kernels/common.h"
#include "kernels/slice_sampler.h"
#include "utils/utils.h"

// ------------------------------------------------------------ shared pieces

namespace {

// The packed factor U^-T of B^-1 from the reversed factor C of B (see
// reverse_chol), with its hld; false when hld is not finite.
bool nw_inverse_factor(const arma::Mat<double>& C, double* chol, double& hld) {
  arma::Mat<double> L;
  if (!inverse_factor_of_reverse(C, L)) return false;
  const arma::uword D = C.n_rows;
  hld = 0.0;
  for (arma::uword j = 0; j < D; ++j) hld += std::log(L(j, j));
  const arma::Col<double> p = packed_lower(L);
  std::copy(p.begin(), p.end(), chol);
  return std::isfinite(hld);
}

}  // namespace

bool nw_try_factor(const arma::Mat<double>& B, double* chol, double& hld) {
  arma::Mat<double> C;
  return reverse_chol(B, C) && nw_inverse_factor(C, chol, hld);
}

double nw_factor(const arma::Mat<double>& B, double* chol) {
  double hld = 0.0;
  if (!nw_try_factor(B, chol, hld))
    Rcpp::stop("MGaussian: the baseline scale matrix 'B0' is not positive definite in double precision.");
  return hld;
}

namespace {

// C C^T + x x^T for the lower factor C of a reversed matrix (x given reversed,
// and used as scratch): the columns of C take x in by plane rotations, each
// with cosine t / r and sine u / r. Unlike chol_update_raw, whose scaling by
// r / t loses the digits of C once x is many times larger than C, they stay
// exact whatever the size of x. False when a pivot is not finite and positive.
bool nw_rotate_in(arma::Mat<double>& C, std::vector<double>& x) {
  const arma::uword D = C.n_rows;
  for (arma::uword k = 0; k < D; ++k) {
    const double t = C(k, k), u = x[k];
    const double r = std::hypot(t, u);
    if (!(r > 0.0) || !std::isfinite(r)) return false;
    const double cs = t / r, sn = u / r;
    C(k, k) = r;
    for (arma::uword i = k + 1; i < D; ++i) {
      const double l = C(i, k);
      C(i, k) = cs * l + sn * x[i];
      x[i] = cs * x[i] - sn * l;
    }
  }
  return true;
}

}  // namespace

nw_build nw_try_factor_plus(const arma::Mat<double>& A, const double* w, double* chol, double& hld) {
  const arma::uword D = A.n_rows;
  for (arma::uword i = 0; i < D; ++i)
    if (!std::isfinite(w[i])) return nw_build::out_of_range;
  arma::Mat<double> C;
  if (!reverse_chol(A, C)) return nw_build::not_positive_definite;
  // flip(A + w w^T) = C C^T + x x^T with x = w reversed
  std::vector<double> x(D);
  for (arma::uword j = 0; j < D; ++j) x[j] = w[D - 1 - j];
  if (!nw_rotate_in(C, x)) return nw_build::out_of_range;
  return nw_inverse_factor(C, chol, hld) ? nw_build::ok : nw_build::out_of_range;
}

namespace {

// Hyperbolic rotations taking x x^T out of C C^T (x given reversed, scratch);
// false when the result would not be positive definite.
bool nw_rotate_out(arma::Mat<double>& C, std::vector<double>& x) {
  const arma::uword D = C.n_rows;
  for (arma::uword k = 0; k < D; ++k) {
    const double t = C(k, k), u = x[k];
    const double r2 = (t - u) * (t + u);
    if (!(r2 > 0.0) || !std::isfinite(r2)) return false;
    const double r = std::sqrt(r2);
    const double cs = r / t, sn = u / t;
    C(k, k) = r;
    for (arma::uword i = k + 1; i < D; ++i) {
      const double l = (C(i, k) - sn * x[i]) / cs;
      C(i, k) = l;
      x[i] = cs * x[i] - sn * l;
    }
  }
  return true;
}

// The packed factor in `root` as a matrix, and a matrix packed into it.
arma::Mat<double> unpack_root(const double* root, const unsigned int& D) {
  return unvec(arma::Col<double>(root, static_cast<arma::uword>(D) * (D + 1) / 2), D);
}

void pack_root(const arma::Mat<double>& C, double* root) {
  const arma::Col<double> p = packed_lower(C);
  std::copy(p.begin(), p.end(), root);
}

}  // namespace

double nw_precision_loss(const arma::Mat<double>& B0, const double* scatter, const double* chol,
                         const unsigned int& D) {
  // sum_i A_ii (B^-1)_ii, A = B0 + S; (B^-1)_ii is the squared norm of row i of L
  double sum = 0.0;
  for (unsigned int i = 0; i < D; ++i) {
    const double a = B0(i, i) + *scatter;
    scatter += D - i;
    double row = 0.0;
    const double* l = chol + i;  // L(i, 0): column j starts at j D - j (j - 1) / 2
    for (unsigned int j = 0; j <= i; ++j) {
      row += *l * *l;
      l += D - j - 1;
    }
    sum += a * row;
  }
  return std::numeric_limits<double>::epsilon() * D * sum;
}

bool nw_root_from_rows(const arma::Mat<double>& B0, const arma::Mat<double>& y, const std::vector<unsigned int>& rows,
                       const double* ybar, double* root) {
  const arma::uword D = B0.n_rows;
  arma::Mat<double> C;
  if (!reverse_chol(B0, C)) return false;
  std::vector<double> x(D);
  for (const unsigned int& r : rows) {
    if (r >= y.n_rows) return false;
    for (arma::uword j = 0; j < D; ++j) x[j] = y(r, D - 1 - j) - ybar[D - 1 - j];
    if (!nw_rotate_in(C, x)) return false;
  }
  pack_root(C, root);
  return true;
}

bool nw_root_update(double* root, double* v, const unsigned int& D, const bool& add) {
  arma::Mat<double> C = unpack_root(root, D);
  std::vector<double> x(D);
  for (unsigned int j = 0; j < D; ++j) x[j] = v[D - 1 - j];
  if (!(add ? nw_rotate_in(C, x) : nw_rotate_out(C, x))) return false;
  pack_root(C, root);
  return true;
}

nw_build nw_factor_from_root(const double* root, const double* w, const unsigned int& D, double* chol, double& hld) {
  arma::Mat<double> C = unpack_root(root, D);
  if (w) {
    std::vector<double> x(D);
    for (unsigned int j = 0; j < D; ++j) {
      if (!std::isfinite(w[j])) return nw_build::out_of_range;
      x[j] = w[D - 1 - j];
    }
    if (!nw_rotate_in(C, x)) return nw_build::out_of_range;
  }
  return nw_inverse_factor(C, chol, hld) ? nw_build::ok : nw_build::out_of_range;
}

bool nw_compact_members(nw_members& m, std::vector<unsigned int>& marks) {
  bool matched = true;
  for (const unsigned int& x : m.out) {
    if (x < marks.size())
      ++marks[x];
    else
      matched = false;
  }
  std::size_t keep = 0;
  for (const unsigned int& x : m.in) {
    if (x < marks.size() && marks[x] > 0) {
      --marks[x];
      continue;
    }
    m.in[keep++] = x;
  }
  m.in.resize(keep);
  for (const unsigned int& x : m.out) {
    if (x < marks.size() && marks[x] != 0) {
      matched = false;
      marks[x] = 0;
    }
  }
  m.out.clear();
  if (!matched) {
    m.in.clear();
    m.known = false;
  }
  return m.known;
}

void nw_rows_statistics(const arma::Mat<double>& y, const std::vector<unsigned int>& rows, double* ybar,
                        double* scatter) {
  const unsigned int D = y.n_cols;
  std::fill_n(ybar, D, 0.0);
  std::fill_n(scatter, static_cast<std::size_t>(D) * (D + 1) / 2, 0.0);
  std::vector<double> row(D), d(D);
  double n = 0.0;
  for (const unsigned int& r : rows) {
    for (unsigned int j = 0; j < D; ++j) row[j] = y(r, j);
    n += 1.0;
    nw_welford_add(n, ybar, scatter, row.data(), d.data(), D);
  }
}

void nw_build_error(const nw_build& status) {
  if (status == nw_build::out_of_range)
    Rcpp::stop("MGaussian: the prior mean 'mu0' lies so far from the data that a component's scale matrix "
               "(B0 plus its scatter plus the prior-mean term) cannot be held in double precision. Centre the "
               "data or set 'mu0' near them.");
  Rcpp::stop("MGaussian: a component's scale matrix (B0 plus the scatter of its observations) is not positive "
             "definite in double precision: the data spread far more than 'B0' allows for. Rescale the data, or "
             "give 'B0' on the scale of the data's covariance.");
}

void nw_repair_scatter(double* scatter, const unsigned int& D) {
  arma::Mat<double> S(D, D);
  unsigned int p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) S(i, j) = S(j, i) = scatter[p];
  arma::Col<double> val;
  arma::Mat<double> vec;
  if (!S.is_finite() || !arma::eig_sym(val, vec, S)) return;
  val.transform([](double v) { return v > 0.0 ? v : 0.0; });
  S = vec * arma::diagmat(val) * vec.t();
  p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) scatter[p] = S(i, j);
}

void nw_group_statistics(const arma::Mat<double>& y, const std::vector<unsigned int>& group, const arma::uword& J,
                         nw_groups& out) {
  const unsigned int D = y.n_cols;
  out.size.assign(J, 0.0);
  out.ybar.zeros(D, J);
  out.scatter.zeros(static_cast<arma::uword>(D) * (D + 1) / 2, J);
  out.rows.assign(J, std::vector<unsigned int>());
  std::vector<double> row(D), d(D);
  for (std::size_t i = 0; i < group.size(); ++i) {
    const unsigned int g = group[i];
    if (g >= J) Rcpp::stop("Mat::operator(): index out of bounds");
    if (i >= y.n_rows) Rcpp::stop("Mat::row(): index out of bounds");
    for (unsigned int j = 0; j < D; ++j) row[j] = y(i, j);
    out.size[g] += 1.0;
    out.rows[g].push_back(static_cast<unsigned int>(i));
    nw_welford_add(out.size[g], out.ybar.colptr(g), out.scatter.colptr(g), row.data(), d.data(), D);
  }
}

double nw_baseline_prior(const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
                         const double& log_alpha0_excess, const double& prior_hld, const arma::Mat<double>& B0,
                         const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2,
                         const double& A1, const double& A2, const double& nu0, const arma::Mat<double>& Psi0) {
  const double D = static_cast<double>(mu0.n_elem);
  // log density of W = B0^-1 under Wishart(nu0, Psi0^-1); hld(L0) = 0.5 log det W
  arma::Mat<double> W;
  if (!arma::inv_sympd(W, B0))
    Rcpp::stop("MGaussian: the baseline scale matrix 'B0' is not positive definite in double precision.");
  const double wishart = (nu0 - D - 1.0) * prior_hld - 0.5 * arma::accu(Psi0 % W);
  return mean_hyperprior(mu0, m0, V0) + L1 * std::log(lambda0) - L2 * lambda0 + A1 * log_alpha0_excess -
         A2 * alpha0 + wishart;
}

namespace {

struct spd_info {
  bool ok = false;
  double logdet = 0.0;
  arma::Mat<double> inv;
  arma::Mat<double> chol;  // lower Cholesky factor
};

spd_info spd(const arma::Mat<double>& B) {
  spd_info out;
  arma::Mat<double>& C = out.chol;
  if (!B.is_finite() || !arma::chol(C, B, "lower")) return out;
  arma::Mat<double> Ci;
  if (!arma::inv(Ci, arma::trimatl(C))) return out;
  out.inv = Ci.t() * Ci;
  out.logdet = 2.0 * arma::accu(arma::log(C.diag()));
  out.ok = std::isfinite(out.logdet);
  return out;
}

// The law f(Z) ~ |Z|^(c / 2) exp(-tr(A Z) / 2 - tr(G Z^-1) / 2) of a symmetric
// positive definite Z (a matrix generalised inverse Gaussian law), and
// Metropolis-Hastings steps that leave it invariant. Z^-1 follows the same
// family with c' = -c - 2 (D + 1), A' = G, G' = A.
struct gig_law {
  double c;
  const arma::Mat<double>& A;
  const arma::Mat<double>& G;
  bool of_inverse;  // the law of B0^-1 rather than of B0
  double log_density(const arma::Mat<double>& Z, const spd_info& I) const {
    return 0.5 * c * I.logdet - 0.5 * arma::accu(A % Z) - 0.5 * arma::accu(G % I.inv);
  }
};

// Whether the kernel can factorise B as B0 (nw_factor).
bool nw_factorises(const arma::Mat<double>& B) {
  std::vector<double> chol(B.n_rows * (B.n_rows + 1) / 2);
  double hld = 0.0;
  return nw_try_factor(B, chol.data(), hld);
}

// Draws a symmetric Wishart(nu, L L^T) proposal and its factorisation. The
// chain moves B0 and its inverse in turn, and the kernel factorises B0 in its
// own way (nw_factor): it keeps to the matrices for which all of these work in
// double precision. A proposal outside them counts as not positive definite,
// and is rejected; that restricts the law to a set that holds all but its far
// edges, and leaves it invariant there.
arma::Mat<double> wishart_proposal(const double& nu, const arma::Col<double>& L, const unsigned int& D,
                                   spd_info& info, const bool& of_inverse) {
  arma::Mat<double> Z = rWish(nu, L, D);
  Z = 0.5 * (Z + Z.t());
  info = spd(Z);
  if (info.ok) {
    const arma::Mat<double> other = 0.5 * (info.inv + info.inv.t());
    if (!spd(other).ok || !nw_factorises(of_inverse ? other : Z)) info.ok = false;
  }
  return Z;
}

// One independence step from the Wishart law with the mode Z* of f and the
// same curvature along the scaling direction t Z*. With X = Z^-1 the mode solves
// X G X + c X = A; with G = R^T R and Y = R X R^T this is Y^2 + c Y = R A R^T,
// solved on the eigenvalues of R A R^T. Matching the second derivative of
// log f(t Z*) at t = 1 gives the degrees of freedom nu = c + D + 1 + 2 tr(G X*) / D.
void gig_independence_step(const gig_law& law, arma::Mat<double>& Z, spd_info& cur) {
  const double D = static_cast<double>(Z.n_rows);
  const double c = law.c;
  // The proposal depends on the law alone, not on Z: where it cannot be built
  // (a law so ill-conditioned that a factorisation fails, as when every
  // component's precision is nearly singular along the same direction), the
  // step is left out, which keeps the law invariant as well.
  //
  // Products such as R A R^T and the mode below are symmetric only up to
  // rounding; the factorisations read one triangle (eig_sym the upper, chol and
  // inv_sympd the lower), so that triangle is mirrored before they see them.
  arma::Mat<double> R;
  if (!arma::chol(R, law.G)) return;
  arma::Col<double> lam;
  arma::Mat<double> U;
  if (!arma::eig_sym(lam, U, arma::Mat<double>(arma::symmatu(R * law.A * R.t())))) return;
  arma::Col<double> yinv(lam.n_elem);
  for (arma::uword i = 0; i < lam.n_elem; ++i)
    yinv[i] = 2.0 / (-c + std::sqrt(c * c + 4.0 * std::max(lam[i], 0.0)));
  const arma::Mat<double> mode = arma::symmatl(R.t() * U * arma::diagmat(yinv) * U.t() * R);
  arma::Mat<double> mode_inv, Sigma_inv, L;
  if (!mode.is_finite() || !arma::inv_sympd(mode_inv, mode)) return;
  const double nu = std::max(D + 2.0, c + D + 1.0 + 2.0 * arma::accu(law.G % mode_inv) / D);
  const arma::Mat<double> Sigma = mode / (nu - D - 1.0);
  if (!arma::inv_sympd(Sigma_inv, Sigma) || !arma::chol(L, Sigma, "lower")) return;
  // log of target over proposal density
  auto log_weight = [&](const arma::Mat<double>& Z_, const spd_info& I) {
    return law.log_density(Z_, I) - 0.5 * (nu - D - 1.0) * I.logdet + 0.5 * arma::accu(Sigma_inv % Z_);
  };
  spd_info prop;
  const arma::Mat<double> Zp = wishart_proposal(nu, packed_lower(L), Z.n_rows, prop, law.of_inverse);
  const double log_ratio =
      prop.ok ? log_weight(Zp, prop) - log_weight(Z, cur) : -std::numeric_limits<double>::infinity();
  // a proposal whose ratio is not a number is never accepted
  if (std::log(Rf_runif(0.0, 1.0)) < log_ratio) {
    Z = Zp;
    cur = prop;
  }
}

// One random-walk step Z' ~ Wishart(m, Z / m), whose mean is Z: the moves scale
// with Z whatever the scale of the data.
void gig_walk_step(const gig_law& law, arma::Mat<double>& Z, spd_info& cur, const double& m) {
  const double D = static_cast<double>(Z.n_rows);
  spd_info prop;
  const arma::Mat<double> Zp =
      wishart_proposal(m, arma::Col<double>(packed_lower(cur.chol) / std::sqrt(m)), Z.n_rows, prop, law.of_inverse);
  double log_ratio = -std::numeric_limits<double>::infinity();
  if (prop.ok)
    log_ratio = law.log_density(Zp, prop) - law.log_density(Z, cur) +
                0.5 * (2.0 * m - D - 1.0) * (cur.logdet - prop.logdet) -
                0.5 * m * (arma::accu(prop.inv % Z) - arma::accu(cur.inv % Zp));
  if (std::log(Rf_runif(0.0, 1.0)) < log_ratio) {
    Z = Zp;
    cur = prop;
  }
}

// Random-walk steps of B0 per update, after the two independence steps.
constexpr int b0_walk_steps = 2;

}  // namespace

// Given S component precisions Prec_k ~ Wishart(alpha0, B0^-1) with sum P, and
// B0^-1 ~ Wishart(nu0, Psi0^-1), the full conditional of B0 is
//   |B0|^(c / 2) exp(-tr(P B0) / 2 - tr(Psi0 B0^-1) / 2), c = S alpha0 - nu0 - D - 1,
// a matrix generalised inverse Gaussian law with no standard sampler. Each
// update makes Metropolis-Hastings steps that leave it invariant, in this order:
// an independence step for B0 from a Wishart law fitted to the conditional, the
// same for B0^-1 (whichever side the prior or the data dominate, one of the two
// fits well), then random-walk steps with step size about 2.4 / sqrt(D(D+1)/2)
// conditional standard deviations.
arma::Mat<double> nw_update_B0(const arma::Mat<double>& B0, const arma::Mat<double>& P, const double& S,
                               const double& alpha0, const double& nu0, const arma::Mat<double>& Psi0) {
  const double D = static_cast<double>(B0.n_rows);
  const gig_law law{S * alpha0 - nu0 - D - 1.0, P, Psi0, false};
  const gig_law inverse_law{-law.c - 2.0 * (D + 1.0), Psi0, P, true};
  arma::Mat<double> B = B0;
  spd_info cur = spd(B);
  if (!cur.ok) Rcpp::stop("MGaussian: 'B0' is not positive definite.");
  gig_independence_step(law, B, cur);
  arma::Mat<double> W = 0.5 * (cur.inv + cur.inv.t());
  spd_info cur_w = spd(W);
  if (cur_w.ok) {
    gig_independence_step(inverse_law, W, cur_w);
    const arma::Mat<double> B2 = 0.5 * (cur_w.inv + cur_w.inv.t());
    spd_info cur2 = spd(B2);
    if (cur2.ok && nw_factorises(B2)) {
      B = B2;
      cur = std::move(cur2);
    }
  }
  const double m = std::max(D + 1.0, 0.5 * D * (D + 1.0) * (S * alpha0 + nu0) / 5.66);
  for (int step = 0; step < b0_walk_steps; ++step) gig_walk_step(law, B, cur, m);
  return B;
}

namespace {

// Baseline values a constructor must refuse before building anything: a
// wrong size or a value outside the support would end as an Armadillo size
// error or as a log posterior that is not a number.
void nw_check_start(const unsigned int& D, const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
                    const arma::Mat<double>& B0, const bool& hyperpar_baseline, const arma::Col<double>& m0,
                    const double& nu0, const arma::Mat<double>& Psi0) {
  using kernel_detail::num;
  if (D == 0) Rcpp::stop("MGaussian: the data need at least one column.");
  check_mgauss_lengths(mu0, m0, D, hyperpar_baseline);
  if (B0.n_rows != D || B0.n_cols != D) Rcpp::stop("MGaussian: 'B0' must be a D x D matrix.");
  check_positive_start("lambda0", lambda0);
  const double Dd = static_cast<double>(D);
  if (!(alpha0 > Dd - 1.0) || !std::isfinite(alpha0))
    Rcpp::stop("MGaussian: 'alpha0' must exceed D - 1 = " + num(Dd - 1.0) + ": got " + num(alpha0) + ".");
  if (hyperpar_baseline) {
    if (!(alpha0 > Dd))
      Rcpp::stop("MGaussian: 'alpha0' must exceed D = " + num(Dd) + " when it is sampled: got " + num(alpha0) + ".");
    if (Psi0.n_rows != D || Psi0.n_cols != D) Rcpp::stop("MGaussian: 'Psi0' must be a D x D matrix.");
    if (!(nu0 > Dd - 1.0))
      Rcpp::stop("MGaussian: 'nu0' must exceed D - 1 = " + num(Dd - 1.0) + ": got " + num(nu0) + ".");
  }
}

// Prec_s ~ Wishart(nu_s, L_s L_s^T) and mu_s ~ N(m_s, (kappa_s Prec_s)^-1) for
// slots 0..S-1 in order: the component parameters given the allocation. A
// precision can have directions far weaker than others: a prior mean far from
// the data, or a sampled B0 on the data's scale in some directions and near
// its prior in others, leave some 1e12 to 1e16 and more between them. The
// formed matrix cannot keep such a direction, and factorising it again fails
// or loses it. So mu_s is drawn with the Wishart draw's own factor: Prec_s =
// M M^T with M lower triangular and a positive diagonal, so M^T is the
// Cholesky factor of Prec_s. M is kept in `factor[s]` for quadratic forms in
// Prec_s.
template <class K>
void nw_draw_components(const K& k, const unsigned int& S, arma::Cube<double>& Prec, arma::Mat<double>& mu,
                        std::vector<arma::Mat<double>>& factor) {
  const unsigned int D = k.D;
  Prec.set_size(D, D, S);
  mu.set_size(D, S);
  factor.assign(S, arma::Mat<double>());
  interrupt_poll poll;
  for (unsigned int s = 0; s < S; ++s) {
    const nw_slot sl = k.slot(s);
    const arma::Col<double> L(sl.chol, k.n_packed);
    const arma::Col<double> m(sl.mean, D);
    factor[s] = rWish_factor(*sl.dof, L, D);
    const arma::Mat<double>& M = factor[s];
    Prec.slice(s) = M * M.t();
    mu.col(s) = rmvnorm_upper(m, arma::Mat<double>(std::sqrt(*sl.lambda) * M.t()));
    poll.tick(D * D);
  }
}

// The upper factor R (R^T R = Q, positive diagonal) of the precision
// Q = I / V0 + lambda0 sum_s M_s M_s^T of the conditional of mu0, from the
// stacked factors by a QR decomposition, for where Q formed in double precision
// is not positive definite (precisions whose strong directions, some 1e16 times
// the weak ones, round I / V0 away).
arma::Mat<double> nw_mu0_precision_factor(const double& V0, const double& lambda0,
                                          const std::vector<arma::Mat<double>>& factor) {
  const arma::uword D = factor.empty() ? 0 : factor[0].n_rows;
  arma::Mat<double> X(D * (factor.size() + 1), D, arma::fill::zeros);
  X.submat(0, 0, D - 1, D - 1).diag().fill(1.0 / std::sqrt(V0));
  for (std::size_t s = 0; s < factor.size(); ++s)
    X.rows(D * (s + 1), D * (s + 2) - 1) = std::sqrt(lambda0) * factor[s].t();
  arma::Mat<double> Qx, R;
  if (!X.is_finite() || !arma::qr_econ(Qx, R, X))
    Rcpp::stop("MGaussian: the update of 'mu0' met component precisions that are not finite.");
  for (arma::uword i = 0; i < D; ++i) {
    if (R(i, i) < 0.0) R.row(i) *= -1.0;
    if (!(R(i, i) > 0.0))
      Rcpp::stop("MGaussian: the update of 'mu0' met a conditional precision that is singular in double "
                 "precision.");
  }
  return arma::trimatu(R);
}

// update_atoms over slots 0..S-1: which < D a coordinate of mu0, D lambda0,
// D + 1 alpha0; the means, kappas and degrees of freedom follow (the factors
// are left to the caller, which rebuilds them once all values are set).
template <class K>
void nw_update_atoms(K& k, const double& x, const unsigned int& which, const unsigned int& S) {
  const unsigned int D = k.D;
  if (which < D) {
    k.mu0[which] = x;
    for (unsigned int s = 0; s < S; ++s) {
      const nw_slot sl = k.slot(s);
      sl.mean[which] = *sl.size > 0.0 ? (k.lambda0 * x + *sl.size * sl.ybar[which]) / *sl.lambda : x;
    }
  } else if (which == D) {
    k.lambda0 = x;
    for (unsigned int s = 0; s < S; ++s) {
      const nw_slot sl = k.slot(s);
      *sl.lambda = x + *sl.size;
      if (*sl.size > 0.0)
        for (unsigned int i = 0; i < D; ++i) sl.mean[i] = (x * k.mu0[i] + *sl.size * sl.ybar[i]) / *sl.lambda;
      nw_set_pred_const(k, sl);
    }
  } else if (which == D + 1) {
    nw_set_alpha0(k, x, std::log(x - D), S);
  }
}

// Target of the slice move on alpha0 = D + e^z: the alpha0-dependent part of
// the components' log marginal likelihoods plus the Gamma(A1, A2) prior of
// alpha0 - D on the log scale.
template <class K, class V>
double nw_alpha0_lfc(const K& k, const double& z, const V& sizes, const V& hlds, const unsigned int& S) {
  const double a = static_cast<double>(k.D) + std::exp(z);
  if (!std::isfinite(a)) return -std::numeric_limits<double>::infinity();
  double out = k.A1 * z - k.A2 * a - static_cast<double>(S) * nw_dof_terms(a, k.prior_hld, k.D);
  for (unsigned int s = 0; s < S; ++s) out += nw_dof_terms(sizes[s] + a, hlds[s], k.D);
  return out;
}

// The baseline block of update_hyperpars over slots 0..S-1: auxiliary
// component parameters, then mu0 and lambda0 from their conjugate
// conditionals, B0 by nw_update_B0, every factor rebuilt, and a slice move on
// alpha0 (hyperpar_lfc index `which_alpha0`).
template <class K>
void nw_update_baseline(K& k, const unsigned int& S, const unsigned int& which_alpha0) {
  const unsigned int D = k.D;
  arma::Cube<double> Prec;
  arma::Mat<double> mu;
  std::vector<arma::Mat<double>> factor;
  nw_draw_components(k, S, Prec, mu, factor);
  arma::Mat<double> P(D, D, arma::fill::zeros);
  arma::Col<double> Pmu(D, arma::fill::zeros);
  for (unsigned int s = 0; s < S; ++s) {
    P += Prec.slice(s);
    Pmu += Prec.slice(s) * mu.col(s);
  }
  const arma::Mat<double> Q = arma::eye<arma::Mat<double>>(D, D) / k.V0 + k.lambda0 * P;
  arma::Mat<double> R;
  if (!arma::chol(R, Q)) R = nw_mu0_precision_factor(k.V0, k.lambda0, factor);
  const arma::Col<double> new_mu0 = rmvnorm2_upper(k.m0 / k.V0 + k.lambda0 * Pmu, R);
  for (unsigned int j = 0; j < D; ++j) k.update_atoms(new_mu0[j], j);

  double rate = k.L2;
  for (unsigned int s = 0; s < S; ++s) {
    const arma::Col<double> u = factor[s].t() * (mu.col(s) - k.mu0);
    rate += 0.5 * arma::dot(u, u);
  }
  k.update_atoms(positive_gamma_draw(k.L1 + 0.5 * D * S, 1.0 / rate), D);

  k.B0 = nw_update_B0(k.B0, P, S, k.alpha0, k.nu0, k.Psi0);
  k.B0_min_diag = k.B0.diag().min();
  k.prior_hld = nw_factor(k.B0, k.prior_chol.memptr());
  interrupt_poll poll;
  for (unsigned int s = 0; s < S; ++s) {
    nw_refresh(k, k.slot(s));
    poll.tick(D * D);
  }

  // on the state z = log(alpha0 - D) itself (the sampler's plain scale)
  const double z = slice_sampler(k, k.log_alpha0_excess, which_alpha0, false, false, 0.0, 1.0);
  nw_set_alpha0(k, D + std::exp(z), z, S);
}

template <class K>
void nw_save_parameters(const K& k, Rcpp::List& draw, Rcpp::List& out, const unsigned int& S) {
  arma::Cube<double> Prec;
  arma::Mat<double> mu;
  std::vector<arma::Mat<double>> factor;
  nw_draw_components(k, S, Prec, mu, factor);
  draw.push_back(Rcpp::wrap(mu), "mu");
  draw.push_back(Rcpp::wrap(Prec), "Prec");
  finish_mgauss_draw(k, draw, out, {{"lambda0", k.lambda0}, {"alpha0", k.alpha0}}, {{"B0", Rcpp::wrap(k.B0)}});
}

// Size, kappa, degrees of freedom and hld of groups built from the data.
template <class K>
void nw_group_terms(const K& k, const nw_groups& g, std::vector<double>& lambdas, std::vector<double>& dfs,
                    std::vector<double>& hlds) {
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
        nw_build_factor(k, n, g.ybar.colptr(j), g.scatter.colptr(j), chol.data(), hlds[j], nullptr,
                        [&] { return &g.rows[j]; });
    if (status != nw_build::ok) nw_build_error(status);
  }
}

}  // namespace

// -------------------------------------------------------------------- MGauss

MGauss::MGauss(std::vector<std::vector<unsigned int>>& cluster_members, const arma::Mat<double>& y_,
               const unsigned int& K, const arma::Col<double>& alpha_, const arma::Col<double>& mu0_,
               const double& lambda0_, const double& alpha0_, const arma::Mat<double>& B0_,
               const arma::Col<unsigned int>& allocation, const bool& gibbs, const bool& hyperpar_alpha_,
               const bool& hyperpar_baseline_, const double& a0_, const double& b0_, const arma::Col<double>& m0_,
               const double& V0_, const double& L1_, const double& L2_, const double& A1_, const double& A2_,
               const double& nu0_, const arma::Mat<double>& Psi0_, const double& scale_,
               const double& slice_max_iter_)
    : y(y_),
      hyperpar_alpha(hyperpar_alpha_),
      hyperpar_baseline(hyperpar_baseline_),
      a0(a0_),
      b0(b0_),
      m0(m0_),
      V0(V0_),
      L1(L1_),
      L2(L2_),
      A1(A1_),
      A2(A2_),
      nu0(nu0_),
      Psi0(Psi0_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(K),
      D(y_.n_cols),
      alpha(alpha_),
      mu0(mu0_),
      lambda0(lambda0_),
      alpha0(alpha0_),
      log_alpha0_excess(std::log(alpha0_ - static_cast<double>(y_.n_cols))),
      B0(B0_),
      n_obs(y_.n_rows),
      atom_sizes(K, arma::fill::zeros),
      log_post(0.0),
      current_obs(y_.n_cols, arma::fill::zeros),
      n_packed(y_.n_cols * (y_.n_cols + 1) / 2),
      prior_hld(0.0),
      current_index(0),
      B0_min_diag(B0_.is_square() && !B0_.is_empty() ? B0_.diag().min() : 0.0) {
  check_finite_start(alpha);
  nw_check_start(D, mu0, lambda0, alpha0, B0, hyperpar_baseline, m0, nu0, Psi0);
  chol_index = packed_chol_index(D);
  prior_chol.set_size(n_packed);
  prior_hld = nw_factor(B0, prior_chol.memptr());
  dof_steps.reset(0.5 * (alpha0 - D + 1.0), 0.5 * D, n_obs);
  for (auto* w : {&work_a, &work_b, &work_c}) w->assign(D, 0.0);
  atom_means.set_size(D, K);
  atom_lambdas.set_size(K);
  atom_dfs.set_size(K);
  atom_chols.set_size(n_packed, K);
  atom_ybar.zeros(D, K);
  atom_scatter.zeros(n_packed, K);
  atom_hld.set_size(K);
  atom_pred_const.set_size(K);
  atom_drift.zeros(K);
  atom_members.resize(K);
  atom_root.zeros(n_packed, K);
  atom_ill.assign(K, 0);
  member_marks.assign(n_obs, 0u);
  for (arma::uword i = 0; i < allocation.n_elem; ++i) {
    const unsigned int k = allocation(i);
    if (k >= K) Rcpp::stop("Mat::operator(): index out of bounds");
    set(static_cast<unsigned int>(i));
    atom_sizes(k) += 1.0;
    nw_welford_add(atom_sizes(k), atom_ybar.colptr(k), atom_scatter.colptr(k), current_obs.memptr(),
                   work_a.data(), D);
    atom_members[k].in.push_back(static_cast<unsigned int>(i));
    if (!gibbs) cluster_members.at(k).push_back(static_cast<unsigned int>(i));
  }
  current_obs.zeros();
  current_index = 0;
  for (unsigned int k = 0; k < K; ++k) nw_refresh(*this, slot(k));
  log_post = log_post_from(atom_sizes, atom_lambdas, atom_dfs, atom_hld);
}

template <class V>
double MGauss::log_post_from(const V& sizes, const V& lambdas, const V& dfs, const V& hlds) const {
  const double K = n_atoms;
  double lp = 0.0;
  for (unsigned int k = 0; k < n_atoms; ++k)
    lp += std::lgamma(alpha(k) + sizes[k]) + nw_component_term(dfs[k], hlds[k], lambdas[k], D);
  if (hyperpar_alpha) lp += finite_alpha_terms(alpha(0), K, n_obs, a0, b0);
  if (hyperpar_baseline)
    lp += -K * nw_component_term(alpha0, prior_hld, lambda0, D) +
          nw_baseline_prior(mu0, lambda0, alpha0, log_alpha0_excess, prior_hld, B0, m0, V0, L1, L2, A1, A2, nu0,
                            Psi0);
  return lp;
}

double MGauss::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return finite_alpha_lfc(z, atom_sizes, n_atoms, n_obs, a0, b0);
  if (which == 1) return nw_alpha0_lfc(*this, z, atom_sizes, atom_hld, n_atoms);
  return 0.0;
}

void MGauss::update_atoms(double x, unsigned int which) { nw_update_atoms(*this, x, which, n_atoms); }

void MGauss::update_hyperpars() {
  update_hyperpars_in_order(*this, {});
  if (!hyperpar_baseline) return;
  nw_update_baseline(*this, n_atoms, 1);
  log_post = log_post_from(atom_sizes, atom_lambdas, atom_dfs, atom_hld);
}

void MGauss::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(arma::Col<double>(alpha + atom_sizes)), "w");
  nw_save_parameters(*this, draw, out, n_atoms);
}

void MGauss::check(const arma::Col<unsigned int>& allocation) const {
  nw_groups g;
  nw_group_statistics(y, std::vector<unsigned int>(allocation.begin(), allocation.end()), n_atoms, g);
  std::vector<double> lambdas, dfs, hlds;
  nw_group_terms(*this, g, lambdas, dfs, hlds);
  report_log_post_diff(log_post, log_post_from(g.size, lambdas, dfs, hlds));
}

// ---------------------------------------------------------------- inf_MGauss

inf_MGauss::inf_MGauss(std::vector<std::vector<unsigned int>>& cluster_members,
                       std::unordered_map<unsigned int, unsigned int>& label2atom,
                       std::unordered_map<unsigned int, unsigned int>& atom2label,
                       std::vector<unsigned int>& free_labels, const arma::Mat<double>& y_, const double& alpha_,
                       const double& delta_, const arma::Col<double>& mu0_, const double& lambda0_,
                       const double& alpha0_, const arma::Mat<double>& B0_, arma::Col<unsigned int>& allocation,
                       const bool& gibbs, const bool& hyperpar_alpha_, const bool& hyperpar_delta_,
                       const bool& hyperpar_baseline_, const double& a0_, const double& b0_,
                       const double& lwr_bound_, const double& upr_bound_, const arma::Col<double>& m0_,
                       const double& V0_, const double& L1_, const double& L2_, const double& A1_, const double& A2_,
                       const double& nu0_, const arma::Mat<double>& Psi0_, const double& scale_,
                       const double& slice_max_iter_)
    : y(y_),
      hyperpar_alpha(hyperpar_alpha_),
      hyperpar_delta(hyperpar_delta_),
      hyperpar_baseline(hyperpar_baseline_),
      a0(a0_),
      b0(b0_),
      lwr_bound(lwr_bound_),
      upr_bound(upr_bound_),
      m0(m0_),
      V0(V0_),
      L1(L1_),
      L2(L2_),
      A1(A1_),
      A2(A2_),
      nu0(nu0_),
      Psi0(Psi0_),
      scale(scale_),
      slice_max_iter(slice_budget(slice_max_iter_)),
      n_atoms(0),
      D(y_.n_cols),
      alpha(alpha_),
      delta(delta_),
      mu0(mu0_),
      lambda0(lambda0_),
      alpha0(alpha0_),
      log_alpha0_excess(std::log(alpha0_ - static_cast<double>(y_.n_cols))),
      B0(B0_),
      prior_pred_exponent(0.0),
      prior_pred_half_df(0.0),
      prior_pred_ratio(0.0),
      prior_pred_const(0.0),
      n_obs(y_.n_rows),
      log_post(0.0),
      current_obs(y_.n_cols, arma::fill::zeros),
      n_packed(y_.n_cols * (y_.n_cols + 1) / 2),
      prior_hld(0.0),
      current_index(0),
      B0_min_diag(B0_.is_square() && !B0_.is_empty() ? B0_.diag().min() : 0.0) {
  check_inf_nonempty(n_obs);
  check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  nw_check_start(D, mu0, lambda0, alpha0, B0, hyperpar_baseline, m0, nu0, Psi0);
  if (allocation.n_elem > n_obs) Rcpp::stop("Mat::row(): index out of bounds");
  member_marks.assign(n_obs, 0u);
  chol_index = packed_chol_index(D);
  prior_chol.set_size(n_packed);
  prior_hld = nw_factor(B0, prior_chol.memptr());
  dof_steps.reset(0.5 * (alpha0 - D + 1.0), 0.5 * D, n_obs);
  for (auto* w : {&work_a, &work_b, &work_c}) w->assign(D, 0.0);
  n_atoms = relabel_allocation(
      cluster_members, label2atom, allocation, allocation.n_elem, gibbs, atom_sizes,
      [&] {
        atom_ybar.resize(atom_ybar.size() + D, 0.0);
        atom_scatter.resize(atom_scatter.size() + n_packed, 0.0);
        atom_root.resize(atom_root.size() + n_packed, 0.0);
        atom_ill.push_back(0);
        atom_members.emplace_back();
      },
      [&](unsigned int i, unsigned int s) {
        set(i);
        nw_welford_add(atom_sizes[s], &atom_ybar[static_cast<std::size_t>(s) * D],
                       &atom_scatter[static_cast<std::size_t>(s) * n_packed], current_obs.memptr(), work_a.data(),
                       D);
        atom_members[s].in.push_back(i);
      });
  current_obs.zeros();
  current_index = 0;
  atom_means.resize(static_cast<std::size_t>(n_atoms) * D);
  atom_chols.resize(static_cast<std::size_t>(n_atoms) * n_packed);
  for (auto* v : {&atom_lambdas, &atom_dfs, &atom_hld, &atom_pred_const, &atom_drift}) v->resize(n_atoms);
  for (unsigned int s = 0; s < n_atoms; ++s) nw_refresh(*this, slot(s));
  reset_label_maps(label2atom, atom2label, free_labels, n_atoms, n_obs);
  log_post = log_post_from(atom_sizes, atom_lambdas, atom_dfs, atom_hld);
  refresh_prior_pred();
}

void inf_MGauss::refresh_prior_pred() {
  prior_pred_exponent = 0.5 * (alpha0 + 1.0);
  prior_pred_half_df = 0.5 * (alpha0 - D + 1.0);
  prior_pred_ratio = lambda0 / (lambda0 + 1.0);
  prior_pred_const = std::lgamma(prior_pred_exponent) + prior_hld - std::lgamma(prior_pred_half_df) +
                     0.5 * D * std::log(prior_pred_ratio);
}

double inf_MGauss::log_post_from(const std::vector<double>& sizes, const std::vector<double>& lambdas,
                                 const std::vector<double>& dfs, const std::vector<double>& hlds) const {
  double lp = inf_partition_terms(sizes, alpha, delta, n_obs, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
                                  upr_bound);
  const double empty = nw_component_term(alpha0, prior_hld, lambda0, D);
  for (std::size_t s = 0; s < sizes.size(); ++s) lp += nw_component_term(dfs[s], hlds[s], lambdas[s], D) - empty;
  if (hyperpar_baseline)
    lp += nw_baseline_prior(mu0, lambda0, alpha0, log_alpha0_excess, prior_hld, B0, m0, V0, L1, L2, A1, A2, nu0,
                            Psi0);
  return lp;
}

void inf_MGauss::add_new_atom() {
  atom_sizes.push_back(0.0);
  atom_lambdas.push_back(lambda0);
  atom_dfs.push_back(alpha0);
  atom_hld.push_back(prior_hld);
  atom_pred_const.push_back(0.0);
  atom_drift.push_back(0.0);
  atom_means.insert(atom_means.end(), mu0.begin(), mu0.end());
  atom_ybar.resize(atom_ybar.size() + D, 0.0);
  atom_scatter.resize(atom_scatter.size() + n_packed, 0.0);
  atom_chols.insert(atom_chols.end(), prior_chol.begin(), prior_chol.end());
  atom_root.resize(atom_root.size() + n_packed, 0.0);
  atom_ill.push_back(0);
  atom_members.emplace_back();
  nw_set_pred_const(*this, slot(static_cast<unsigned int>(atom_sizes.size() - 1)));
}

void inf_MGauss::copy_atom(const unsigned int& to, const unsigned int& from) {
  if (to == from) return;
  copy_slot(to, from, atom_sizes, atom_lambdas, atom_dfs, atom_hld, atom_pred_const, atom_drift);
  auto copy_block = [&](std::vector<double>& v, const std::size_t& len) {
    std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(from * len), len,
                v.begin() + static_cast<std::ptrdiff_t>(to * len));
  };
  copy_block(atom_means, D);
  copy_block(atom_ybar, D);
  copy_block(atom_scatter, n_packed);
  copy_block(atom_chols, n_packed);
  copy_block(atom_root, n_packed);
  atom_ill[to] = atom_ill[from];
  // The samplers copy the last slot and then drop it, so its member log moves
  // rather than being copied (a copy would cost a pass over the members of
  // every closed cluster); the slot copied from keeps its statistics only.
  atom_members[to] = std::move(atom_members[from]);
  atom_members[from].in.clear();
  atom_members[from].out.clear();
  atom_members[from].known = false;
}

void inf_MGauss::delete_last_atom() {
  pop_slot(atom_sizes, atom_lambdas, atom_dfs, atom_hld, atom_pred_const, atom_drift);
  atom_means.resize(atom_means.size() - D);
  atom_ybar.resize(atom_ybar.size() - D);
  atom_scatter.resize(atom_scatter.size() - n_packed);
  atom_chols.resize(atom_chols.size() - n_packed);
  atom_root.resize(atom_root.size() - n_packed);
  atom_ill.pop_back();
  atom_members.pop_back();
}

// The union's statistics from the two components' centred ones, exactly:
// n = n1 + n2, ybar = (n1 ybar1 + n2 ybar2) / n and
// S = S1 + S2 + (n1 n2 / n) (ybar1 - ybar2)(ybar1 - ybar2)^T; the rest follows.
void inf_MGauss::merge_atoms(const unsigned int& k1, const unsigned int& k2) {
  const unsigned int t = static_cast<unsigned int>(atom_sizes.size() - 1);
  const nw_slot a = slot(k1), b = slot(k2), m = slot(t);
  const double n1 = *a.size, n2 = *b.size, n = n1 + n2;
  *m.size = n;
  if (n > 0.0) {
    const double w = n1 * n2 / n;
    unsigned int p = 0;
    for (unsigned int j = 0; j < D; ++j)
      for (unsigned int i = j; i < D; ++i, ++p)
        m.scatter[p] = a.scatter[p] + b.scatter[p] + w * (a.ybar[i] - b.ybar[i]) * (a.ybar[j] - b.ybar[j]);
    for (unsigned int i = 0; i < D; ++i) m.ybar[i] = (n1 * a.ybar[i] + n2 * b.ybar[i]) / n;
  }
  const std::vector<unsigned int>* ra = nw_members_of(*this, a);
  const std::vector<unsigned int>* rb = nw_members_of(*this, b);
  nw_members merged;
  if (ra && rb) {
    merged.in.reserve(ra->size() + rb->size());
    merged.in.insert(merged.in.end(), ra->begin(), ra->end());
    merged.in.insert(merged.in.end(), rb->begin(), rb->end());
  } else {
    merged.known = false;
  }
  *m.members = std::move(merged);
  nw_refresh(*this, m);
}

double inf_MGauss::log_marginal(const unsigned int& k) const {
  return nw_component_term(atom_dfs[k], atom_hld[k], atom_lambdas[k], D) -
         nw_component_term(alpha0, prior_hld, lambda0, D);
}

double inf_MGauss::hyperpar_lfc(const double& z, unsigned int which) const {
  if (which == 0) return inf_alpha_lfc(z, atom_sizes, delta, n_obs, a0, b0);
  if (which == 1) return inf_delta_lfc(z, atom_sizes, alpha, lwr_bound, upr_bound);
  if (which == 2) return nw_alpha0_lfc(*this, z, atom_sizes, atom_hld, n_atoms);
  return 0.0;
}

void inf_MGauss::update_atoms(double x, unsigned int which) { nw_update_atoms(*this, x, which, n_atoms); }

void inf_MGauss::update_hyperpars() {
  update_hyperpars_in_order(*this, {});
  if (!hyperpar_baseline) return;
  nw_update_baseline(*this, n_atoms, 2);
  log_post = log_post_from(atom_sizes, atom_lambdas, atom_dfs, atom_hld);
  refresh_prior_pred();
}

void inf_MGauss::save_parameters(Rcpp::List& out) const {
  Rcpp::List draw;
  draw.push_back(rdirichlet(atom_sizes, alpha, delta), "w");
  nw_save_parameters(*this, draw, out, n_atoms);
}

void inf_MGauss::check(const arma::Col<unsigned int>& allocation) const {
  std::vector<unsigned int> group;
  const arma::uword J = group_by_first_appearance(allocation, group);
  nw_groups g;
  nw_group_statistics(y, group, J, g);
  std::vector<double> lambdas, dfs, hlds;
  nw_group_terms(*this, g, lambdas, dfs, hlds);
  report_log_post_diff(log_post, log_post_from(g.size, lambdas, dfs, hlds));
}
