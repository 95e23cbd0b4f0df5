/*
 * Works with lower Cholesky factors of symmetric positive definite matrices, mostly kept packed
 * column by column from the diagonal down: packed_chol_index maps (i, j) to a position, and unvec
 * and packed_lower convert between packed and full form. Rank-one updates and downdates go through
 * chol_update_raw, which chol_update_in_place and chol_update wrap with size checks and R errors.
 * SM_update builds on them to change the inverse of L L^T by x x^T. The remaining routines factor,
 * invert, multiply, solve and eigen-decompose small dense matrices with plain loops in a fixed
 * summation order; decompose and inv_outer_chol are the ones that call Armadillo's decomposition
 * and inverse routines.
 */
#include "utils/cholesky.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <vector>

// Positions run over columns j and then rows k >= j, so for d = 3 the entries (0,0), (1,0), (2,0),
// (1,1), (2,1), (2,2) get 0 to 5. Writing the counter at both (j, k) and (k, j) lets callers look
// up L's element with either index order.
arma::Mat<unsigned int> packed_chol_index(const unsigned int& d) {
  arma::Mat<unsigned int> index(d, d);
  unsigned int counter = 0;
  for (unsigned int j = 0; j < d; ++j)
    for (unsigned int k = j; k < d; ++k) {
      index(j, k) = counter;
      index(k, j) = counter;
      ++counter;
    }
  return index;
}

double half_log_det_chol(const arma::Col<double>& L, const unsigned int& d) {
  double s = 0.0;
  arma::uword pos = 0;
  for (unsigned int i = 0; i < d; ++i) {
    s += std::log(L(pos));
    // Column i holds d - i values starting at its diagonal, so the next diagonal sits d - i
    // further on: for d = 3 the diagonals are at 0, 3 and 5.
    pos += d - i;
  }
  return s;
}

arma::Col<double> prod_Rchol_x(const arma::Col<double>& x, const arma::Col<double>& L,
                               const arma::Mat<unsigned int>& index, const unsigned int& d) {
  arma::Col<double> out(d, arma::fill::zeros);
  for (unsigned int a = 0; a < d; ++a) {
    double s = 0.0;
    // Column a of L from the diagonal down, dotted with x, gives entry a of L^T x; index(i, a)
    // with i >= a is the position of L(i, a).
    for (unsigned int i = a; i < d; ++i) s += L(index(i, a)) * x(i);
    out[a] = s;
  }
  return out;
}

arma::Col<double> prod_Lchol_x(const arma::Col<double>& x, const arma::Col<double>& L,
                               const arma::Mat<unsigned int>& index, const unsigned int& d) {
  arma::Col<double> out(d, arma::fill::zeros);
  for (unsigned int i = 0; i < d; ++i) {
    double s = 0.0;
    // Row i of L up to the diagonal; index is symmetric, so index(i, j) with j <= i is L(i, j)'s
    // position.
    for (unsigned int j = 0; j <= i; ++j) s += L(index(i, j)) * x(j);
    out[i] = s;
  }
  return out;
}

arma::Mat<double> unvec(const arma::Col<double>& L, const unsigned int& d) {
  arma::Mat<double> out(d, d, arma::fill::zeros);
  arma::uword pos = 0;
  for (unsigned int j = 0; j < d; ++j)
    for (unsigned int i = j; i < d; ++i) out(i, j) = L(pos++);
  return out;
}

arma::Col<double> packed_lower(const arma::Mat<double>& L) {
  const arma::uword d = L.n_rows;
  arma::Col<double> out(d * (d + 1) / 2);
  arma::uword pos = 0;
  for (arma::uword j = 0; j < d; ++j)
    for (arma::uword i = j; i < d; ++i) out(pos++) = L(i, j);
  return out;
}

void chol_update_in_place(arma::Col<double>& L, arma::Col<double>& x,
                          const arma::Mat<unsigned int>& index, const bool& up) {
  const arma::uword d = x.n_elem;
  // chol_update_raw indexes through raw pointers without checks, so the sizes it will touch,
  // d(d+1)/2 values of L and d of x, are checked here first; of index only its size is used.
  if (index.n_rows < d || index.n_cols < d || L.n_elem < d * (d + 1) / 2)
    Rcpp::stop("Mat::operator(): index out of bounds");
  // Rcpp::stop throws, so neither error case falls through to the next label.
  switch (chol_update_raw(L.memptr(), x.memptr(), static_cast<unsigned int>(d), up)) {
    case chol_status::not_positive_definite:
      Rcpp::stop("Downdate would destroy positive definiteness.");
    case chol_status::not_finite:
      Rcpp::stop("Cholesky update gives a non-finite or zero diagonal.");
    default:
      break;
  }
}

