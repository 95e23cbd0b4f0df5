#include <RcppArmadillo.h>

#include "kernels/normal_wishart/baseline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "kernels/common.h"
#include "kernels/mgauss_shared.h"
#include "kernels/normal_wishart/factor.h"
#include "utils/cholesky.h"
#include "utils/dd_matrix.h"
#include "utils/random.h"
#include "utils/utils.h"
#include "utils/warning.h"

// The baseline's hyperprior and its conditionals given the auxiliary
// component parameters (baseline.h), in double-double: the log hyperprior, the
// stacked factor R_P of the auxiliary precisions, the law of mu0 and its draw
// and the rate of lambda0's conditional; and the checks of the baseline values
// a constructor is given.

namespace {

// sum of squares of every entry of U^-1 Y, U upper triangular.
dd frobenius_upper_solve(const dd_matrix& U, const dd_matrix& Y) {
  const unsigned int D = U.rows;
  dd total;
  std::vector<dd> b(D);
  for (unsigned int j = 0; j < Y.cols; ++j) {
    for (unsigned int i = 0; i < D; ++i) b[i] = Y(i, j);
    dd_triangular_solve(U, false, false, b);
    for (unsigned int i = 0; i < D; ++i) total = total + b[i] * b[i];
  }
  return total;
}

}  // namespace

double nw_baseline_prior(const nw_units& units, const arma::Col<double>& mu0, const double& lambda0,
                         const double& alpha0, const double& log_alpha0_excess, const double& prior_hld,
                         const double* B0_root, const arma::Col<double>& m0, const double& V0, const double& L1,
                         const double& L2, const double& A1, const double& A2, const double& nu0,
                         const double* Psi0_root) {
  const unsigned int D = mu0.n_elem;
  // log density of W = B0^-1 under Wishart(nu0, Psi0^-1); hld(L0) = 0.5 log det W, and with
  // B0 = U U^T, Psi0 = Y Y^T: tr(Psi0 W) = |U^-1 Y|^2
  const double trace = dd_value(frobenius_upper_solve(nw_upper_of_root(B0_root, D), nw_upper_of_root(Psi0_root, D)));
  const double wishart = (nu0 - D - 1.0) * prior_hld - 0.5 * trace;
  // mu0's in the data's units, where its variance is V0 in every column (the
  // deviations taken back exactly)
  return mean_hyperprior(units.point_out(mu0), units.point_out(m0), V0) + L1 * std::log(lambda0) - L2 * lambda0 + A1 * log_alpha0_excess -
         A2 * alpha0 + wishart;
}

dd_matrix nw_stacked_factor(const std::vector<nw_aux_draw>& aux, const unsigned int& D) {
  // Rotating the rows in keeps each one's rounding to 1e-32 of that row (P formed
  // in double-double and factorised keeps 1e-32 of |P| only, which its weak
  // direction, 1e-24 of the strong ones and less, does not survive)
  dd_matrix R(D, D);
  std::vector<dd> x(D);
  for (const nw_aux_draw& a : aux)
    for (unsigned int j = 0; j < D; ++j) {
      for (unsigned int i = 0; i < D; ++i) x[i] = a.M(i, j);
      dd_rotate_row_in(R, x);
    }
  return R;
}

