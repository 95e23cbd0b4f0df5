#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <limits>

#include "utils/packed.h"

// Unrolls a loop by up to TORVANE_UNROLL_COUNT: whole where its trip count is a
// compile-time constant up to it (the dense kernel's factors with D fixed, whose
// dimensions must not exceed it: see NW_FIXED_DIMENSIONS), in steps of it with a
// remainder where the count is known only at run time (the same template with
// D = 0). Either way every operation stays in its order, so the results are those
// of the plain loop bit for bit.
#define TORVANE_UNROLL_COUNT 12
// (the count expanded before the pragma's text is formed)
#define TORVANE_UNROLL_PRAGMA_TEXT(text) _Pragma(#text)
#define TORVANE_UNROLL_PRAGMA(text) TORVANE_UNROLL_PRAGMA_TEXT(text)
#if defined(__clang__)
#define TORVANE_UNROLL TORVANE_UNROLL_PRAGMA(unroll TORVANE_UNROLL_COUNT)
#elif defined(__GNUC__) && __GNUC__ >= 8
#define TORVANE_UNROLL TORVANE_UNROLL_PRAGMA(GCC unroll TORVANE_UNROLL_COUNT)
#else
#define TORVANE_UNROLL
#endif

// ---------------------------------------------------------------------------
// Packed lower Cholesky factors, laid out as utils/packed.h says (packed_at).
// ---------------------------------------------------------------------------

// The d x d matrix that holds the position of L(i, j) at (i, j) and (j, i).
arma::Mat<unsigned int> packed_chol_index(const unsigned int& d);

// Sum of log L(i, i): half the log determinant of L L^T; 0 for d = 0.
double half_log_det_chol(const arma::Col<double>& L, const unsigned int& d);

// L^T x and L x.
arma::Col<double> prod_Rchol_x(const arma::Col<double>& x, const arma::Col<double>& L,
                               const arma::Mat<unsigned int>& index, const unsigned int& d);
arma::Col<double> prod_Lchol_x(const arma::Col<double>& x, const arma::Col<double>& L,
                               const arma::Mat<unsigned int>& index, const unsigned int& d);

// Packed values to the full lower-triangular d x d matrix, and back.
arma::Mat<double> unvec(const arma::Col<double>& L, const unsigned int& d);
arma::Col<double> packed_lower(const arma::Mat<double>& L);

// Factor of L L^T + x x^T (up) or L L^T - x x^T (down); works on copies.
// "Downdate would destroy positive definiteness." when the result is not
// positive definite.
arma::Col<double> chol_update(arma::Col<double> L, arma::Col<double> x,
                              const arma::Mat<unsigned int>& index, const bool& up);

// The same in place, for hot loops that own their scratch: L and x are
// overwritten (x is consumed). On an error L is left partly updated.
void chol_update_in_place(arma::Col<double>& L, arma::Col<double>& x,
                          const arma::Mat<unsigned int>& index, const bool& up);

// Outcome of a rank-one change on raw storage.
enum class chol_status { ok, not_positive_definite, not_finite };

// The rank-one change on raw packed storage of order d (d(d+1)/2 values in L,
// d in x, x consumed), without raising: callers that can rebuild a factor
// from other statistics decide what a failure means. On a failure L is left
// partly updated. N > 0 fixes d = N at compile time (the loops unrolled whole).
template <unsigned int N = 0>
inline chol_status chol_update_raw(double* L, double* x, const unsigned int& d_, const bool& up) {
  const unsigned int d = N > 0 ? N : d_;
  double* diag = L;  // L(k, k); column k below it follows contiguously
  TORVANE_UNROLL
  for (unsigned int k = 0; k < d; ++k) {
    const double t = *diag;
    const double u = x[k];
    const double v = up ? t * t + u * u : t * t - u * u;
    // A NaN must stop here too: it would otherwise spread silently through
    // every later column of the factor.
    if (!up && !(v > 0.0)) return chol_status::not_positive_definite;
    if (!(v > 0.0) || !(v < std::numeric_limits<double>::infinity())) return chol_status::not_finite;
    const double r = std::sqrt(v);
    *diag = r;
    const unsigned int len = d - k - 1;
    if (len > 0) {
      const double a = r / t;
      const double b = u / t;
      // one division per column; the loops then vectorise
      const double inv_a = t / r;
      const double c = up ? b : -b;
      double* lp = diag + 1;
      double* xk = x + k + 1;
      TORVANE_UNROLL
      for (unsigned int i = 0; i < len; ++i) {
        lp[i] = (lp[i] + c * xk[i]) * inv_a;
        xk[i] = a * xk[i] - b * lp[i];
      }
    }
    diag += d - k;
  }
  return chol_status::ok;
}

