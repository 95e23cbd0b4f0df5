#include <RcppArmadillo.h>

#include "kernels/normal_wishart/factor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "utils/cholesky.h"
#include "utils/double_double.h"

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

// The high parts of the packed root as a matrix.
arma::Mat<double> unpack_root(const double* root, const unsigned int& D) {
  return unvec(arma::Col<double>(root, static_cast<arma::uword>(D) * (D + 1) / 2), D);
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

namespace {

// Entry (i, j), i >= j, of a D x D lower triangle packed by columns.
inline std::size_t packed_at(const unsigned int& i, const unsigned int& j, const unsigned int& D) {
  return static_cast<std::size_t>(j) * D - static_cast<std::size_t>(j) * (j - 1) / 2 + (i - j);
}

// C in double-double, packed lower by columns as the root stores it.
class dd_root {
 public:
  explicit dd_root(const unsigned int& D) : D_(D), v_(static_cast<std::size_t>(D) * (D + 1) / 2) {}
  dd& operator()(const unsigned int& i, const unsigned int& j) { return v_[packed_at(i, j, D_)]; }
  void load(const double* root) {
    const std::size_t P = v_.size();
    for (std::size_t p = 0; p < P; ++p) v_[p] = dd{root[p], root[P + p]};
  }
  void store(double* root) const {
    const std::size_t P = v_.size();
    for (std::size_t p = 0; p < P; ++p) {
      root[p] = v_[p].hi;
      root[P + p] = v_[p].lo;
    }
  }

 private:
  unsigned int D_;
  std::vector<dd> v_;
};

// The stored root read in place, for the computations that only read it.
class dd_root_view {
 public:
  dd_root_view(const double* root, const unsigned int& D)
      : root_(root), D_(D), P_(static_cast<std::size_t>(D) * (D + 1) / 2) {}
  dd operator()(const unsigned int& i, const unsigned int& j) const {
    const std::size_t p = packed_at(i, j, D_);
    return dd{root_[p], root_[P_ + p]};
  }

 private:
  const double* root_;
  unsigned int D_;
  std::size_t P_;
};

// nw_rotate_in and nw_rotate_out in double-double (x reversed, scratch).
bool dd_rotate_in(dd_root& C, std::vector<dd>& x, const unsigned int& D) {
  for (unsigned int k = 0; k < D; ++k) {
    const dd t = C(k, k), u = x[k];
    const dd r = dd_sqrt(t * t + u * u);
    if (!(r.hi > 0.0) || !dd_finite(r)) return false;
    const dd cs = t / r, sn = u / r;
    C(k, k) = r;
    for (unsigned int i = k + 1; i < D; ++i) {
      const dd l = C(i, k);
      C(i, k) = cs * l + sn * x[i];
      x[i] = cs * x[i] - sn * l;
    }
  }
  return true;
}

bool dd_rotate_out(dd_root& C, std::vector<dd>& x, const unsigned int& D, double& ratio) {
  ratio = 1.0;
  for (unsigned int k = 0; k < D; ++k) {
    const dd t = C(k, k), u = x[k];
    const dd r2 = (t - u) * (t + u);
    if (!(r2.hi > 0.0) || !dd_finite(r2)) return false;
    const dd r = dd_sqrt(r2);
    const dd cs = r / t, sn = u / t;
    ratio *= cs.hi * cs.hi;
    C(k, k) = r;
    for (unsigned int i = k + 1; i < D; ++i) {
      const dd l = (C(i, k) - sn * x[i]) / cs;
      C(i, k) = l;
      x[i] = cs * x[i] - sn * l;
    }
  }
  return true;
}

}  // namespace

bool nw_root_from_rows(const double* B0_root, const arma::Mat<double>& y, const std::vector<unsigned int>& rows,
                       const double* origin, double* root, double* mean_hi, double* mean_lo) {
  const unsigned int D = y.n_cols;
  dd_root C(D);
  C.load(B0_root);
  // the mean of the rows relative to the origin: y - o is exact as a double-double
  std::vector<dd> mean(D);
  for (const unsigned int& r : rows) {
    if (r >= y.n_rows) return false;
    for (unsigned int j = 0; j < D; ++j) mean[j] = mean[j] + dd_two_sum(y(r, j), -origin[j]);
  }
  const dd n = dd_from(static_cast<double>(rows.size()));
  if (!rows.empty())
    for (unsigned int j = 0; j < D; ++j) mean[j] = mean[j] / n;
  std::vector<dd> x(D);
  for (const unsigned int& r : rows) {
    for (unsigned int j = 0; j < D; ++j) {
      const unsigned int c = D - 1 - j;
      x[j] = dd_two_sum(y(r, c), -origin[c]) - mean[c];
    }
    if (!dd_rotate_in(C, x, D)) return false;
  }
  C.store(root);
  for (unsigned int j = 0; j < D; ++j) {
    mean_hi[j] = mean[j].hi;
    mean_lo[j] = mean[j].lo;
  }
  return true;
}

nw_root_status nw_root_update(double* root, const double* v_hi, const double* v_lo, const unsigned int& D,
                              const bool& add) {
  dd_root C(D);
  C.load(root);
  std::vector<dd> x(D);
  for (unsigned int j = 0; j < D; ++j) x[j] = dd{v_hi[D - 1 - j], v_lo[D - 1 - j]};
  if (add) {
    if (!dd_rotate_in(C, x, D)) return nw_root_status::failed;
  } else {
    double ratio = 0.0;
    if (!dd_rotate_out(C, x, D, ratio)) return nw_root_status::failed;
    if (!(ratio >= nw_root_keep)) return nw_root_status::lost;
  }
  C.store(root);
  return nw_root_status::ok;
}

bool nw_inverse_from_root_dd(const double* root, const unsigned int& D, dd_matrix& L, double& hld) {
  // U = flip(C) upper triangular, U(i, j) = C(D-1-i, D-1-j); X = U^-1 by back
  // substitution column by column, L = X^T, as inverse_factor_of_reverse
  const dd_root_view C(root, D);
  auto U = [&](const unsigned int& i, const unsigned int& j) { return C(D - 1 - i, D - 1 - j); };
  L = dd_matrix(D, D);
  hld = 0.0;
  for (unsigned int j = 0; j < D; ++j) {
    const dd ujj = U(j, j);
    if (!(ujj.hi > 0.0)) return false;
    hld -= dd_log(ujj);
    L(j, j) = dd_from(1.0) / ujj;
    for (unsigned int ii = j; ii-- > 0;) {
      dd s;
      for (unsigned int k = ii + 1; k <= j; ++k) s = s + U(ii, k) * L(j, k);
      L(j, ii) = -(s / U(ii, ii));
    }
  }
  return true;
}

nw_build nw_inverse_from_root(const double* root, const unsigned int& D, double* chol, double& hld) {
  dd_matrix L;
  if (!nw_inverse_from_root_dd(root, D, L, hld)) return nw_build::out_of_range;
  std::size_t p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) chol[p++] = L(i, j).hi + L(i, j).lo;
  if (!std::isfinite(hld)) return nw_build::out_of_range;
  for (std::size_t q = 0; q < p; ++q)
    if (!std::isfinite(chol[q])) return nw_build::out_of_range;
  return nw_build::ok;
}

