#include <RcppArmadillo.h>

#include "kernels/normal_wishart/factor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "utils/cholesky.h"

// A component's factors in double precision (factor.h): the packed factor
// L = U^-T of B^-1 from the reversed Cholesky factor U of B, the same with a
// rank-one term rotated in, the precision loss of a formed B0 + S that decides
// the rotation form, and the errors of a build that fails.

namespace {

// The packed factor U^-T of B^-1 from the reversed factor C of B (see
// reverse_chol), with its hld; false when hld is not finite.
bool inverse_factor(const arma::Mat<double>& C, double* chol, double& hld) {
  arma::Mat<double> L;
  if (!inverse_factor_of_reverse(C, L)) return false;
  const arma::uword D = C.n_rows;
  hld = 0.0;
  for (arma::uword j = 0; j < D; ++j) hld += std::log(L(j, j));
  const arma::Col<double> p = packed_lower(L);
  std::copy(p.begin(), p.end(), chol);
  return std::isfinite(hld);
}

// C C^T + x x^T for the lower factor C of a reversed matrix (x given reversed,
// and used as scratch): the columns of C take x in by plane rotations, each
// with cosine t / r and sine u / r. Unlike chol_update_raw, whose scaling by
// r / t loses the digits of C once x is many times larger than C, they stay
// exact whatever the size of x. False when a pivot is not finite and positive.
// (The rotations of the rotation form and of the baseline's stacked factors
// are this one in double-double, see rotation_form.cpp.)
bool rotate_in(arma::Mat<double>& C, std::vector<double>& x) {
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

bool nw_try_factor(const arma::Mat<double>& B, double* chol, double& hld) {
  arma::Mat<double> C;
  return reverse_chol(B, C) && inverse_factor(C, chol, hld);
}

nw_build nw_factor_plus(arma::Mat<double> C, const double* w, double* chol, double& hld) {
  const arma::uword D = C.n_rows;
  if (w) {
    // flip(A + w w^T) = C C^T + x x^T with x = w reversed
    std::vector<double> x(D);
    for (arma::uword j = 0; j < D; ++j) {
      if (!std::isfinite(w[D - 1 - j])) return nw_build::out_of_range;
      x[j] = w[D - 1 - j];
    }
    if (!rotate_in(C, x)) return nw_build::out_of_range;
  }
  return inverse_factor(C, chol, hld) ? nw_build::ok : nw_build::out_of_range;
}

nw_build nw_try_factor_plus(const arma::Mat<double>& A, const double* w, double* chol, double& hld) {
  const arma::uword D = A.n_rows;
  for (arma::uword i = 0; i < D; ++i)
    if (!std::isfinite(w[i])) return nw_build::out_of_range;
  arma::Mat<double> C;
  if (!reverse_chol(A, C)) return nw_build::not_positive_definite;
  return nw_factor_plus(std::move(C), w, chol, hld);
}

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

std::vector<double> nw_inverse_diagonal(const double* chol, const unsigned int& D) {
  std::vector<double> out(D, 0.0);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++chol) out[i] += *chol * *chol;
  return out;
}

double nw_inverse_trace(const double* chol, const unsigned int& D) {
  const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
  double tr = 0.0;
  for (std::size_t p = 0; p < P; ++p) tr += chol[p] * chol[p];
  return tr;
}

double nw_scatter_rounding_error(const double* scatter_err, const double* chol, const unsigned int& D) {
  const std::vector<double> inverse = nw_inverse_diagonal(chol, D);
  double sum = 0.0;
  // each root apart, so that no product leaves double range before the sum does
  for (unsigned int i = 0; i < D; ++i) sum += std::sqrt(scatter_err[i]) * std::sqrt(inverse[i]);
  return sum * sum;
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
