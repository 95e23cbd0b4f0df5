#pragma once
#include <RcppArmadillo.h>

#include <vector>

#include "config/readers.h"  // nw_refuse_not_positive_definite, where B0 or Psi0 has no root
#include "kernels/normal_wishart/factor.h"
#include "utils/dd_matrix.h"
#include "utils/double_double.h"

// The rotation form. Where the scatter of a component is far larger than B0 in
// some directions and not in others (rows of two groups far apart, or a
// scatter 1e16 times B0), B0 + S formed in double precision keeps only eps |S|
// of the weak directions, and so does any factor built from it or changed by
// rank-one updates of L_k. Such a component is held instead by its root: the
// lower factor C of flip(B0 + S) (B0 + S = U U^T, U = flip(C) upper), built from
// B0's own root and the centred member rows by plane rotations and then moved
// by a rotation per added row and a hyperbolic rotation per removed one: errors
// of eps times the rows, not of eps times their squares. L_k then follows from
// C and the prior-mean term at every move, O(D^3).
//
// A root is kept in double-double, as a dd_triangle: a component held by it
// mixes directions of very different sizes (rows of groups 1e11 apart, say),
// where each rounding of a row or of C to a double would move the weak
// directions by eps times the strong ones: 1e-5 of the spread within the
// groups, and as much of the log determinant. So the rows are centred, and C is
// built and moved, in double-double, and its log determinant and the whitened
// prior-mean term are taken from it in double-double too. B0 itself is held by
// its root C0 (flip(B0) = C0 C0^T) the same way.

// A factor in the rotation form is rebuilt from the rows after this many
// moves (a component's `root_moves` counts them), and at least as many as the
// component has members (amortised O(D^2) a move): hyperbolic rotations add up
// rounding a little faster than the rotations of a fresh build.
constexpr double nw_root_move_limit = 64;

// C from B0's own root C0 and the rows (y_i - o) - mean of the given rows, the
// mean (relative to the origin o) taken in double-double and returned as
// mean_hi + mean_lo; false when a pivot leaves double range.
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

// The root C0 of a symmetric positive definite B0 given as a matrix, in double
// precision (low parts zero) or, with `exact`, in double-double; false when B0
// is not positive definite at that precision.
bool nw_matrix_root(const arma::Mat<double>& B0, const bool& exact, double* root);

// v = U^-1 w (= L^T w), w = w_hi + w_lo, rounded to doubles; false when v is
// not finite.
bool nw_root_whiten(const double* root, const double* w_hi, const double* w_lo, const unsigned int& D, double* v);

// x = U^-1 w in double-double.
void nw_root_solve(const double* root, const dd* w, const unsigned int& D, dd* x);

// The factor L (and hld) of B^-1, B = U U^T + w w^T, from the high parts of C,
// in double precision (for the parameter draws); w may be null.
nw_build nw_factor_from_root(const double* root, const double* w, const unsigned int& D, double* chol, double& hld);

// The root C0 of a B0 given as a matrix: in double precision where that root
// keeps B0's weak directions (L0 is then the factor nw_try_factor builds from
// B0, to its last bit, kept so that the recorded fits repeat), or, where it
// would lose them (or either fails), in double-double; with the packed factor
// L0 of B0^-1, its hld, and whether B0 alone needs the rotation form
// (`rotation_form`: the double-double root). not_positive_definite where B0 has
// no root in double-double, out_of_range where L0 leaves double range.
nw_build nw_B0_root(const arma::Mat<double>& B0, std::vector<double>& root, double* chol, double& hld,
                    bool& rotation_form);

// The refusal of a B0 or Psi0 (`key`, the matrix A) without a root in
// double-double: not positive definite, or positive definite with entries so
// large that the products its root takes leave double range (DBL_MAX I, say),
// told apart by A scaled by a power of two to a largest entry of one, whose root
// exists exactly where A is positive definite (unless its smallest entries then
// fall below the smallest doubles, more than 1e300 times below its largest).
[[noreturn]] void nw_refuse_without_root(const arma::Mat<double>& A, const char* key);

// The refusal of a B0 or Psi0 (`key`, the matrix A) that nw_B0_root could not
// hold, by its status (not ok).
[[noreturn]] void nw_refuse_root(const nw_build& status, const arma::Mat<double>& A, const char* key);

// The packed factor L0 of B0^-1 and its hld from B0's root: from the high parts
// in double precision (as nw_try_factor builds it from B0), or, with `exact`,
// from the whole root in double-double and rounded. False when it is not finite.
bool nw_factor_of_root(const double* root, const unsigned int& D, const bool& exact, double* chol, double& hld);

// The matrix a root holds as factors the baseline's update works with: the
// upper-triangular U = flip(C), U U^T = the matrix; its lower factor F,
// F F^T = the same matrix; and the root of F F^T (false where a pivot is not
// positive). `key` names the matrix (B0 or Psi0) in the refusal where a root
// holds none.
dd_matrix nw_upper_of_root(const double* root, const unsigned int& D);
dd_matrix nw_lower_of_root(const double* root, const unsigned int& D, const char* key = "B0");
bool nw_root_of_lower(const dd_matrix& F, double* root);