nw_mu0_law nw_mu0_conditional(const std::vector<nw_aux_draw>& aux, const dd_matrix& R_P,
                              const arma::Col<double>& mu0, const double& lambda0, const arma::Col<double>& m0,
                              const double& V0, const nw_units& units) {
  const unsigned int D = mu0.n_elem;
  nw_mu0_law law;
  law.R = dd_matrix(D, D);
  // (divisions and products by t_j, powers of two, are exact)
  const dd prior_root = dd_sqrt(dd_from(1.0) / dd_from(V0));
  for (unsigned int i = 0; i < D; ++i) law.R(i, i) = units.active ? prior_root * (1.0 / units.t[i]) : prior_root;
  // the rows of sqrt(lambda0) R_P
  const dd lroot = dd_sqrt(dd_from(lambda0));
  std::vector<dd> x(D);
  for (unsigned int i = 0; i < D; ++i) {
    for (unsigned int j = 0; j < D; ++j) x[j] = lroot * R_P(i, j);
    dd_rotate_row_in(law.R, x);
  }
  // Q (mean - mu0) = (m0 - mu0) / V0 + lambda0 sum_k M_k u_k, u_k = M_k^T (mu_k - mu0)
  std::vector<dd> r(D), u(D);
  for (unsigned int i = 0; i < D; ++i) {
    r[i] = dd_two_sum(m0[i], -mu0[i]) / dd_from(V0);
    if (units.active) r[i] = r[i] * (1.0 / (units.t[i] * units.t[i]));
  }
  for (const nw_aux_draw& a : aux) {
    for (unsigned int j = 0; j < D; ++j) {
      dd s;
      for (unsigned int i = 0; i < D; ++i) s = s + a.M(i, j) * a.dmu[i];
      u[j] = s;
    }
    for (unsigned int i = 0; i < D; ++i) {
      dd s;
      for (unsigned int j = 0; j < D; ++j) s = s + a.M(i, j) * u[j];
      r[i] = r[i] + s * lambda0;
    }
  }
  dd_triangular_solve(law.R, false, true, r);
  dd_triangular_solve(law.R, false, false, r);
  law.delta = r;
  for (unsigned int i = 0; i < D; ++i)
    if (!dd_finite(law.delta[i]) || !(law.R(i, i).hi > 0.0))
      Rcpp::stop("MGaussian: the update of 'mu0' met component precisions that are not finite.");
  return law;
}

arma::Col<double> nw_draw_mu0(const nw_mu0_law& law, const arma::Col<double>& mu0) {
  const unsigned int D = mu0.n_elem;
  const arma::Col<double> z = standard_normal_draws(D);
  std::vector<dd> e(D);
  for (unsigned int i = 0; i < D; ++i) e[i] = dd_from(z[i]);
  dd_triangular_solve(law.R, false, false, e);
  arma::Col<double> out(D);
  for (unsigned int i = 0; i < D; ++i) out[i] = dd_value(dd_from(mu0[i]) + (law.delta[i] + e[i]));
  return out;
}

double nw_truncated_gamma_draw(const double& shape, const double& rate, const double& lo, const double& hi,
                               const bool& above) {
  // in units of 1 / rate (hi may become Inf, lo 0)
  const double a = lo * rate, b = hi * rate;
  const double u = Rf_runif(0.0, 1.0);
  // a tail probability uniform between its values at a and b: u P(a) + (1 - u) P(b),
  // P the survival function (above) or the distribution function
  const double la = R::pgamma(a, shape, 1.0, above ? 0 : 1, 1), lb = R::pgamma(b, shape, 1.0, above ? 0 : 1, 1);
  const double x = above ? R::qgamma(la + std::log(u + (1.0 - u) * std::exp(lb - la)), shape, 1.0, 0, 1)
                         : R::qgamma(lb + std::log(u + (1.0 - u) * std::exp(la - lb)), shape, 1.0, 1, 1);
  return std::min(hi, std::max(lo, x / rate));
}

double nw_lambda0_rate(const std::vector<nw_aux_draw>& aux, const arma::Col<double>& mu0_old,
                       const arma::Col<double>& mu0_new, const double& L2) {
  const unsigned int D = mu0_old.n_elem;
  std::vector<dd> shift(D);
  for (unsigned int i = 0; i < D; ++i) shift[i] = dd_two_sum(mu0_new[i], -mu0_old[i]);
  dd total;
  for (const nw_aux_draw& a : aux)
    for (unsigned int j = 0; j < D; ++j) {
      dd s;
      for (unsigned int i = 0; i < D; ++i) s = s + a.M(i, j) * (a.dmu[i] - shift[i]);
      total = total + s * s;
    }
  return L2 + 0.5 * dd_value(total);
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

