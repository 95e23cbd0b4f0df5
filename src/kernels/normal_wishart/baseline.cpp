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

namespace {

inline double dd_value(const dd& a) { return a.hi + a.lo; }

// Entry (i, j), i >= j, of a root packed by columns.
inline std::size_t root_at(const unsigned int& i, const unsigned int& j, const unsigned int& D) {
  return static_cast<std::size_t>(j) * D - static_cast<std::size_t>(j) * (j - 1) / 2 + (i - j);
}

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

double nw_baseline_prior(const arma::Col<double>& mu0, const double& lambda0, const double& alpha0,
                         const double& log_alpha0_excess, const double& prior_hld, const std::vector<double>& B0_root,
                         const arma::Col<double>& m0, const double& V0, const double& L1, const double& L2,
                         const double& A1, const double& A2, const double& nu0, const std::vector<double>& Psi0_root) {
  const unsigned int D = mu0.n_elem;
  // log density of W = B0^-1 under Wishart(nu0, Psi0^-1); hld(L0) = 0.5 log det W, and with
  // B0 = U U^T, Psi0 = Y Y^T: tr(Psi0 W) = |U^-1 Y|^2
  const double trace = dd_value(frobenius_upper_solve(nw_upper_of_root(B0_root, D), nw_upper_of_root(Psi0_root, D)));
  const double wishart = (nu0 - D - 1.0) * prior_hld - 0.5 * trace;
  return mean_hyperprior(mu0, m0, V0) + L1 * std::log(lambda0) - L2 * lambda0 + A1 * log_alpha0_excess -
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
                              const double& V0) {
  const unsigned int D = mu0.n_elem;
  nw_mu0_law law;
  law.R = dd_matrix(D, D);
  const dd prior_root = dd_sqrt(dd_from(1.0) / dd_from(V0));
  for (unsigned int i = 0; i < D; ++i) law.R(i, i) = prior_root;
  // the rows of sqrt(lambda0) R_P
  const dd lroot = dd_sqrt(dd_from(lambda0));
  std::vector<dd> x(D);
  for (unsigned int i = 0; i < D; ++i) {
    for (unsigned int j = 0; j < D; ++j) x[j] = lroot * R_P(i, j);
    dd_rotate_row_in(law.R, x);
  }
  // Q (mean - mu0) = (m0 - mu0) / V0 + lambda0 sum_k M_k u_k, u_k = M_k^T (mu_k - mu0)
  std::vector<dd> r(D), u(D);
  for (unsigned int i = 0; i < D; ++i) r[i] = dd_two_sum(m0[i], -mu0[i]) / dd_from(V0);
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

dd_matrix nw_upper_of_root(const std::vector<double>& root, const unsigned int& D) {
  const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
  dd_matrix U(D, D);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) {
      const std::size_t p = root_at(i, j, D);
      U(D - 1 - i, D - 1 - j) = dd{root[p], root[P + p]};
    }
  return U;
}

dd_matrix nw_lower_of_root(const std::vector<double>& root, const unsigned int& D) {
  dd_matrix F;
  if (!dd_lower_factor_of_product(nw_upper_of_root(root, D), F))
    Rcpp::stop("MGaussian: 'B0' is not positive definite.");
  return F;
}

bool nw_root_of_lower(const dd_matrix& F, std::vector<double>& root) {
  const unsigned int D = F.rows;
  // flip(F F^T) = X X^T with X = J F J upper triangular
  dd_matrix X(D, D), C;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) X(D - 1 - i, D - 1 - j) = F(i, j);
  if (!dd_lower_factor_of_product(X, C)) return false;
  const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
  root.assign(2 * P, 0.0);
  std::size_t p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) {
      root[p] = C(i, j).hi;
      root[P + p] = C(i, j).lo;
    }
  return true;
}

nw_data_extent nw_data_extent_of(const arma::Mat<double>& y) {
  nw_data_extent out;
  out.low.assign(y.n_cols, 0.0);
  out.high.assign(y.n_cols, 0.0);
  for (arma::uword j = 0; j < y.n_cols; ++j) {
    const double* x = y.colptr(j);
    double n = 0.0, mean = 0.0;
    for (arma::uword i = 0; i < y.n_rows; ++i) {
      n += 1.0;
      mean += (x[i] - mean) / n;
    }
    for (arma::uword i = 0; i < y.n_rows; ++i) out.trace += (x[i] - mean) * (x[i] - mean);
    if (y.n_rows > 0) {
      out.low[j] = *std::min_element(x, x + y.n_rows);
      out.high[j] = *std::max_element(x, x + y.n_rows);
    }
  }
  if (y.n_rows == 0) out.low.clear(), out.high.clear();
  return out;
}

