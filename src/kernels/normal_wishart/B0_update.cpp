#include <RcppArmadillo.h>

#include "kernels/normal_wishart/B0_update.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/normal_wishart/rotation_form.h"
#include "utils/cholesky.h"
#include "utils/dd_matrix.h"
#include "utils/random.h"

// The update of B0 given the auxiliary component precisions (nw_update_B0,
// B0_update.h): B0's full conditional, a matrix generalised inverse Gaussian
// law, held by lower factors in double-double, and the Metropolis-Hastings
// steps that leave it invariant (independence steps for B0 and B0^-1, then
// random-walk steps), truncated to the kernel's range.

namespace {

// A symmetric positive definite Z held by its lower factor F (Z = F F^T) in
// double-double, with log det Z and, once taken, its log density under one law.
struct factor_state {
  dd_matrix F;
  double logdet = 0.0;
  bool ok = false;      // positive definite, finite and within the range
  bool beyond = false;  // positive definite and finite, but beyond the range
  const void* law = nullptr;  // the law whose log density `density` holds
  double density = 0.0;
};

// The law f(Z) ~ |Z|^(c / 2) exp(-tr(A Z) / 2 - tr(G Z^-1) / 2) of a symmetric
// positive definite Z (a matrix generalised inverse Gaussian law), with A and G
// given by factors (A = sum X X^T, G = sum Y Y^T), and Metropolis-Hastings steps
// that leave it invariant. Z^-1 follows the same family with c' = -c - 2 (D + 1),
// A' = G, G' = A. Every trace is taken from the factors, in double-double:
// tr(X X^T Z) = |F^T X|^2, tr(Y Y^T Z^-1) = |F^-1 Y|^2. Formed in double
// precision, a B0 that took the data's offset from mu0 (1e17 times stronger
// along it than across, say) and precisions as weak along it would leave
// tr(P B0) to the rounding of their strong directions: nats of error in every
// acceptance ratio.
struct gig_law {
  double c;
  std::vector<const dd_matrix*> A_side, G_side;
  bool of_inverse;  // the law of B0^-1 rather than of B0
  const nw_data_extent& data;
  const nw_units& units;
  const arma::Col<double>& mu0;
  double log_density(factor_state& z) const {
    if (z.law != this) {
      dd ta, tg;
      for (const dd_matrix* X : A_side) ta = ta + dd_frobenius_lower_t_times(z.F, *X);
      for (const dd_matrix* Y : G_side) tg = tg + dd_frobenius_lower_solve(z.F, *Y);
      z.density = 0.5 * c * z.logdet - 0.5 * dd_value(ta) - 0.5 * dd_value(tg);
      z.law = this;
    }
    return z.density;
  }
  // A Z (B0, or B0^-1 for the law of the inverse) held by F, and whether the
  // B0 it gives lies in the kernel's range.
  factor_state state(dd_matrix F) const {
    factor_state z;
    z.F = std::move(F);
    if (!dd_positive_diagonal(z.F)) return z;
    z.logdet = 2.0 * dd_log_diag(z.F);
    // the range test in double precision: a bound, not a value anything is drawn from
    const unsigned int D = z.F.rows;
    double tr = 0.0, tr_inv = 0.0;
    // The traces in the data's own units, where the range is taken (units.h):
    // row i of F (of B0 = F F^T) is t_i times its value there, of F^-1's column j
    // 1 / t_j times; the other way round for B0^-1 = F F^T. (All 1 where the
    // kernel keeps the data's units.)
    std::vector<double> row_weight(D, 1.0), column_weight(D, 1.0);
    if (units.active)
      for (unsigned int i = 0; i < D; ++i) {
        const double t2 = units.t[i] * units.t[i];
        row_weight[i] = of_inverse ? t2 : 1.0 / t2;
        column_weight[i] = of_inverse ? 1.0 / t2 : t2;
      }
    // the diagonal of B0^-1 (in the kernel's coordinates): squared norms of the
    // columns of F^-1 (of B0 = F F^T), or of the rows of F (of B0^-1 = F F^T)
    std::vector<double> inv(D), b0_inverse_diagonal(D, 0.0);
    for (unsigned int j = 0; j < D; ++j) {
      // column j of F^-1 by forward substitution, and the squares of F's column j
      std::fill(inv.begin(), inv.end(), 0.0);
      inv[j] = 1.0 / z.F(j, j).hi;
      tr_inv += inv[j] * inv[j] * column_weight[j];
      double column = inv[j] * inv[j];
      for (unsigned int i = j + 1; i < D; ++i) {
        double t = 0.0;
        for (unsigned int q = j; q < i; ++q) t += z.F(i, q).hi * inv[q];
        inv[i] = -t / z.F(i, i).hi;
        tr_inv += inv[i] * inv[i] * column_weight[j];
        column += inv[i] * inv[i];
      }
      for (unsigned int i = j; i < D; ++i) {
        tr += z.F(i, j).hi * z.F(i, j).hi * row_weight[i];
        if (of_inverse) b0_inverse_diagonal[i] += z.F(i, j).hi * z.F(i, j).hi;
      }
      if (!of_inverse) b0_inverse_diagonal[j] = column;
    }
    const double b0_tr = of_inverse ? tr_inv : tr, b0_inv_tr = of_inverse ? tr : tr_inv;
    if (!std::isfinite(z.logdet)) return z;
    const bool inside =
        nw_range_in_data_units(units, data, mu0, b0_tr, b0_inv_tr, std::move(b0_inverse_diagonal)).inside();
    z.ok = inside;
    z.beyond = !inside;
    return z;
  }
};

// The end of a step: a proposal its ratio accepts is taken, unless it lies
// beyond the range; those are counted, as what the truncation changed.
void settle(const bool& accepted, factor_state& prop, factor_state& cur, nw_truncation& truncated) {
  truncated.B0_proposals += 1.0;
  if (accepted && prop.beyond) truncated.B0_beyond += 1.0;
  if (accepted && prop.ok) cur = std::move(prop);
}

// The lower factor of Z^-1 from that of Z: Z^-1 = X X^T with X = F^-T.
dd_matrix inverse_factor(const dd_matrix& F) {
  const unsigned int D = F.rows;
  const dd_matrix Fi = dd_lower_inverse(F);
  dd_matrix X(D, D), out;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) X(j, i) = Fi(i, j);
  if (!dd_lower_factor_of_product(X, out)) return dd_matrix(D, D);
  return out;
}

