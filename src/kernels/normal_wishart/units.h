#pragma once
#include <RcppArmadillo.h>

#include <vector>

#include "kernels/normal_wishart/range.h"

// The coordinates the kernel computes in. Several of the kernel's bounds take
// one number for every coordinate: the digits check of a score weighs the row's
// largest deviation (in the widest column's units) against trace(A_k^-1) (in
// the narrowest column's), and so does its gate. On data whose columns come in
// units 1e3 or 1e5 apart (Boston's nox and tax, state.x77's Frost and Area) the
// bound then exceeds the score's real error by as much, fails for most scores,
// and sends them to double-double: the sweep took 9 to 25 times as long as on
// the same data standardised.
//
// Where the columns' standard deviations spread more than nw_units_spread, the
// kernel therefore takes the rows as y' = T y, T = diag(t_j), each t_j the power
// of two nearest 1 / sd_j, and every value of the model with them: means (mu0,
// m0) as T x, scale matrices (B0, Psi0) as T B T, and mu0's hyperprior variance
// V0 as V0 t_j^2 in column j. Products and quotients by powers of two are exact,
// so that every value the kernel forms from consistent units (statistics,
// factors, whitened deviations, scores, draws) is the one it would form in the
// data's own units times a power of two, bit for bit; only the bounds that mix
// the columns change, and hld = -0.5 log det A_k, which loses log det T
// (rounded once where the factor is built). The scores, the log marginal
// likelihoods and the log posterior get back that change of coordinates'
// Jacobian (log_det; nw_units::log_post_offset), so that every value the kernel
// reports is that of the data's own units: the parameter draws and a sampled
// baseline go back to them too. The range the kernel computes exactly in, a
// bound on B0 against the data, is taken in the data's own units, where the
// fit's settings were checked and where a sampled baseline is truncated.
//
// Columns within nw_units_spread of one another keep their units: those fits
// are the same as before to the last bit. So do data of one column, of fewer
// than two rows, data and baselines that some value would take out of the
// range of normal doubles, and baselines beyond the range in the kernel's
// coordinates (a B0 = I beside columns 1e-100 and 1e10 apart, say).
constexpr double nw_units_spread = 100.0;

struct nw_units {
  bool active = false;
  std::vector<double> t;     // t_j, a power of two (all 1 where not active)
  double log_det = 0.0;      // log det T = sum_j log t_j
  arma::Mat<double> rows;    // the data times T, where active
  const arma::Mat<double>* user = nullptr;  // the data as the fit was given them

  // The rows in the kernel's coordinates: the copy, or the data themselves.
  const arma::Mat<double>& data(const arma::Mat<double>& given) const { return active ? rows : given; }

  // A point or a mean (mu0, m0, a component's mean) into the kernel's
  // coordinates, T x, and back, T^-1 x.
  arma::Col<double> point_in(const arma::Col<double>& x) const;
  arma::Col<double> point_out(const arma::Col<double>& x) const;
  // A scale matrix (B0, Psi0) into the kernel's coordinates, T B T, and back;
  // a precision matrix goes back as a scale matrix comes in.
  arma::Mat<double> scale_in(const arma::Mat<double>& B) const;
  arma::Mat<double> scale_out(const arma::Mat<double>& B) const;
  arma::Mat<double> precision_out(const arma::Mat<double>& P) const { return scale_in(P); }
  // A packed factor L of an inverse (L L^T = B^-1) back, T L: row i times t_i.
  std::vector<double> inverse_factor_out(const double* chol, const unsigned int& D) const;
  // The diagonal of an inverse back, in place: entry j times t_j^2.
  void inverse_diagonal_out(std::vector<double>& diagonal) const;

  // What the log posterior in the kernel's coordinates lacks of the one in the
  // data's units: every component term nu hld takes -nu log det T, and the
  // Wishart prior of a sampled B0^-1 (nu0 - D - 1) prior_hld; `weight` is the
  // sum of those nu's left in the log posterior (see the kernel classes).
  double log_post_offset(const double& weight) const { return active ? log_det * weight : 0.0; }
};

// The coordinates for data y under a baseline (mu0, B0, and for a sampled one
// m0, V0 and Psi0): active where the columns' standard deviations spread more
// than nw_units_spread and the values in the kernel's coordinates stay normal
// doubles with B0 inside the range; the data's own units otherwise. Values of
// the wrong size leave the units as they are (the constructors refuse them).
nw_units nw_units_of(const arma::Mat<double>& y, const arma::Col<double>& mu0, const arma::Mat<double>& B0,
                     const bool& hyperpar_baseline, const arma::Col<double>& m0, const double& V0,
                     const arma::Mat<double>& Psi0);

// The range values (range.h) of a baseline the kernel holds, taken in the data's
// own units: the data as the fit was given them (`data`), mu0 in the kernel's
// coordinates, B0's trace and trace(B0^-1) in the data's units, and the diagonal
// of B0^-1 in the kernel's coordinates.
nw_range_values nw_range_in_data_units(const nw_units& units, const nw_data_extent& data, const arma::Col<double>& mu0,
                                       const double& B0_trace, const double& B0_inverse_trace,
                                       std::vector<double> B0_inverse_diagonal);