std::vector<double> nw_inverse_diagonal(const double* chol, const unsigned int& D) {
  std::vector<double> out(D, 0.0);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++chol) out[i] += *chol * *chol;
  return out;
}

nw_range_values nw_range_of(const nw_data_extent& data, const double* mu0, const double& B0_trace,
                            const double* B0_inverse_diagonal, const unsigned int& D) {
  nw_range_values v;
  double inverse_trace = 0.0;
  for (unsigned int j = 0; j < D; ++j) inverse_trace += B0_inverse_diagonal[j];
  v.spread = (B0_trace + data.trace) * inverse_trace;
  if (data.low.size() == D)
    for (unsigned int j = 0; j < D; ++j)
      v.reach += std::max(data.high[j] - mu0[j], mu0[j] - data.low[j]) * std::sqrt(B0_inverse_diagonal[j]);
  return v;
}

bool nw_B0_root(const arma::Mat<double>& B0, std::vector<double>& root, double* chol, double& hld, bool& ill) {
  const unsigned int D = B0.n_rows;
  const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
  root.assign(2 * P, 0.0);
  ill = false;
  const bool in_double = nw_matrix_root(B0, false, root.data());
  if (in_double) {
    if (!nw_factor_of_root(root.data(), D, false, chol, hld)) return false;
    const std::vector<double> none(P, 0.0);
    ill = nw_precision_loss(B0, none.data(), chol, D) > nw_loss_enter;
  }
  if (in_double && !ill) return true;
  ill = true;
  return nw_matrix_root(B0, true, root.data()) && nw_factor_of_root(root.data(), D, true, chol, hld);
}

