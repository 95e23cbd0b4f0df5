#include <RcppArmadillo.h>

#include "kernels/normal_wishart/rotation_form.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "utils/cholesky.h"
#include "utils/double_double.h"

// Roots in double-double (rotation_form.h): a component's root C built from
// B0's root and its rows and moved by plane and hyperbolic rotations, the
// factor L of A^-1 and the whitened vectors taken from it, B0's root from a
// matrix and the refusals of a B0 or Psi0 it cannot hold, and the converters
// between a root and the lower factor F of the baseline update.
//
// The rotations here are factor.cpp's rotate_in (and, hyperbolic, its inverse)
// in double-double, on a packed reversed root. dd_rotate_row_in
// (utils/dd_matrix.cpp) is the same rotation for the baseline's stacked
// factors, whose drawn precisions span 1e-150 to 1e150 and more: it scales
// against overflow and multiplies by reciprocals, which a root of rows within
// the kernel's range does not need. The two stay apart because a fit's draws
// depend on their last bits: either arithmetic in place of the other would
// change every fit that takes that path.

namespace {

// C gains x x^T (x reversed, scratch) by plane rotations.
bool rotate_in(dd_triangle& C, std::vector<dd>& x, const unsigned int& D) {
  for (unsigned int k = 0; k < D; ++k) {
    const dd t = C(k, k), u = x[k];
    const dd r = dd_sqrt(t * t + u * u);
    if (!(r.hi > 0.0) || !dd_finite(r)) return false;
    const dd cs = t / r, sn = u / r;
    C.set(k, k, r);
    for (unsigned int i = k + 1; i < D; ++i) {
      const dd l = C(i, k);
      C.set(i, k, cs * l + sn * x[i]);
      x[i] = cs * x[i] - sn * l;
    }
  }
  return true;
}

// C loses x x^T by hyperbolic rotations; `ratio` is det after / det before.
bool rotate_out(dd_triangle& C, std::vector<dd>& x, const unsigned int& D, double& ratio) {
  ratio = 1.0;
  for (unsigned int k = 0; k < D; ++k) {
    const dd t = C(k, k), u = x[k];
    const dd r2 = (t - u) * (t + u);
    if (!(r2.hi > 0.0) || !dd_finite(r2)) return false;
    const dd r = dd_sqrt(r2);
    const dd cs = r / t, sn = u / t;
    ratio *= cs.hi * cs.hi;
    C.set(k, k, r);
    for (unsigned int i = k + 1; i < D; ++i) {
      const dd l = (C(i, k) - sn * x[i]) / cs;
      C.set(i, k, l);
      x[i] = cs * x[i] - sn * l;
    }
  }
  return true;
}

}  // namespace

bool nw_root_from_rows(const double* B0_root, const arma::Mat<double>& y, const std::vector<unsigned int>& rows,
                       const double* origin, double* root, double* mean_hi, double* mean_lo) {
  const unsigned int D = y.n_cols;
  dd_triangle C(root, D);
  std::copy_n(B0_root, C.size(), root);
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
    if (!rotate_in(C, x, D)) return false;
  }
  for (unsigned int j = 0; j < D; ++j) {
    mean_hi[j] = mean[j].hi;
    mean_lo[j] = mean[j].lo;
  }
  return true;
}

nw_root_status nw_root_update(double* root, const double* v_hi, const double* v_lo, const unsigned int& D,
                              const bool& add) {
  const std::size_t size = static_cast<std::size_t>(D) * (D + 1);
  std::vector<double> copy(root, root + size);
  dd_triangle C(copy.data(), D);
  std::vector<dd> x(D);
  for (unsigned int j = 0; j < D; ++j) x[j] = dd{v_hi[D - 1 - j], v_lo[D - 1 - j]};
  if (add) {
    if (!rotate_in(C, x, D)) return nw_root_status::failed;
  } else {
    double ratio = 0.0;
    if (!rotate_out(C, x, D, ratio)) return nw_root_status::failed;
    if (!(ratio >= nw_root_keep)) return nw_root_status::lost;
  }
  std::copy(copy.begin(), copy.end(), root);
  return nw_root_status::ok;
}

