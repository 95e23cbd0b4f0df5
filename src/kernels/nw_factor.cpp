#include <RcppArmadillo.h>

#include "kernels/nw_factor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "utils/cholesky.h"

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
// false when the result would not be positive definite. `ratio` receives
// det(C' C'^T) / det(C C^T), the product of the squared cosines.
bool nw_rotate_out(arma::Mat<double>& C, std::vector<double>& x, double& ratio) {
  const arma::uword D = C.n_rows;
  ratio = 1.0;
  for (arma::uword k = 0; k < D; ++k) {
    const double t = C(k, k), u = x[k];
    const double r2 = (t - u) * (t + u);
    if (!(r2 > 0.0) || !std::isfinite(r2)) return false;
    const double r = std::sqrt(r2);
    const double cs = r / t, sn = u / t;
    ratio *= cs * cs;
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
                       const double* origin, const double* ybar, double* root) {
  const arma::uword D = B0.n_rows;
  arma::Mat<double> C;
  if (!reverse_chol(B0, C)) return false;
  std::vector<double> x(D);
  for (const unsigned int& r : rows) {
    if (r >= y.n_rows) return false;
    for (arma::uword j = 0; j < D; ++j) x[j] = (y(r, D - 1 - j) - origin[D - 1 - j]) - ybar[D - 1 - j];
    if (!nw_rotate_in(C, x)) return false;
  }
  pack_root(C, root);
  return true;
}

nw_root_status nw_root_update(double* root, double* v, const unsigned int& D, const bool& add) {
  arma::Mat<double> C = unpack_root(root, D);
  std::vector<double> x(D);
  for (unsigned int j = 0; j < D; ++j) x[j] = v[D - 1 - j];
  if (add) {
    if (!nw_rotate_in(C, x)) return nw_root_status::failed;
  } else {
    double ratio = 0.0;
    if (!nw_rotate_out(C, x, ratio)) return nw_root_status::failed;
    if (!(ratio >= nw_root_keep)) return nw_root_status::lost;
  }
  pack_root(C, root);
  return nw_root_status::ok;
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

void nw_build_error(const nw_build& status) {
  if (status == nw_build::out_of_range)
    Rcpp::stop("MGaussian: the prior mean 'mu0' lies so far from the data that a component's scale matrix "
               "(B0 plus its scatter plus the prior-mean term) cannot be held in double precision. Centre the "
               "data or set 'mu0' near them.");
  Rcpp::stop("MGaussian: a component's scale matrix (B0 plus the scatter of its observations) is not positive "
             "definite in double precision: the data spread far more than 'B0' allows for. Rescale the data, or "
             "give 'B0' on the scale of the data's covariance.");
}