namespace {

// A positive number as the range messages give it: two significant digits.
std::string about(const double& x) {
  if (!std::isfinite(x)) return "1e308 or more";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1e", x);
  std::string s(buf);
  // 3.2e+50 -> 3.2e50, 1.0e-05 -> 1.0e-5
  const std::size_t e = s.find('e');
  std::string mant = s.substr(0, e), ex = s.substr(e + 1);
  const bool negative = ex[0] == '-';
  ex.erase(0, 1);
  ex.erase(0, std::min(ex.find_first_not_of('0'), ex.size() - 1));
  return mant + "e" + (negative ? "-" : "") + ex;
}

// Whether B0's diagonal already lies on the scale of each column's spread (within
// 1e8 either way): then the spread that breaks the range lies between the
// columns, and only rescaling them helps.
bool B0_on_column_scales(const arma::Mat<double>& B0, const arma::Mat<double>& y) {
  if (y.n_rows < 2) return false;
  for (arma::uword j = 0; j < y.n_cols; ++j) {
    const double v = arma::var(y.col(j));
    if (!(v > 0.0) || !(B0(j, j) <= 1e8 * v && v <= 1e8 * B0(j, j))) return false;
  }
  return true;
}

[[noreturn]] void refuse_spread(const double& spread, const char* what, const char* remedy) {
  Rcpp::stop(std::string("MGaussian: ") + what + ": (trace(B0) + the trace of the data's scatter matrix) times "
             "trace(B0^-1) is about " + about(spread) + ", beyond the 1e50 within which the dense kernel computes "
             "exactly (it bounds the ratio of the largest eigenvalue of B0 plus that scatter to the smallest "
             "eigenvalue of B0). " + remedy);
}

[[noreturn]] void refuse_reach(const double& reach, const char* what, const char* remedy) {
  Rcpp::stop(std::string("MGaussian: ") + what + ": the sum over the columns of the largest distance of a row "
             "from mu0 times sqrt((B0^-1)_jj) is about " + about(reach) + ", beyond the 1e100 within which the "
             "dense kernel computes exactly (squares of the rows' distances from mu0 on the scale of B0 would "
             "leave double range). " + remedy);
}

void check_range(const nw_data_extent& data, const arma::Col<double>& mu0, const arma::Mat<double>& B0,
                 const double* prior_chol, const bool& hyperpar_baseline, const arma::Col<double>& m0,
                 const double& nu0, const arma::Mat<double>& Psi0, const arma::Mat<double>& y) {
  const unsigned int D = B0.n_rows;
  const std::vector<double> inverse = nw_inverse_diagonal(prior_chol, D);
  const nw_range_values start = nw_range_of(data, mu0.memptr(), arma::trace(B0), inverse.data(), D);
  if (!(start.spread <= nw_B0_range))
    refuse_spread(start.spread, "'B0' is too small for the spread of the data",
                  B0_on_column_scales(B0, y)
                      ? "'B0' lies on the scale of each column's variance already, so the columns' units lie too "
                        "far apart: rescale the columns to comparable units (divide each by its standard "
                        "deviation, say)."
                      : "Give 'B0' on the scale of the data's covariance, or rescale the data.");
  if (!(start.reach <= nw_mu0_range))
    refuse_reach(start.reach, "the data lie too far from the prior mean 'mu0' on the scale of 'B0'",
                 "Set 'mu0' near the data (their mean, say), give 'B0' on the scale of the data's covariance, or "
                 "centre and rescale the data.");
  if (!hyperpar_baseline) return;
  // the hyperprior's centre: mu0 = m0, B0 = Psi0 / nu0 (B0^-1 ~ Wishart(nu0, Psi0^-1) has mean nu0 Psi0^-1)
  std::vector<double> root, chol(static_cast<std::size_t>(D) * (D + 1) / 2);
  double hld = 0.0;
  bool ill = false;
  if (!nw_B0_root(Psi0, root, chol.data(), hld, ill)) Rcpp::stop("MGaussian: 'Psi0' is not positive definite.");
  std::vector<double> centre_inverse = nw_inverse_diagonal(chol.data(), D);
  for (double& v : centre_inverse) v *= nu0;
  const nw_range_values centre =
      nw_range_of(data, m0.memptr(), arma::trace(Psi0) / nu0, centre_inverse.data(), D);
  if (!(centre.spread <= nw_B0_range))
    refuse_spread(centre.spread,
                  "the hyperprior of 'B0' puts it beyond the range the dense kernel computes in: at its centre "
                  "B0 = Psi0 / nu0",
                  "Give 'Psi0' on the scale of 'nu0' times the data's covariance, or rescale the data.");
  if (!(centre.reach <= nw_mu0_range))
    refuse_reach(centre.reach,
                 "the hyperprior of 'mu0' and 'B0' puts the data beyond the range the dense kernel computes in: "
                 "at its centre mu0 = m0, B0 = Psi0 / nu0",
                 "Set 'm0' near the data (their mean, say), give 'Psi0' on the scale of 'nu0' times the data's "
                 "covariance, or centre and rescale the data.");
}

}  // namespace

void nw_check_range(const arma::Mat<double>& y, const nw_data_extent& data, const arma::Col<double>& mu0,
                    const arma::Mat<double>& B0, const double* prior_chol, const bool& hyperpar_baseline,
                    const arma::Col<double>& m0, const double& nu0, const arma::Mat<double>& Psi0) {
  check_range(data, mu0, B0, prior_chol, hyperpar_baseline, m0, nu0, Psi0, y);
}

void nw_check_fit_range(const arma::Mat<double>& y, const arma::Col<double>& mu0, const arma::Mat<double>& B0,
                        const bool& hyperpar_baseline, const arma::Col<double>& m0, const double& nu0,
                        const arma::Mat<double>& Psi0) {
  const unsigned int D = B0.n_rows;
  std::vector<double> root, chol(static_cast<std::size_t>(D) * (D + 1) / 2);
  double hld = 0.0;
  bool ill = false;
  if (!nw_B0_root(B0, root, chol.data(), hld, ill))
    Rcpp::stop("MGaussian: the baseline scale matrix 'B0' is not positive definite in double precision.");
  check_range(nw_data_extent_of(y), mu0, B0, chol.data(), hyperpar_baseline, m0, nu0, Psi0, y);
}