bool nw_inverse_from_root_dd(const double* root, const unsigned int& D, dd_matrix& L, double& hld) {
  // U = flip(C) upper triangular, U(i, j) = C(D-1-i, D-1-j); X = U^-1 by back
  // substitution column by column, L = X^T, as inverse_factor_of_reverse
  const dd_triangle C(root, D);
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
  const dd_triangle C(root, D);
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

namespace {

// The high parts of a root as a matrix.
arma::Mat<double> high_parts(const double* root, const unsigned int& D) {
  return unvec(arma::Col<double>(root, static_cast<arma::uword>(D) * (D + 1) / 2), D);
}

}  // namespace

nw_build nw_factor_from_root(const double* root, const double* w, const unsigned int& D, double* chol, double& hld) {
  return nw_factor_plus(high_parts(root, D), w, chol, hld);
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
  std::vector<double> storage(2 * P, 0.0);
  dd_triangle C(storage.data(), D);
  for (unsigned int j = 0; j < D; ++j) {
    dd v = dd_from(B0(D - 1 - j, D - 1 - j));
    for (unsigned int k = 0; k < j; ++k) v = v - C(j, k) * C(j, k);
    if (!(v.hi > 0.0)) return false;
    const dd cjj = dd_sqrt(v);
    C.set(j, j, cjj);
    for (unsigned int i = j + 1; i < D; ++i) {
      dd a = dd_from(B0(D - 1 - i, D - 1 - j));
      for (unsigned int k = 0; k < j; ++k) a = a - C(i, k) * C(j, k);
      C.set(i, j, a / cjj);
    }
  }
  std::copy(storage.begin(), storage.end(), root);
  return true;
}

bool nw_factor_of_root(const double* root, const unsigned int& D, const bool& exact, double* chol, double& hld) {
  if (exact) return nw_inverse_from_root(root, D, chol, hld) == nw_build::ok;
  return nw_factor_plus(high_parts(root, D), nullptr, chol, hld) == nw_build::ok;
}

nw_build nw_B0_root(const arma::Mat<double>& B0, std::vector<double>& root, double* chol, double& hld,
                    bool& rotation_form) {
  const unsigned int D = B0.n_rows;
  const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
  root.assign(2 * P, 0.0);
  rotation_form = false;
  const bool in_double = nw_matrix_root(B0, false, root.data()) && nw_factor_of_root(root.data(), D, false, chol, hld);
  if (in_double) {
    const std::vector<double> none(P, 0.0);
    rotation_form = nw_precision_loss(B0, none.data(), chol, D) > nw_loss_enter;
  }
  if (in_double && !rotation_form) return nw_build::ok;
  rotation_form = true;
  if (!nw_matrix_root(B0, true, root.data())) return nw_build::not_positive_definite;
  return nw_factor_of_root(root.data(), D, true, chol, hld) ? nw_build::ok : nw_build::out_of_range;
}

void nw_refuse_without_root(const arma::Mat<double>& A, const char* key) {
  const double top = arma::abs(A).max();
  int exponent = 0;
  std::frexp(top, &exponent);
  const arma::Mat<double> scaled = arma::Mat<double>(A).transform([&](double x) { return std::ldexp(x, -exponent); });
  std::vector<double> root(static_cast<std::size_t>(A.n_rows) * (A.n_rows + 1));
  if (!(top > 0.0) || !std::isfinite(top) || !nw_matrix_root(scaled, true, root.data()))
    nw_refuse_not_positive_definite(key);
  const std::string k(key);
  Rcpp::stop("MGaussian: '" + k + "' is positive definite, but its entries are so large that the products its "
             "root takes in double-double leave double range. Give '" + k + "' on the " +
             (k == "Psi0" ? "scale of nu0 times" : "scale of") + " the data's covariance, or rescale the data.");
}

void nw_refuse_root(const nw_build& status, const arma::Mat<double>& A, const char* key) {
  if (status == nw_build::not_positive_definite) nw_refuse_without_root(A, key);
  Rcpp::stop(std::string("MGaussian: '") + key + "' is so near singular that the factor of its inverse leaves "
             "double range. Give '" + key + "' fewer orders of magnitude between its largest and smallest "
             "eigenvalues.");
}

dd_matrix nw_upper_of_root(const double* root, const unsigned int& D) {
  const dd_triangle C(root, D);
  dd_matrix U(D, D);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) U(D - 1 - i, D - 1 - j) = C(i, j);
  return U;
}

dd_matrix nw_lower_of_root(const double* root, const unsigned int& D, const char* key) {
  dd_matrix F;
  if (!dd_lower_factor_of_product(nw_upper_of_root(root, D), F)) nw_refuse_not_positive_definite(key);
  return F;
}

bool nw_root_of_lower(const dd_matrix& F, double* root) {
  const unsigned int D = F.rows;
  // flip(F F^T) = X X^T with X = J F J upper triangular
  dd_matrix X(D, D), C;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) X(D - 1 - i, D - 1 - j) = F(i, j);
  if (!dd_lower_factor_of_product(X, C)) return false;
  dd_triangle out(root, D);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) out.set(i, j, C(i, j));
  return true;
}
