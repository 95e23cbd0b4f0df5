#pragma once
#include <RcppArmadillo.h>

#include <vector>

#include "utils/dd_matrix.h"
#include "utils/double_double.h"

// Factors of a Normal-Wishart component's scale matrix B_k = B0 + S_k + c_k w w^T
// (see nw_component.h): the packed lower factor L_k with L_k L_k^T = B_k^-1 and
// hld_k = sum log diag(L_k) = -0.5 log det B_k, built without forming B_k^-1,
// and the rotation form that holds B0 + S_k as a reversed lower factor where the
// formed sum would lose its weak directions.
//
// Packed factors hold the lower triangle column by column (column j from its
// diagonal down), the layout of `packed_chol_index`.

// |L^T e|^2 for a packed lower factor.
inline double nw_quad(const double* L, const double* e, const unsigned int& D) {
  double s = 0.0;
  for (unsigned int a = 0; a < D; ++a) {
    double x = 0.0;
    for (unsigned int i = a; i < D; ++i) x += L[i - a] * e[i];
    s += x * x;
    L += D - a;
  }
  return s;
}

// out = L^T x.
inline void nw_Rx(const double* L, const double* x, double* out, const unsigned int& D) {
  for (unsigned int a = 0; a < D; ++a) {
    double s = 0.0;
    for (unsigned int i = a; i < D; ++i) s += L[i - a] * x[i];
    out[a] = s;
    L += D - a;
  }
}

// out = c L x.
inline void nw_Lx(const double* L, const double* x, const double& c, double* out, const unsigned int& D) {
  for (unsigned int i = 0; i < D; ++i) out[i] = 0.0;
  for (unsigned int j = 0; j < D; ++j) {
    const double xj = c * x[j];
    for (unsigned int i = j; i < D; ++i) out[i] += L[i - j] * xj;
    L += D - j;
  }
}

// The packed lower factor L with L L^T = B^-1 of a symmetric positive definite
// B, written to `chol`; returns sum log diag(L). B = U U^T with U upper
// triangular (the Cholesky factor of B with rows and columns reversed), so
// L = U^-T: one factorisation and one triangular inverse, no inverse of B.
double nw_factor(const arma::Mat<double>& B, double* chol);

// The same without raising: false when B is not positive definite.
bool nw_try_factor(const arma::Mat<double>& B, double* chol, double& hld);

// Outcome of building a component's factor from its statistics.
enum class nw_build { ok, not_positive_definite, out_of_range };

// The factor (as nw_try_factor writes it) of A + w w^T, A = B0 + S symmetric
// positive definite, without forming the sum: the reverse Cholesky factor of
// A gains w by a rank-one update (stable for any size of w), then is inverted.
// out_of_range: w, the update or the result is not finite.
nw_build nw_try_factor_plus(const arma::Mat<double>& A, const double* w, double* chol, double& hld);

// Ill-conditioned components. Where the scatter of a component is far larger
// than B0 in some directions and not in others (rows of two groups far apart,
// or a scatter 1e16 times B0), B0 + S formed in double precision keeps only
// eps |S| of the weak directions, and so does any factor built from it or
// changed by rank-one updates of L_k. Such a component is held instead by the
// lower factor C of flip(B0 + S) (B0 + S = U U^T, U = flip(C) upper), built
// from B0 and the centred member rows by plane rotations and then moved by a
// rotation per added row and a hyperbolic rotation per removed one: errors
// of eps times the rows, not of eps times their squares. L_k then follows from
// C and the prior-mean term at every move, O(D^3).

// The relative error, in its weakest direction, of B0 + S formed in double
// precision. Forming it errs by about eps sqrt(A_ii A_jj) in entry (i, j),
// A = B0 + S, so that the error relative to v^T B_k v is at most
// eps D sum_i A_ii (B_k^-1)_ii, computed from the factor L of B_k^-1. The
// bound does not change with the units of the coordinates: it grows only
// where B_k is ill-conditioned after scaling them to a unit diagonal.
double nw_precision_loss(const arma::Mat<double>& B0, const double* scatter, const double* chol,
                         const unsigned int& D);

