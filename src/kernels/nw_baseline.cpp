#include <RcppArmadillo.h>

#include "kernels/nw_baseline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/common.h"
#include "kernels/mgauss_shared.h"
#include "kernels/nw_factor.h"
#include "utils/cholesky.h"
#include "utils/utils.h"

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