arma::Col<double> chol_update(arma::Col<double> L, arma::Col<double> x,
                              const arma::Mat<unsigned int>& index, const bool& up) {
  // L and x are taken by value, so the caller's vectors survive both the consumed x and a partial
  // update on error.
  chol_update_in_place(L, x, index, up);
  return L;
}

arma::Col<double> SM_update(const arma::Col<double>& x, const arma::Col<double>& L,
                            const arma::Mat<unsigned int>& index, const bool& add) {
  const unsigned int d = index.n_cols;
  // With S = L L^T, v = L^T x gives s = v.v = x^T S x without forming S, and L v = S x is the
  // direction of the change.
  const arma::Col<double> v = prod_Rchol_x(x, L, index, d);
  const double s = arma::dot(v, v);
  if (add) {
    // Adding: (S^-1 + x x^T)^-1 = S - S x x^T S / (1 + s), a downdate by w = S x / sqrt(1 + s).
    // With d = 1, L = 2, x = 1: S = 4, s = 4, w = 4/sqrt(5), and 4 - 16/5 = 0.8 = 1 / (1/4 + 1).
    const double h = std::sqrt(1.0 + s);
    arma::Col<double> w = prod_Lchol_x(v, L, index, d) / h;
    return chol_update(L, w, index, false);
  }
  // Removing x x^T from S^-1 leaves a matrix with determinant ratio
  // e = 1 - x^T S x: at e = 0 it is singular and has no inverse to factor.
  const double e = 1.0 - s;
  // A NaN e is false both in e == 0 and in e > 0, so it is stopped here rather than passed on as a
  // downdate.
  if (e == 0.0 || std::isnan(e))
    Rcpp::stop("Sherman-Morrison removal leaves a singular matrix.");
  // Removing: (S^-1 - x x^T)^-1 = S + S x x^T S / e, so w = S x / sqrt(|e|) enters as an update
  // when e > 0 and as a downdate when e < 0, which chol_update stops with an error unless the
  // result is positive definite.
  const double h = std::sqrt(std::fabs(e));
  arma::Col<double> w = prod_Lchol_x(v, L, index, d) / h;
  return chol_update(L, w, index, e > 0.0);
}

arma::Mat<double> inv_outer_chol(const arma::Col<double>& L, const arma::Mat<unsigned int>& index,
                                 const unsigned int& d) {
  arma::Mat<double> U(d, d, arma::fill::zeros);
  for (unsigned int i = 0; i < d; ++i)
    for (unsigned int j = 0; j <= i; ++j) U(j, i) = L(index(i, j));
  const arma::Mat<double> V = arma::inv(arma::trimatu(U));
  return V * V.t();
}

bool reverse_chol(const arma::Mat<double>& S, arma::Mat<double>& C) {
  const arma::uword d = S.n_rows;
  if (S.n_cols != d || !S.is_finite()) return false;
  C.zeros(d, d);
  // A = flip(S) read from the upper triangle of S: A(i, j) = S(d-1-i, d-1-j), i >= j
  for (arma::uword j = 0; j < d; ++j) {
    // Column Cholesky of A = J S J, J the reversal: the pivot is A(j, j) minus the squares already
    // in row j of C. Then S = (J C J)(J C J)^T, and J C J is flip(C).
    double v = S(d - 1 - j, d - 1 - j);
    for (arma::uword k = 0; k < j; ++k) v -= C(j, k) * C(j, k);
    // Written as !(v > 0) so that a NaN pivot, as well as a zero or negative one, returns false; C
    // is then left partly filled.
    if (!(v > 0.0)) return false;
    const double cjj = std::sqrt(v);
    C(j, j) = cjj;
    for (arma::uword i = j + 1; i < d; ++i) {
      double a = S(d - 1 - i, d - 1 - j);
      // a starts at A(i, j), read from the upper triangle of S since d-1-i < d-1-j, and loses the
      // dot product of rows i and j of C over the columns already done.
      for (arma::uword k = 0; k < j; ++k) a -= C(i, k) * C(j, k);
      C(i, j) = a / cjj;
    }
  }
  return true;
}