// A component enters the rotation form when that loss exceeds the first bound
// and leaves it when it falls below the second (ordinary data, whatever their
// units, stay near D^2 eps; rows of two groups 1e3 standard deviations apart
// reach 1e-10, 1e4 apart 1e-8).
constexpr double nw_loss_enter = 1e-9;
constexpr double nw_loss_exit = 1e-11;

// A factor in the rotation form is rebuilt from the rows after this many
// moves, and at least as many as the component has members (amortised O(D^2)
// a move): hyperbolic rotations add up rounding a little faster than the
// rotations of a fresh build.
constexpr double nw_root_moves = 64;

// The root C is kept in double-double (utils/double_double.h), as `root`:
// n_packed high parts, then n_packed low parts. A component held by it mixes
// directions of very different sizes (rows of groups 1e11 apart, say), where
// each rounding of a row or of C to a double would move the weak directions by
// eps times the strong ones: 1e-5 of the spread within the groups, and as much
// of the log determinant. So the rows are centred, and C is built and moved,
// in double-double, and its log determinant and the whitened prior-mean term
// are taken from it in double-double too.

// C from B0's own root C0 (flip(B0) = C0 C0^T, packed as a root is: n_packed
// high parts, then n_packed low parts) and the rows (y_i - o) - mean of the
// given rows, the mean (relative to the origin o) taken in double-double and
// returned as mean_hi + mean_lo; false when a pivot leaves double range.
bool nw_root_from_rows(const double* B0_root, const arma::Mat<double>& y, const std::vector<unsigned int>& rows,
                       const double* origin, double* root, double* mean_hi, double* mean_lo);

// A hyperbolic rotation that takes out a row carrying most of a direction of
// B0 + S (det(B0 + S') / det(B0 + S) = g, small) leaves that direction with
// the rounding of the rows it no longer holds, amplified by about 1 / sqrt(g).
// Below this ratio the removal is refused, and the component is rebuilt from
// its members instead (cheap where it happens most: components with fewer
// members than dimensions; rare elsewhere, as a member's share of a direction,
// its leverage, averages D / n_k).
constexpr double nw_root_keep = 1e-2;

// Outcome of a move of C: `lost` is a removal refused by nw_root_keep,
// `failed` one that would leave C not positive definite (or a pivot out of
// range); C is unchanged unless `ok`.
enum class nw_root_status { ok, lost, failed };

// C gains (add) or loses v v^T, v = v_hi + v_lo.
nw_root_status nw_root_update(double* root, const double* v_hi, const double* v_lo, const unsigned int& D,
                              const bool& add);

// The factor L (rounded to doubles) of A^-1, A = U U^T, U = flip(C), and
// hld = -0.5 log det A from C's diagonal.
nw_build nw_inverse_from_root(const double* root, const unsigned int& D, double* chol, double& hld);

// The same factor L in double-double (lower triangular, D x D); false where
// C has a diagonal entry that is not positive.
bool nw_inverse_from_root_dd(const double* root, const unsigned int& D, dd_matrix& L, double& hld);

// The root C0 of a symmetric positive definite B0 given as a matrix (flip(B0) =
// C0 C0^T, packed as a root: high parts, then low parts), in double precision
// (low parts zero) or, with `exact`, in double-double; false when B0 is not
// positive definite at that precision.
bool nw_matrix_root(const arma::Mat<double>& B0, const bool& exact, double* root);

// v = U^-1 w (= L^T w), w = w_hi + w_lo, rounded to doubles; false when v is
// not finite.
bool nw_root_whiten(const double* root, const double* w_hi, const double* w_lo, const unsigned int& D, double* v);

// x = U^-1 w in double-double.
void nw_root_solve(const double* root, const dd* w, const unsigned int& D, dd* x);

// The factor L (and hld) of B^-1, B = U U^T + w w^T, from the high parts of C,
// in double precision (for the parameter draws).
nw_build nw_factor_from_root(const double* root, const double* w, const unsigned int& D, double* chol, double& hld);

// The packed factor L0 of B0^-1 and its hld from B0's root: from the high parts
// in double precision (as nw_factor builds it from B0), or, with `exact`, from
// the whole root in double-double and rounded. False when it is not finite.
bool nw_factor_of_root(const double* root, const unsigned int& D, const bool& exact, double* chol, double& hld);

// Raises the error that belongs to a failed build.
[[noreturn]] void nw_build_error(const nw_build& status);
