#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "utils/cholesky.h"
#include "utils/double_double.h"

// The data side of a Normal-Wishart component: its sample mean and centred
// scatter (packed lower triangle), moved by Welford steps, and the log of the
// observations it holds, from which both can be recomputed exactly.
//
// The sample mean is held relative to an origin o_k, a point near the data of
// the component (its first member's row): a Welford step rounds the mean by
// eps |ybar| and carries that into the scatter, so a mean held as it stands
// loses eps |ybar| / sd of the spread at every step, and data 1e12 from zero
// with unit spread would keep only three digits of their scatter. Relative
// to a member's row, the deviations y - o are exact where they matter and the
// steps lose eps of the spread alone.

// Packed factors hold the lower triangle column by column (column j from its
// diagonal down), the layout of `packed_chol_index`.

// The observations a component holds, as the indices added and removed since
// the log was last compacted. `known` is false where the log no longer tells
// them (a slot that took another's statistics by copy_atom keeps them without
// their members); it becomes true again when the component empties.
struct nw_members {
  std::vector<unsigned int> in, out;
  bool known = true;
  void clear() {
    in.clear();
    out.clear();
    known = true;
  }
};

// S += w d d^T on a packed scatter (w < 0 takes a step back).
// N > 0 fixes D = N at compile time, here and in the Welford steps below (the
// same operations, their loops unrolled).
template <unsigned int N = 0>
inline void nw_scatter_step(double* S, const double* d, const double& w, const unsigned int& D_) {
  const unsigned int D = N > 0 ? N : D_;
  TORVANE_UNROLL
  for (unsigned int j = 0; j < D; ++j) {
    const double dj = w * d[j];
    TORVANE_UNROLL
    for (unsigned int i = j; i < D; ++i) *S++ += dj * d[i];
  }
}

// Welford steps of a sample mean (relative to `origin`) and the packed scatter
// about it. `add`: the size after adding y is n1 (an addition to an empty
// component sets the origin to y first); `remove`: the size after removing y
// is n1 >= 1. d receives the deviation (y - o) - ybar of the step, D entries.
template <unsigned int N = 0>
inline void nw_welford_add(const double& n1, const double* origin, double* ybar, double* S, const double* y,
                           double* d, const unsigned int& D_) {
  const unsigned int D = N > 0 ? N : D_;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) {
    d[i] = (y[i] - origin[i]) - ybar[i];
    ybar[i] += d[i] / n1;
  }
  nw_scatter_step<N>(S, d, (n1 - 1.0) / n1, D);
}
// `remove` returns |d|^2.
template <unsigned int N = 0>
inline double nw_welford_remove(const double& n1, const double* origin, double* ybar, double* S, const double* y,
                                double* d, const unsigned int& D_) {
  const unsigned int D = N > 0 ? N : D_;
  double dd = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) {
    const double yi = y[i] - origin[i];
    ybar[i] -= (yi - ybar[i]) / n1;
    d[i] = yi - ybar[i];
    dd += d[i] * d[i];
  }
  nw_scatter_step<N>(S, d, -(n1 / (n1 + 1.0)), D);
  return dd;
}

// Welford steps of a component in the rotation form (rotation_form.h), whose sample
// mean is held in double-double, ybar + ybar_lo: d = (y - o) - mean is formed in
// double-double too and returned as d + d_lo (the scatter, which such a
// component uses only to tell when it may leave that form, moves in double
// precision by d). `add`: the size after adding y is n1 >= 2; `remove`: the size
// after removing y is n1 >= 1, d is taken with the mean after the step, and the
// result is |d|^2.
inline void nw_welford_add_dd(const double& n1, const double* origin, double* ybar, double* ybar_lo, double* S,
                              const double* y, double* d, double* d_lo, const unsigned int& D) {
  const dd m1 = dd_from(n1);
  for (unsigned int i = 0; i < D; ++i) {
    const dd e = dd_two_sum(y[i], -origin[i]) - dd{ybar[i], ybar_lo[i]};
    const dd mean = dd{ybar[i], ybar_lo[i]} + e / m1;
    ybar[i] = mean.hi;
    ybar_lo[i] = mean.lo;
    d[i] = e.hi;
    d_lo[i] = e.lo;
  }
  nw_scatter_step(S, d, (n1 - 1.0) / n1, D);
}
inline double nw_welford_remove_dd(const double& n1, const double* origin, double* ybar, double* ybar_lo, double* S,
                                   const double* y, double* d, double* d_lo, const unsigned int& D) {
  const dd m1 = dd_from(n1);
  double dd2 = 0.0;
  for (unsigned int i = 0; i < D; ++i) {
    const dd yi = dd_two_sum(y[i], -origin[i]);
    const dd mean = dd{ybar[i], ybar_lo[i]} - (yi - dd{ybar[i], ybar_lo[i]}) / m1;
    ybar[i] = mean.hi;
    ybar_lo[i] = mean.lo;
    const dd e = yi - mean;
    d[i] = e.hi;
    d_lo[i] = e.lo;
    dd2 += d[i] * d[i];
  }
  nw_scatter_step(S, d, -(n1 / (n1 + 1.0)), D);
  return dd2;
}

// A bound on the rounding one Welford step (either way) leaves in the sample
// mean held relative to `origin`, from the row y and the mean after the step:
// each coordinate takes at most a few units of eps of |y - o| + |ybar|.
template <unsigned int N = 0>
inline double nw_step_rounding(const double* origin, const double* ybar, const double* y, const unsigned int& D_) {
  const unsigned int D = N > 0 ? N : D_;
  double m = 0.0;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) m = std::max(m, std::fabs(y[i] - origin[i]) + std::fabs(ybar[i]));
  return 8.0 * std::numeric_limits<double>::epsilon() * m;
}

// Compacts a member log against the per-observation counters `marks` (all 0
// on entry and on return): the removals cancel their additions. A removal
// without an addition makes the log unknown. Returns `known`.
bool nw_compact_members(nw_members& m, std::vector<unsigned int>& marks);

// Origin (the first row), sample mean relative to it and centred scatter of the
// given rows of y, accumulated in their order as the constructors accumulate a
// component; returns the bound of nw_step_rounding summed over the steps.
// Nothing is written for no rows.
double nw_rows_statistics(const arma::Mat<double>& y, const std::vector<unsigned int>& rows, double* origin,
                        double* ybar, double* scatter);

// Sizes, origins, sample means, centred scatters and member rows of groups
// 0..J-1 of the rows of y, one pass in index order (the origin of an empty
// group is 0).
struct nw_groups {
  std::vector<double> size;
  arma::Mat<double> origin, ybar, scatter;
  std::vector<std::vector<unsigned int>> rows;
};
void nw_group_statistics(const arma::Mat<double>& y, const std::vector<unsigned int>& group, const arma::uword& J,
                         nw_groups& out);

// Makes a packed scatter positive semi-definite again: rounding accumulated
// over a long history of moves can leave eigenvalues a little below zero,
// which a small B0 does not cover. They are set to zero, the nearest scatter.
void nw_repair_scatter(double* scatter, const unsigned int& D);