// Factor of (S^-1 + x x^T)^-1 (add) or (S^-1 - x x^T)^-1 (remove), S = L L^T.
arma::Col<double> SM_update(const arma::Col<double>& x, const arma::Col<double>& L,
                            const arma::Mat<unsigned int>& index, const bool& add);

// (L L^T)^-1 as a full matrix.
arma::Mat<double> inv_outer_chol(const arma::Col<double>& L, const arma::Mat<unsigned int>& index,
                                 const unsigned int& d);

// Factors of the inverse of a symmetric positive definite S without forming it,
// for an S too ill-conditioned for a computed inverse to factorise. reverse_chol
// gives the lower Cholesky factor C of S with rows and columns reversed, so that
// S = U U^T with U = flip(C) upper triangular (the upper triangle of S is read;
// false when S is not finite or not positive definite). inverse_factor_of_reverse
// then gives L = U^-T, lower triangular with L L^T = S^-1 (false when the
// triangular inverse fails). lower_factor_of_inverse does both and also refuses an
// L beyond double range.
//
// Both are plain loops (column Cholesky, back substitution), with no call into the
// BLAS or LAPACK that R is linked to: the last bits of those depend on the
// implementation (reference, OpenBLAS, MKL) and, for OpenBLAS, on its number of
// threads, while these give the same numbers wherever the package is built without
// fused multiply-adds. The dense kernel builds every factor of its moves with them.
bool reverse_chol(const arma::Mat<double>& S, arma::Mat<double>& C);
bool inverse_factor_of_reverse(const arma::Mat<double>& C, arma::Mat<double>& L);
bool lower_factor_of_inverse(const arma::Mat<double>& S, arma::Mat<double>& L);

// Products and a solve with triangular matrices by plain loops, for the draws
// that must repeat whichever BLAS R uses (Armadillo hands products of matrices
// larger than 4 x 4, and every triangular solve, to the BLAS and LAPACK): the
// sums run in the order of the reference BLAS, term by term.
// L A for lower-triangular L and A (the product is lower triangular).
arma::Mat<double> lower_product(const arma::Mat<double>& L, const arma::Mat<double>& A);
// M M^T for a lower-triangular M, both triangles.
arma::Mat<double> lower_outer(const arma::Mat<double>& M);
// x = R^-1 b for an upper-triangular R with a nonzero diagonal.
arma::Col<double> upper_solve(const arma::Mat<double>& R, arma::Col<double> b);

// E with E E^T = A for a symmetric positive semi-definite A: eigenvectors
// scaled by the square roots of their eigenvalues.
arma::Mat<double> decompose(const arma::Mat<double>& A);

// Sum of the diagonal.
double trace(const arma::Mat<double>& A);

// Eigenvalues (ascending) and eigenvectors (columns) of a symmetric matrix by
// cyclic Jacobi rotations: plain loops, so that the results repeat whichever
// LAPACK R uses. For the small matrices that shape proposals (D x D). False
// when A is not finite.
bool sym_eigen(const arma::Mat<double>& A, arma::Col<double>& values, arma::Mat<double>& vectors);