void nw_root_solve(const double* root, const dd* w, const unsigned int& D, dd* x) {
  const dd_root_view C(root, D);
  auto U = [&](const unsigned int& i, const unsigned int& j) { return C(D - 1 - i, D - 1 - j); };
  for (unsigned int ii = D; ii-- > 0;) {
    dd s = w[ii];
    for (unsigned int k = ii + 1; k < D; ++k) s = s - U(ii, k) * x[k];
    x[ii] = s / U(ii, ii);
  }
}

bool nw_root_whiten(const double* root, const double* w_hi, const double* w_lo, const unsigned int& D, double* v) {
  std::vector<dd> w(D), x(D);
  for (unsigned int i = 0; i < D; ++i) w[i] = dd{w_hi[i], w_lo ? w_lo[i] : 0.0};
  nw_root_solve(root, w.data(), D, x.data());
  bool finite = true;
  for (unsigned int i = 0; i < D; ++i) {
    v[i] = x[i].hi + x[i].lo;
    finite = finite && std::isfinite(v[i]);
  }
  return finite;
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

bool nw_matrix_root(const arma::Mat<double>& B0, const bool& exact, double* root) {
  const unsigned int D = B0.n_rows;
  const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
  if (!exact) {
    arma::Mat<double> C0;
    if (!reverse_chol(B0, C0)) return false;
    std::size_t p = 0;
    for (unsigned int j = 0; j < D; ++j)
      for (unsigned int i = j; i < D; ++i, ++p) {
        root[p] = C0(i, j);
        root[P + p] = 0.0;
      }
    return true;
  }
  // reverse_chol in double-double: A = flip(B0), A(i, j) = B0(D-1-i, D-1-j)
  if (!B0.is_finite()) return false;
  dd_root C(D);
  for (unsigned int j = 0; j < D; ++j) {
    dd v = dd_from(B0(D - 1 - j, D - 1 - j));
    for (unsigned int k = 0; k < j; ++k) v = v - C(j, k) * C(j, k);
    if (!(v.hi > 0.0)) return false;
    const dd cjj = dd_sqrt(v);
    C(j, j) = cjj;
    for (unsigned int i = j + 1; i < D; ++i) {
      dd a = dd_from(B0(D - 1 - i, D - 1 - j));
      for (unsigned int k = 0; k < j; ++k) a = a - C(i, k) * C(j, k);
      C(i, j) = a / cjj;
    }
  }
  C.store(root);
  return true;
}

bool nw_factor_of_root(const double* root, const unsigned int& D, const bool& exact, double* chol, double& hld) {
  if (exact) return nw_inverse_from_root(root, D, chol, hld) == nw_build::ok;
  return nw_inverse_factor(unpack_root(root, D), chol, hld);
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