bool inverse_factor_of_reverse(const arma::Mat<double>& C, arma::Mat<double>& L) {
  // U = flip(C) is upper triangular, U(i, j) = C(d-1-i, d-1-j); its inverse X is upper
  // triangular too, column by column by back substitution; L = X^T.
  const arma::uword d = C.n_rows;
  L.zeros(d, d);
  for (arma::uword j = 0; j < d; ++j) {
    const double ujj = C(d - 1 - j, d - 1 - j);
    // Each U(j, j) is checked as column j begins, so the divisions by U(ii, ii), ii < j, in the
    // loop below only use diagonals already checked.
    if (ujj == 0.0) return false;
    L(j, j) = 1.0 / ujj;
    // ii runs from j-1 down to 0, the decrement in the test stopping it before unsigned wrap; each
    // X(ii, j) needs X(k, j) for k > ii, already stored in row j of L.
    for (arma::uword ii = j; ii-- > 0;) {
      // X(i, j) = -(sum_{k = i+1..j} U(i, k) X(k, j)) / U(i, i), stored as L(j, i)
      double s = 0.0;
      for (arma::uword k = ii + 1; k <= j; ++k) s += C(d - 1 - ii, d - 1 - k) * L(j, k);
      L(j, ii) = -s / C(d - 1 - ii, d - 1 - ii);
    }
  }
  return true;
}

bool lower_factor_of_inverse(const arma::Mat<double>& S, arma::Mat<double>& L) {
  arma::Mat<double> C;
  // Short-circuits, so L is built only when C exists; a tiny diagonal in C can still give a
  // reciprocal that overflows, which is_finite rejects.
  return reverse_chol(S, C) && inverse_factor_of_reverse(C, L) && L.is_finite();
}

arma::Mat<double> lower_product(const arma::Mat<double>& L, const arma::Mat<double>& A) {
  const arma::uword d = L.n_rows;
  arma::Mat<double> P(d, d, arma::fill::zeros);
  for (arma::uword j = 0; j < d; ++j)
    for (arma::uword k = j; k < d; ++k) {
      const double a = A(k, j);
      for (arma::uword i = k; i < d; ++i) P(i, j) += L(i, k) * a;
    }
  return P;
}

arma::Mat<double> lower_outer(const arma::Mat<double>& M) {
  const arma::uword d = M.n_rows;
  arma::Mat<double> P(d, d, arma::fill::zeros);
  for (arma::uword j = 0; j < d; ++j)
    for (arma::uword k = 0; k <= j; ++k) {
      const double m = M(j, k);
      // For i >= j, P(i, j) is the sum over k <= j of M(i, k) M(j, k); k stops at j because M(j,
      // k) vanishes beyond it. Only the lower triangle is summed; the loop after it copies it
      // across.
      for (arma::uword i = j; i < d; ++i) P(i, j) += M(i, k) * m;
    }
  for (arma::uword j = 0; j < d; ++j)
    for (arma::uword i = j + 1; i < d; ++i) P(j, i) = P(i, j);
  return P;
}

arma::Col<double> upper_solve(const arma::Mat<double>& R, arma::Col<double> b) {
  const arma::uword d = R.n_rows;
  for (arma::uword k = d; k-- > 0;) {
    // A zero b[k] is skipped: x[k] is then zero and subtracts nothing, and no division by R(k, k)
    // takes place. Otherwise column k of R updates every entry above, as in a column-oriented back
    // substitution.
    if (b[k] == 0.0) continue;
    b[k] /= R(k, k);
    const double x = b[k];
    for (arma::uword i = 0; i < k; ++i) b[i] -= x * R(i, k);
  }
  return b;
}

arma::Mat<double> decompose(const arma::Mat<double>& A) {
  arma::Col<double> eigval;
  arma::Mat<double> eigvec;
  // Tries divide-and-conquer, then the standard method. A matrix that is not
  // finite has no eigenvectors to find (and the library would call it asymmetric).
  const bool ok = A.is_finite() && arma::eig_sym(eigval, eigvec, A, "dc");
  if (!ok || eigvec.n_cols != A.n_cols) {
    // Without eigenvectors there is no factor to return; going on would hand
    // callers an empty matrix where they expect d x d.
    Rcpp::stop("Eigen decomposition not executed well!");
  }
  // Eigenvalues of a semi-definite matrix can come out a few ulps below zero;
  // those are zero, not a reason for a NaN column.
  double largest = 0.0;
  for (arma::uword i = 0; i < eigval.n_elem; ++i)
    largest = std::max(largest, std::fabs(eigval[i]));
  // The tolerance scales with size and the largest eigenvalue magnitude: for n = 3 and largest 1
  // it is 64 * 2.2e-16 * 3, about 4.3e-14; only eigenvalues in [-tol, 0) are set to zero.
  const double tol = 64.0 * std::numeric_limits<double>::epsilon() *
                     static_cast<double>(A.n_cols) * largest;
  for (arma::uword i = 0; i < A.n_cols; ++i) {
    double lambda = eigval(i);
    if (lambda < 0.0 && lambda >= -tol) lambda = 0.0;
    // Scaling column i by sqrt(lambda_i) gives E = V diag(sqrt(lambda)), so E E^T = V diag(lambda)
    // V^T = A.
    eigvec.col(i) *= std::sqrt(lambda);
  }
  return eigvec;
}

