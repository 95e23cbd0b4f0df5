/*
 * Implements the double-double matrix kernels: unpacking packed factors, rotating rows into an
 * upper factor, lower-triangular products, inverses and solves, and the sums of squares of A^T X
 * and A^-1 X. dd_lower_factor_of_product chains routines here: each column of X goes through
 * dd_rotate_row_in, whose rotations use the scaled dd_hypot, and the transposed result is checked
 * by dd_positive_diagonal. Loops visit only the triangle in which a triangular operand can be
 * nonzero. Pivots are turned into reciprocals once per matrix where a routine divides by them
 * repeatedly.
 */
#include "utils/dd_matrix.h"

#include <algorithm>
#include <cmath>

namespace {

// sqrt(t^2 + u^2) without squaring a number beyond 1e150 or below 1e-150.
inline dd dd_hypot(const dd& t, const dd& u) {
  const double m = std::max(std::fabs(t.hi), std::fabs(u.hi));
  if (m == 0.0) return dd{};
  if (m > 1e150 || m < 1e-150) {
    // ilogb(m) is m's binary exponent, so s = 2^-ilogb(m) brings m into [1, 2); m = 1e200 gives s
    // = 2^-664, and multiplying back by 1/s = 2^664 restores the scale.
    const double s = std::ldexp(1.0, -std::ilogb(m));  // a power of two: the scaling is exact
    const dd ts = t * s, us = u * s;
    return dd_sqrt(ts * ts + us * us) * (1.0 / s);
  }
  return dd_sqrt(t * t + u * u);
}

}  // namespace

dd_matrix dd_unpack_lower(const double* packed, const unsigned int& D) {
  dd_matrix L(D, D);
  std::size_t p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) L(i, j) = dd{packed[p], 0.0};
  return L;
}

void dd_rotate_row_in(dd_matrix& R, std::vector<dd>& x) {
  const unsigned int D = R.cols;
  for (unsigned int k = 0; k < D; ++k) {
    // A zero entry needs no rotation; skipping it also leaves R(k, k) untouched when nothing
    // arrives in column k.
    if (x[k].hi == 0.0) continue;
    const dd t = R(k, k), u = x[k];
    const dd r = dd_hypot(t, u);
    const dd rinv = dd_reciprocal(r);
    // r is a square root, so the diagonal stays non-negative; when R(k, k) is zero, cs = 0 and sn
    // = +-1, and row k and the rest of x are exchanged up to sign.
    const dd cs = t * rinv, sn = u * rinv;
    R(k, k) = r;
    x[k] = dd{};
    for (unsigned int j = k + 1; j < D; ++j) {
      const dd a = R(k, j);
      R(k, j) = cs * a + sn * x[j];
      x[j] = cs * x[j] - sn * a;
    }
  }
}

bool dd_lower_factor_of_product(const dd_matrix& X, dd_matrix& T) {
  const unsigned int D = X.rows;
  dd_matrix R(D, D);
  std::vector<dd> x(D);
  // the rows of X^T are the columns of X
  for (unsigned int j = 0; j < X.cols; ++j) {
    for (unsigned int i = 0; i < D; ++i) x[i] = X(i, j);
    // Rotations preserve R^T R + x x^T, so after every column R^T R = X X^T, and T = R^T below
    // gives T T^T = X X^T.
    dd_rotate_row_in(R, x);
  }
  T = dd_matrix(D, D);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) T(i, j) = R(j, i);
  return dd_positive_diagonal(T);
}

dd_matrix dd_lower_times(const dd_matrix& A, const double* X, const unsigned int& D) {
  dd_matrix P(D, D);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i) {
      dd s;
      for (unsigned int k = j; k <= i; ++k) s = s + A(i, k) * X[static_cast<std::size_t>(j) * D + k];
      P(i, j) = s;
    }
  return P;
}

dd_matrix dd_lower_inverse(const dd_matrix& L) {
  const unsigned int D = L.rows;
  dd_matrix X(D, D);
  std::vector<dd> inv(D);
  for (unsigned int i = 0; i < D; ++i) inv[i] = dd_reciprocal(L(i, i));
  for (unsigned int j = 0; j < D; ++j) {
    X(j, j) = inv[j];
    for (unsigned int i = j + 1; i < D; ++i) {
      dd s;
      for (unsigned int k = j; k < i; ++k) s = s + L(i, k) * X(k, j);
      // Forward substitution down column j: X(i, j) = -(sum of L(i, k) X(k, j) over k from j to
      // i-1) / L(i, i). For L = [[2, 0], [1, 4]]: X(0,0) = 0.5, X(1,0) = -0.5 * 0.25 = -0.125,
      // X(1,1) = 0.25.
      X(i, j) = -(s * inv[i]);
    }
  }
  return X;
}