// One independence step from the Wishart law with the mode Z* of f and the
// same curvature along the scaling direction t Z*. With X = Z^-1 the mode solves
// X G X + c X = A; with G = R^T R and Y = R X R^T this is Y^2 + c Y = R A R^T,
// solved on the eigenvalues of R A R^T. Matching the second derivative of
// log f(t Z*) at t = 1 gives the degrees of freedom nu = c + D + 1 + 2 tr(Y) / D.
// The proposal is drawn with the factor of its scale matrix that its density is
// taken with, so that the ratio is that of the proposal actually made.
void gig_independence_step(const gig_law& law, factor_state& cur, nw_truncation& truncated) {
  const unsigned int D = cur.F.rows;
  const double Dd = static_cast<double>(D);
  const double c = law.c;
  // The proposal depends on the law alone, not on Z: where it cannot be built
  // (a G that is singular at double-double precision), the step is left out,
  // which keeps the law invariant as well.
  dd_matrix R(D, D);
  std::vector<dd> x(D);
  for (const dd_matrix* Y : law.G_side)
    for (unsigned int j = 0; j < Y->cols; ++j) {
      for (unsigned int i = 0; i < D; ++i) x[i] = (*Y)(i, j);
      dd_rotate_row_in(R, x);
    }
  if (!dd_positive_diagonal(R)) return;
  // R A R^T in double: it only shapes the proposal
  arma::Mat<double> H(D, D, arma::fill::zeros);
  arma::Mat<double> RX(D, D);
  for (const dd_matrix* X : law.A_side) {
    for (unsigned int j = 0; j < D; ++j)
      for (unsigned int i = 0; i < D; ++i) {
        dd s;
        for (unsigned int k = i; k < D; ++k) s = s + R(i, k) * (*X)(k, j);
        RX(i, j) = dd_value(s);
      }
    for (unsigned int j = 0; j < D; ++j)
      for (unsigned int i = j; i < D; ++i) {
        double s = 0.0;
        for (unsigned int k = 0; k < D; ++k) s += RX(i, k) * RX(j, k);
        H(i, j) += s;
      }
  }
  arma::Col<double> lam;
  arma::Mat<double> U;
  if (!sym_eigen(H, lam, U)) return;
  // y_i > 0 solves y^2 + c y = lam_i; the mode's factor is R^T U diag(1 / sqrt(y))
  std::vector<double> y(D);
  double ysum = 0.0;
  for (unsigned int i = 0; i < D; ++i) {
    const double l = std::max(lam[i], 0.0);
    const double root = std::sqrt(c * c + 4.0 * l);
    y[i] = c > 0.0 ? 2.0 * l / (c + root) : 0.5 * (root - c);
    if (!(y[i] > 0.0) || !std::isfinite(y[i])) return;
    ysum += y[i];
  }
  const double nu = std::max(Dd + 2.0, c + Dd + 1.0 + 2.0 * ysum / Dd);
  // the factor of Sigma = mode / (nu - D - 1): the Wishart law of scale Sigma has its mode,
  // (nu - D - 1) Sigma, at the target's mode
  dd_matrix XS(D, D), LS;
  for (unsigned int j = 0; j < D; ++j) {
    const double w = std::sqrt(1.0 / (y[j] * (nu - Dd - 1.0)));
    for (unsigned int i = 0; i < D; ++i) {
      dd s;
      for (unsigned int k = 0; k <= i; ++k) s = s + R(k, i) * U(k, j);
      XS(i, j) = s * w;
    }
  }
  if (!dd_lower_factor_of_product(XS, LS)) return;
  auto log_weight = [&](factor_state& z) {
    return law.log_density(z) - 0.5 * (nu - Dd - 1.0) * z.logdet + 0.5 * dd_value(dd_frobenius_lower_solve(LS, z.F));
  };
  const arma::Mat<double> A = bartlett_draw(nu, D);
  factor_state prop = law.state(dd_lower_times(LS, A.memptr(), D));
  const double log_ratio = prop.ok || prop.beyond ? log_weight(prop) - log_weight(cur)
                                                  : -std::numeric_limits<double>::infinity();
  // a proposal whose ratio is not a number is never accepted
  settle(std::log(Rf_runif(0.0, 1.0)) < log_ratio, prop, cur, truncated);
}