void nw_report_truncation(const nw_truncation& t) {
  if (!(t.B0_beyond > 0.0) && !(t.mu0_beyond > 0.0)) return;
  auto count = [](const double& x) { return kernel_detail::num(x); };
  std::string text =
      "MGaussian: the sampled baseline met the range within which the dense kernel computes exactly, to which "
      "its hyperprior is truncated: ";
  if (t.B0_beyond > 0.0)
    text += count(t.B0_beyond) + " of " + count(t.B0_proposals) +
            " proposals of 'B0' that its steps would have accepted lay beyond it ((trace(B0) + the trace of "
            "the data's scatter matrix) times trace(B0^-1) above 1e50, or the data beyond 1e100 of 'mu0' on the "
            "scale of B0)";
  if (t.B0_beyond > 0.0 && t.mu0_beyond > 0.0) text += ", and ";
  if (t.mu0_beyond > 0.0)
    text += count(t.mu0_beyond) + " of " + count(t.mu0_draws) +
            " draws of 'mu0' lay beyond it (the data beyond 1e100 of 'mu0' on the scale of B0)";
  text += "; they were rejected, so the fit sampled the truncated posterior. Give 'Psi0' and 'nu0' that put B0 "
          "nearer the data's covariance and 'm0' nearer the data, or rescale the data.";
  r_warning(text);
}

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
    // the diagonal of B0^-1: squared norms of the columns of F^-1 (of B0 = F F^T),
    // or of the rows of F (of B0^-1 = F F^T)
    std::vector<double> inv(D), b0_inverse_diagonal(D, 0.0);
    for (unsigned int j = 0; j < D; ++j) {
      // column j of F^-1 by forward substitution, and the squares of F's column j
      std::fill(inv.begin(), inv.end(), 0.0);
      inv[j] = 1.0 / z.F(j, j).hi;
      tr_inv += inv[j] * inv[j];
      double column = inv[j] * inv[j];
      for (unsigned int i = j + 1; i < D; ++i) {
        double t = 0.0;
        for (unsigned int q = j; q < i; ++q) t += z.F(i, q).hi * inv[q];
        inv[i] = -t / z.F(i, i).hi;
        tr_inv += inv[i] * inv[i];
        column += inv[i] * inv[i];
      }
      for (unsigned int i = j; i < D; ++i) {
        tr += z.F(i, j).hi * z.F(i, j).hi;
        if (of_inverse) b0_inverse_diagonal[i] += z.F(i, j).hi * z.F(i, j).hi;
      }
      if (!of_inverse) b0_inverse_diagonal[j] = column;
    }
    const double b0_tr = of_inverse ? tr_inv : tr, b0_inv_tr = of_inverse ? tr : tr_inv;
    if (!std::isfinite(z.logdet)) return z;
    const bool inside = (b0_tr + data.trace) * b0_inv_tr <= nw_B0_range &&
                        nw_range_of(data, mu0.memptr(), b0_tr, b0_inverse_diagonal.data(), D).reach <= nw_mu0_range;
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
// counted, and a fit that counted any says so), in this order: an independence step for B0 from a Wishart law fitted to the
// conditional, the same for B0^-1 (whichever side the prior or the data
// dominate, one of the two fits well), then random-walk steps with step size
// about 2.4 / sqrt(D(D+1)/2) conditional standard deviations.
dd_matrix nw_update_B0(const dd_matrix& F, const dd_matrix& R_P, const double& S, const double& alpha0,
                       const double& nu0, const dd_matrix& Psi0_factor, const nw_data_extent& data,
                       const arma::Col<double>& mu0, nw_truncation& truncated) {
  const unsigned int d = F.rows;
  const double D = static_cast<double>(d);
  // P = Y Y^T, Y = R_P^T
  dd_matrix Y(d, d);
  for (unsigned int j = 0; j < d; ++j)
    for (unsigned int i = j; i < d; ++i) Y(i, j) = R_P(j, i);
  std::vector<const dd_matrix*> P{&Y}, Psi0{&Psi0_factor};
  const gig_law law{S * alpha0 - nu0 - D - 1.0, P, Psi0, false, data, mu0};
  const gig_law inverse_law{-law.c - 2.0 * (D + 1.0), Psi0, P, true, data, mu0};
  factor_state cur = law.state(F);
  if (!dd_positive_diagonal(cur.F)) Rcpp::stop("MGaussian: 'B0' is not positive definite.");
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

