#pragma once

#include <cmath>
#include <vector>

#include "utils/double_double.h"
#include "utils/packed.h"

// Small dense matrices in double-double, for the computations whose matrices
// span more orders of magnitude than a double holds digits: the factors of a
// scale matrix B_k = B0 + S_k + c_k w w^T 1e20 times stronger along w than
// across it, or of a sampled B0 that took the data's offset from mu0 in one
// direction. A D x D matrix formed from such factors in double precision keeps
// nothing of its weak directions (eps times the strong ones swamps them);
// its factors kept in double-double, and every product, solve and rotation
// taken in double-double, keep 1e-32 of the strong directions instead.
//
// Plain loops throughout, with no call into R's BLAS or LAPACK, so that the
// results repeat whichever library R is linked to.

struct dd_matrix {
  unsigned int rows = 0, cols = 0;
  std::vector<dd> v;  // column-major
  dd_matrix() = default;
  dd_matrix(const unsigned int& r, const unsigned int& c) : rows(r), cols(c), v(static_cast<std::size_t>(r) * c) {}
  dd& operator()(const unsigned int& i, const unsigned int& j) { return v[static_cast<std::size_t>(j) * rows + i]; }
  const dd& operator()(const unsigned int& i, const unsigned int& j) const {
    return v[static_cast<std::size_t>(j) * rows + i];
  }
};

inline dd dd_square(const dd& a) { return a * a; }

// 1 / b and a / b for a double b, to some 2^-104 of the result: fewer steps than
// the general division, for the factorisations that divide by every pivot.
inline dd dd_reciprocal(const dd& b) {
  const double q1 = 1.0 / b.hi;
  const dd r = dd_from(1.0) - b * q1;
  return dd_quick_two_sum(q1, r.hi / b.hi);
}
inline dd dd_divide(const dd& a, const double& b) {
  const double q1 = a.hi / b;
  const dd r = a - dd_two_prod(q1, b);
  return dd_quick_two_sum(q1, r.hi / b);
}

// A lower triangle in double-double packed by columns (entry (i, j), i >= j, at
// packed_at(i, j, D)), its D (D + 1) / 2 high parts first and then as many low
// parts: the one form a triangle of double-doubles is kept in between
// computations (a component's root within the component's state, B0's and
// Psi0's roots in vectors of their own). It reads and writes that storage in
// place; a computation that may fail part way works on a copy.
class dd_triangle {
 public:
  dd_triangle(double* data, const unsigned int& D)
      : p_(data), D_(D), P_(static_cast<std::size_t>(D) * (D + 1) / 2) {}
  // read-only use of const storage: set() must not be called on it
  dd_triangle(const double* data, const unsigned int& D) : dd_triangle(const_cast<double*>(data), D) {}
  dd operator()(const unsigned int& i, const unsigned int& j) const {
    const std::size_t q = packed_at(i, j, D_);
    return dd{p_[q], p_[P_ + q]};
  }
  void set(const unsigned int& i, const unsigned int& j, const dd& v) {
    const std::size_t q = packed_at(i, j, D_);
    p_[q] = v.hi;
    p_[P_ + q] = v.lo;
  }
  unsigned int dim() const { return D_; }
  // the number of doubles the storage holds
  std::size_t size() const { return 2 * P_; }

 private:
  double* p_;
  unsigned int D_;
  std::size_t P_;
};

// The D x D lower triangle of a packed factor of doubles (column by column from
// the diagonal down).
dd_matrix dd_unpack_lower(const double* packed, const unsigned int& D);

// A upper-triangular R (R^T R = sum of x x^T over the rows x taken in so far)
// gains the row x (consumed) by plane rotations. R may start at zero. R keeps
// a non-negative diagonal. Its rotations are scaled against overflow (the
// baseline's stacked factors span 1e-150 to 1e150 and beyond) and skip zero
// entries; the rotation form's roots keep rotations of their own arithmetic
// (see kernels/normal_wishart/rotation_form.cpp).
void dd_rotate_row_in(dd_matrix& R, std::vector<dd>& x);

// The lower-triangular T with a non-negative diagonal and T T^T = X X^T, for a
// square X: the rows of X^T rotated into an upper factor (a QR decomposition of
// X^T). False when T is singular or not finite.
bool dd_lower_factor_of_product(const dd_matrix& X, dd_matrix& T);

// A X for a lower-triangular dd A and a lower-triangular double X (both D x D):
// the product is lower triangular.
dd_matrix dd_lower_times(const dd_matrix& A, const double* X, const unsigned int& D);

// The inverse of a lower-triangular matrix with a nonzero diagonal (lower).
dd_matrix dd_lower_inverse(const dd_matrix& L);

// Solves A^T x = b in place, A a D x D lower-triangular matrix of doubles
// (column-major) with a nonzero diagonal.
void dd_solve_lower_transposed(const double* A, const unsigned int& D, std::vector<dd>& b);

// Solves with a triangular matrix T (lower when `lower`, else upper), or with its
// transpose (`transposed`), in place on b.
void dd_triangular_solve(const dd_matrix& T, const bool& lower, const bool& transposed, std::vector<dd>& b);

// sum of squares of every entry of A^T X (A, X square, A lower triangular).
dd dd_frobenius_lower_t_times(const dd_matrix& A, const dd_matrix& X);

// sum of squares of every entry of A^-1 X (A lower triangular with a nonzero
// diagonal, X square).
dd dd_frobenius_lower_solve(const dd_matrix& A, const dd_matrix& X);

// sum of log of the diagonal.
double dd_log_diag(const dd_matrix& A);

// A matrix of doubles as a dd matrix.
dd_matrix dd_from_doubles(const double* x, const unsigned int& rows, const unsigned int& cols);

// Whether every entry is finite and the diagonal positive.
bool dd_positive_diagonal(const dd_matrix& A);
