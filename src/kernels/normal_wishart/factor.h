#pragma once
#include <RcppArmadillo.h>

#include <vector>

// Factors of a Normal-Wishart component's scale matrices (see component.h) in
// double precision: the packed lower factor L with L L^T = B^-1 and
// hld = sum log diag(L) = -0.5 log det B, built without forming B^-1, of
// A_k = B0 + S_k (L_k) or of B_k = A_k + c_k w_k w_k^T (for the parameter
// draws). Components whose B0 + S_k formed in double precision would lose its
// weak directions are held in the rotation form instead (rotation_form.h).
//
// Packed factors hold the lower triangle column by column (column j from its
// diagonal down), the layout of `packed_chol_index`.

// The packed lower factor L with L L^T = B^-1 of a symmetric positive definite
// B, written to `chol`, and hld = sum log diag(L); false when B is not positive
// definite. B = U U^T with U upper triangular (the Cholesky factor of B with rows
// and columns reversed), so L = U^-T: one factorisation and one triangular
// inverse, no inverse of B.
bool nw_try_factor(const arma::Mat<double>& B, double* chol, double& hld);

// Outcome of building a component's factor from its statistics.
enum class nw_build { ok, not_positive_definite, out_of_range };

// The factor (as nw_try_factor writes it) of A + w w^T, A = B0 + S symmetric
// positive definite, without forming the sum: the reverse Cholesky factor of
// A gains w by a rank-one update (stable for any size of w), then is inverted.
// out_of_range: w, the update or the result is not finite.
nw_build nw_try_factor_plus(const arma::Mat<double>& A, const double* w, double* chol, double& hld);

// The same from the reversed lower factor C of A (A = U U^T, U = flip(C), as
// reverse_chol gives it); w may be null (the factor of A itself).
nw_build nw_factor_plus(arma::Mat<double> C, const double* w, double* chol, double& hld);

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

// The relative error, in any direction x, of a factor built from the formed
// B0 + S in double precision, bounded by its loss: forming the sum rounds entry
// (i, j) by eps |A_ij|, which moves x^T A x by at most the loss times itself;
// the factorisation's backward error ((D + 1) eps sqrt(A_ii A_jj) in entry (i, j))
// and the triangular inverse each add D + 1 times that.
inline double nw_factor_error_of_loss(const double& loss, const unsigned int& D) {
  return (2.0 * D + 3.0) * loss;
}

// The diagonal of B^-1 from the packed factor L of B^-1 (the squared norms of
// L's rows), and its trace (the squares of L summed in their packed order).
std::vector<double> nw_inverse_diagonal(const double* chol, const unsigned int& D);
double nw_inverse_trace(const double* chol, const unsigned int& D);

// The relative error, in any direction, that one rank-one update of L_k
// (chol_update_raw) rounds into A_k'^-1 = B, bounded by the loss of A_k' (that
// of B: sum_i B_ii (B^-1)_ii is the same for a matrix and its inverse). The
// update takes each row of [L x] through D rotations, each of which rounds the
// row by at most 6 eps of its length, so that L' L'^T = B + E with
// |E_ij| <= (12 D + 1) eps sqrt(B_ii B_jj), which moves B in any direction by
// at most that many times its loss, as for a factorisation (nw_precision_loss).
// Its scaling of a column by r / t, that column's own growth, multiplies what
// it rounds by at most the update's growth factor, which the caller applies
// after adding this.
inline double nw_update_error_of_loss(const double& loss, const unsigned int& D) {
  return (12.0 * D + 1.0) * loss;
}

// The relative error, in any direction, that the rounding a component's scatter
// carries puts in A = B0 + S, from the per-coordinate bounds r (scatter_err,
// entry (i, j) of S off by at most sqrt(r_i r_j)) and the factor L of A^-1:
// v^T dS v <= (sum_i sqrt(r_i) |v_i|)^2, and |v_i| <= sqrt((A^-1)_ii) of the
// length of A^(1/2) v, so the error is at most
// (sum_i sqrt(r_i (A^-1)_ii))^2. Like the loss, it does not change with the
// units of the coordinates (r_i scales as A_ii, (A^-1)_ii inversely).
double nw_scatter_rounding_error(const double* scatter_err, const double* chol, const unsigned int& D);

// A rank-one change of L_k can multiply the relative error of the factor by up
// to det A_k' / det A_k (addition) or its inverse (removal): about one for an
// observation near the component, much more for a far one or an ill-conditioned
// A_k. The logarithms of these factors add up in `error_growth`; once they pass
// this bound (a growth of 1e6), the factor is rebuilt from the statistics
// instead.
// In well-conditioned data that happens once in many hundred moves of a
// component. The same factors bound the growth of the component's loss: A_k'
// lies between A_k and (1 + z^T z) A_k after an addition, and between g A_k and
// A_k after a removal, and so do the diagonals of A_k and of its inverse.
constexpr double nw_error_growth_limit = 13.8;

// Raises the error that belongs to a failed build.
[[noreturn]] void nw_build_error(const nw_build& status);