double trace(const arma::Mat<double>& A) {
  double s = 0.0;
  for (arma::uword i = 0; i < A.n_rows; ++i) s += A(i, i);
  return s;
}

bool sym_eigen(const arma::Mat<double>& A, arma::Col<double>& values, arma::Mat<double>& vectors) {
  const arma::uword d = A.n_rows;
  if (!A.is_finite()) return false;
  // the lower triangle, mirrored
  arma::Mat<double> M(d, d);
  for (arma::uword j = 0; j < d; ++j)
    for (arma::uword i = j; i < d; ++i) M(i, j) = M(j, i) = A(i, j);
  vectors.eye(d, d);
  // Cyclic Jacobi: each sweep visits every pair p < q once, for at most 100 sweeps; M and vectors
  // change together, so that A = vectors * M * vectors^T holds up to rounding throughout.
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, scale = 0.0;
    for (arma::uword j = 0; j < d; ++j) {
      scale += M(j, j) * M(j, j);
      // off sums the squares below the diagonal only; d = 0 gives 0 and 0, which ends the loop at
      // once, and a NaN sum also breaks out.
      for (arma::uword i = j + 1; i < d; ++i) off += M(i, j) * M(i, j);
    }
    // converged: what is left off the diagonal is rounding (eps^2 of it squared)
    if (!(off > 1e-30 * scale)) break;
    for (arma::uword p = 0; p + 1 < d; ++p)
      for (arma::uword q = p + 1; q < d; ++q) {
        const double apq = M(p, q);
        // Entries negligible against their diagonal pair are left; when M(p, p) or M(q, q) is zero
        // the threshold is zero and only an exact zero is skipped.
        if (std::fabs(apq) <= 1e-18 * std::sqrt(std::fabs(M(p, p) * M(q, q)))) continue;
        // the rotation that zeroes M(p, q), with |t| <= 1
        const double theta = (M(q, q) - M(p, p)) / (2.0 * apq);
        // t is the smaller root of t^2 + 2 theta t - 1 = 0. For M = [[1, 1], [1, 1]]: theta = 0, t
        // = 1 and c = s = 1/sqrt(2), and the two passes leave the diagonal at 0 and 2 with M(0, 1)
        // zero.
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        // Columns p and q first (M J), then rows p and q (J^T M), J being the rotation; the second
        // pass reads what the first wrote.
        for (arma::uword k = 0; k < d; ++k) {
          const double mkp = M(k, p), mkq = M(k, q);
          M(k, p) = c * mkp - s * mkq;
          M(k, q) = s * mkp + c * mkq;
        }
        for (arma::uword k = 0; k < d; ++k) {
          const double mpk = M(p, k), mqk = M(q, k);
          M(p, k) = c * mpk - s * mqk;
          M(q, k) = s * mpk + c * mqk;
        }
        // vectors accumulates the product of all rotations, whose columns become the eigenvectors.
        for (arma::uword k = 0; k < d; ++k) {
          const double vkp = vectors(k, p), vkq = vectors(k, q);
          vectors(k, p) = c * vkp - s * vkq;
          vectors(k, q) = s * vkp + c * vkq;
        }
      }
  }
  // ascending order
  std::vector<arma::uword> order(d);
  for (arma::uword i = 0; i < d; ++i) order[i] = i;
  // stable_sort keeps equal eigenvalues in their Jacobi order, so ties come out the same each run;
  // the columns of vectors follow their values.
  std::stable_sort(order.begin(), order.end(), [&](arma::uword a, arma::uword b) { return M(a, a) < M(b, b); });
  values.set_size(d);
  arma::Mat<double> V(d, d);
  for (arma::uword i = 0; i < d; ++i) {
    values[i] = M(order[i], order[i]);
    for (arma::uword k = 0; k < d; ++k) V(k, i) = vectors(k, order[i]);
  }
  vectors = V;
  // False when any eigenvalue is not finite, as after a NaN ended the sweeps.
  return values.is_finite();
}