// One random-walk step Z' ~ Wishart(m, Z / m), whose mean is Z: the moves scale
// with Z whatever the scale of the data.
void gig_walk_step(const gig_law& law, factor_state& cur, const double& m, nw_truncation& truncated) {
  const unsigned int D = cur.F.rows;
  const double Dd = static_cast<double>(D);
  dd_matrix Fs = cur.F;
  const double scale = 1.0 / std::sqrt(m);
  for (dd& a : Fs.v) a = a * scale;
  const arma::Mat<double> A = bartlett_draw(m, D);
  factor_state prop = law.state(dd_lower_times(Fs, A.memptr(), D));
  double log_ratio = -std::numeric_limits<double>::infinity();
  if (prop.ok || prop.beyond)
    log_ratio = law.log_density(prop) - law.log_density(cur) +
                0.5 * (2.0 * m - Dd - 1.0) * (cur.logdet - prop.logdet) -
                0.5 * m *
                    (dd_value(dd_frobenius_lower_solve(prop.F, cur.F)) -
                     dd_value(dd_frobenius_lower_solve(cur.F, prop.F)));
  settle(std::log(Rf_runif(0.0, 1.0)) < log_ratio, prop, cur, truncated);
}

// Random-walk steps of B0 per update, after the two independence steps.
constexpr int b0_walk_steps = 2;

}  // namespace

// Given S component precisions Prec_k ~ Wishart(alpha0, B0^-1) with sum P, and
// B0^-1 ~ Wishart(nu0, Psi0^-1), the full conditional of B0 is
//   |B0|^(c / 2) exp(-tr(P B0) / 2 - tr(Psi0 B0^-1) / 2), c = S alpha0 - nu0 - D - 1,
// a matrix generalised inverse Gaussian law with no standard sampler. Each
// update makes Metropolis-Hastings steps that leave it invariant, truncated to
// the range the kernel computes exactly in (nw_B0_range and nw_mu0_range: a
// proposal beyond it is rejected, those its ratio would have accepted are
// counted, and a fit that counted any says so), in this order: an
// independence step for B0 from a Wishart law fitted to the conditional, the
// same for B0^-1 (whichever side the prior or the data dominate, one of the
// two fits well), then random-walk steps with step size about
// 2.4 / sqrt(D(D+1)/2) conditional standard deviations.
dd_matrix nw_update_B0(const dd_matrix& F, const dd_matrix& R_P, const double& S, const double& alpha0,
                       const double& nu0, const dd_matrix& Psi0_factor, const nw_data_extent& data,
                       const nw_units& units, const arma::Col<double>& mu0, nw_truncation& truncated) {
  const unsigned int d = F.rows;
  const double D = static_cast<double>(d);
  // P = Y Y^T, Y = R_P^T
  dd_matrix Y(d, d);
  for (unsigned int j = 0; j < d; ++j)
    for (unsigned int i = j; i < d; ++i) Y(i, j) = R_P(j, i);
  std::vector<const dd_matrix*> P{&Y}, Psi0{&Psi0_factor};
  const gig_law law{S * alpha0 - nu0 - D - 1.0, P, Psi0, false, data, units, mu0};
  const gig_law inverse_law{-law.c - 2.0 * (D + 1.0), Psi0, P, true, data, units, mu0};
  factor_state cur = law.state(F);
  if (!dd_positive_diagonal(cur.F)) nw_refuse_not_positive_definite("B0");
  gig_independence_step(law, cur, truncated);
  factor_state w = inverse_law.state(inverse_factor(cur.F));
  if (w.ok) {
    gig_independence_step(inverse_law, w, truncated);
    factor_state back = law.state(inverse_factor(w.F));
    if (back.ok) cur = std::move(back);
  }
  const double m = std::max(D + 1.0, 0.5 * D * (D + 1.0) * (S * alpha0 + nu0) / 5.66);
  for (int step = 0; step < b0_walk_steps; ++step) gig_walk_step(law, cur, m, truncated);
  return cur.F;
}

