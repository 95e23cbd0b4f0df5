/*
 * Accumulates a component's data statistics, namely a count, an origin taken from its first row,
 * the mean offset ybar from that origin and the packed lower scatter, by nw_welford_add one row at
 * a time. It does so for a list of rows or for every group of a labelling in one pass. It also
 * settles a member log's removals against its additions, and projects a rounded scatter back to
 * positive semi-definite.
 */
#include <RcppArmadillo.h>

#include "kernels/normal_wishart/statistics.h"

#include <algorithm>
#include <vector>

// The data side of a component (statistics.h): the compaction of a member log,
// the statistics of given rows, those of every group in one pass, and the
// repair of a scatter that rounding left below positive semi-definite.

bool nw_compact_members(nw_members& m, std::vector<unsigned int>& marks) {
  // Counts each out index in marks, which this assumes is all zero on entry. For example, out {3,
  // 3} with in {3, 5} keeps 5, leaves marks[3] = 1 and so clears the log as unknown.
  bool matched = true;
  for (const unsigned int& x : m.out) {
    if (x < marks.size())
      ++marks[x];
    else
      matched = false;
  }
  std::size_t keep = 0;
  for (const unsigned int& x : m.in) {
    if (x < marks.size() && marks[x] > 0) {
      --marks[x];
      continue;
    }
    m.in[keep++] = x;
  }
  m.in.resize(keep);
  // An out entry with no in entry left to cancel makes the log unmatched. Zeroing its mark returns
  // marks to all zero for the next call.
  for (const unsigned int& x : m.out) {
    if (x < marks.size() && marks[x] != 0) {
      matched = false;
      marks[x] = 0;
    }
  }
  m.out.clear();
  if (!matched) {
    m.in.clear();
    m.known = false;
  }
  return m.known;
}

double nw_rows_statistics(const arma::Mat<double>& y, const std::vector<unsigned int>& rows, double* origin,
                          double* ybar, double* scatter) {
  // With no rows, origin, ybar and scatter keep whatever they held.
  if (rows.empty()) return 0.0;
  const unsigned int D = y.n_cols;
  // Offsets from the first row, rather than raw values, feed ybar and the scatter.
  for (unsigned int j = 0; j < D; ++j) origin[j] = y(rows[0], j);
  std::fill_n(ybar, D, 0.0);
  std::fill_n(scatter, static_cast<std::size_t>(D) * (D + 1) / 2, 0.0);
  std::vector<double> row(D), d(D);
  double n = 0.0, err = 0.0;
  for (const unsigned int& r : rows) {
    for (unsigned int j = 0; j < D; ++j) row[j] = y(r, j);
    n += 1.0;
    nw_welford_add(n, origin, ybar, scatter, row.data(), d.data(), D);
    err += nw_step_rounding(origin, ybar, row.data(), D);
  }
  return err;
}

void nw_repair_scatter(double* scatter, const unsigned int& D) {
  arma::Mat<double> S(D, D);
  unsigned int p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) S(i, j) = S(j, i) = scatter[p];
  // by plain loops (sym_eigen), not LAPACK: the result repeats whichever library R uses
  arma::Col<double> val;
  arma::Mat<double> vec;
  // A failed decomposition leaves scatter as it was.
  if (!sym_eigen(S, val, vec)) return;
  p = 0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++p) {
      double t = 0.0;
      for (unsigned int k = 0; k < D; ++k)
        if (val[k] > 0.0) t += vec(i, k) * val[k] * vec(j, k);
      scatter[p] = t;
    }
}

void nw_group_statistics(const arma::Mat<double>& y, const std::vector<unsigned int>& group, const arma::uword& J,
                         nw_groups& out) {
  const unsigned int D = y.n_cols;
  out.size.assign(J, 0.0);
  out.origin.zeros(D, J);
  out.ybar.zeros(D, J);
  out.scatter.zeros(static_cast<arma::uword>(D) * (D + 1) / 2, J);
  out.rows.assign(J, std::vector<unsigned int>());
  std::vector<double> row(D), d(D);
  for (std::size_t i = 0; i < group.size(); ++i) {
    const unsigned int g = group[i];
    if (g >= J) Rcpp::stop("Mat::operator(): index out of bounds");
    if (i >= y.n_rows) Rcpp::stop("Mat::row(): index out of bounds");
    for (unsigned int j = 0; j < D; ++j) row[j] = y(i, j);
    out.size[g] += 1.0;
    out.rows[g].push_back(static_cast<unsigned int>(i));
    // A group's first row becomes its origin before its first Welford step.
    if (out.size[g] == 1.0) std::copy(row.begin(), row.end(), out.origin.colptr(g));
    nw_welford_add(out.size[g], out.origin.colptr(g), out.ybar.colptr(g), out.scatter.colptr(g), row.data(),
                   d.data(), D);
  }
}