void dd_solve_lower_transposed(const double* A, const unsigned int& D, std::vector<dd>& b) {
  for (unsigned int i = D; i-- > 0;) {
    dd s = b[i];
    // A^T(i, k) = A(k, i) sits at A[i * D + k] in column-major order, so only A's lower triangle
    // is read; rows run bottom up because A^T is upper triangular.
    for (unsigned int k = i + 1; k < D; ++k) s = s - b[k] * A[static_cast<std::size_t>(i) * D + k];
    b[i] = dd_divide(s, A[static_cast<std::size_t>(i) * D + i]);
  }
}

void dd_triangular_solve(const dd_matrix& T, const bool& lower, const bool& transposed, std::vector<dd>& b) {
  const unsigned int D = T.rows;
  // the matrix solved with is lower triangular when exactly one of the two holds;
  // entry (i, k) of it is T(i, k), or T(k, i) when transposed
  if (lower != transposed) {
    for (unsigned int i = 0; i < D; ++i) {
      dd s = b[i];
      if (transposed)
        for (unsigned int k = 0; k < i; ++k) s = s - T(k, i) * b[k];
      else
        for (unsigned int k = 0; k < i; ++k) s = s - T(i, k) * b[k];
      b[i] = s / T(i, i);
    }
  } else {
    for (unsigned int i = D; i-- > 0;) {
      dd s = b[i];
      if (transposed)
        for (unsigned int k = i + 1; k < D; ++k) s = s - T(k, i) * b[k];
      else
        for (unsigned int k = i + 1; k < D; ++k) s = s - T(i, k) * b[k];
      b[i] = s / T(i, i);
    }
  }
}

namespace {

// The first row of column j of X that is not zero (X lower triangular: j).
inline unsigned int first_nonzero(const dd_matrix& X, const unsigned int& j) {
  unsigned int i = 0;
  while (i < X.rows && X(i, j).hi == 0.0 && X(i, j).lo == 0.0) ++i;
  return i;
}

}  // namespace

dd dd_frobenius_lower_t_times(const dd_matrix& A, const dd_matrix& X) {
  const unsigned int D = A.rows;
  dd total;
  for (unsigned int j = 0; j < X.cols; ++j) {
    const unsigned int top = first_nonzero(X, j);
    for (unsigned int i = 0; i < D; ++i) {
      // (A^T X)(i, j) = sum_{k >= i} A(k, i) X(k, j)
      dd s;
      // Rows of X above top are zero, so k starts at the later of i and top; an all-zero column
      // gives top = rows and adds only zero sums.
      for (unsigned int k = std::max(i, top); k < D; ++k) s = s + A(k, i) * X(k, j);
      total = total + s * s;
    }
  }
  return total;
}

dd dd_frobenius_lower_solve(const dd_matrix& A, const dd_matrix& X) {
  const unsigned int D = A.rows;
  std::vector<dd> inv(D), b(D);
  for (unsigned int i = 0; i < D; ++i) inv[i] = dd_reciprocal(A(i, i));
  dd total;
  for (unsigned int j = 0; j < X.cols; ++j) {
    // forward substitution from the first row that is not zero (the rows above give zeros)
    const unsigned int top = first_nonzero(X, j);
    for (unsigned int i = top; i < D; ++i) {
      dd s = X(i, j);
      // b is reused across columns, but stale entries are never read: k runs from top, and every
      // b[k] used was written for this column.
      for (unsigned int k = top; k < i; ++k) s = s - A(i, k) * b[k];
      b[i] = s * inv[i];
      total = total + b[i] * b[i];
    }
  }
  return total;
}

double dd_log_diag(const dd_matrix& A) {
  double s = 0.0;
  for (unsigned int i = 0; i < A.rows; ++i) s += dd_log(A(i, i));
  return s;
}

dd_matrix dd_from_doubles(const double* x, const unsigned int& rows, const unsigned int& cols) {
  dd_matrix A(rows, cols);
  for (std::size_t p = 0; p < A.v.size(); ++p) A.v[p] = dd_from(x[p]);
  return A;
}

bool dd_positive_diagonal(const dd_matrix& A) {
  for (const dd& a : A.v)
    if (!dd_finite(a)) return false;
  // min(rows, cols) lets a non-square matrix be checked; a NaN diagonal also fails the >
  // comparison.
  for (unsigned int i = 0; i < std::min(A.rows, A.cols); ++i)
    if (!(A(i, i).hi > 0.0)) return false;
  return true;
}
