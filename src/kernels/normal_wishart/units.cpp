#include <RcppArmadillo.h>

#include "kernels/normal_wishart/units.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "kernels/common.h"
#include "kernels/normal_wishart/factor.h"
#include "kernels/normal_wishart/rotation_form.h"

// The kernel's coordinates (units.h): the choice of T from the data, the maps
// of the model's values into them and back, and the range taken in the data's
// own units.

namespace {

// x t as a value the kernel can hold: finite, and a normal double unless zero
// (a power of two multiplies a normal double exactly, a subnormal one not).
bool holds(const double& x, const double& t) {
  const double y = x * t;
  return std::isfinite(y) && (y == 0.0 || std::fabs(y) >= DBL_MIN) && (x == 0.0) == (y == 0.0);
}

}  // namespace

nw_units nw_units_of(const arma::Mat<double>& y, const arma::Col<double>& mu0, const arma::Mat<double>& B0,
                     const bool& hyperpar_baseline, const arma::Col<double>& m0, const double& V0,
                     const arma::Mat<double>& Psi0) {
  const unsigned int D = y.n_cols;
  const arma::uword n = y.n_rows;
  nw_units u;
  u.user = &y;
  u.t.assign(D, 1.0);
  if (D < 2 || n < 2) return u;
  // the columns' standard deviations, about their running means
  std::vector<double> mean(D), sd(D);
  column_means(y.memptr(), n, D, mean.data());
  double low = HUGE_VAL, high = 0.0;
  for (unsigned int j = 0; j < D; ++j) {
    const double* x = y.colptr(j);
    double ss = 0.0;
    for (arma::uword i = 0; i < n; ++i) ss += (x[i] - mean[j]) * (x[i] - mean[j]);
    sd[j] = std::sqrt(ss / static_cast<double>(n - 1));
    if (sd[j] > 0.0 && std::isfinite(sd[j])) {
      low = std::min(low, sd[j]);
      high = std::max(high, sd[j]);
    }
  }
  if (!(high > nw_units_spread * low)) return u;
  if (mu0.n_elem != D || B0.n_rows != D || B0.n_cols != D) return u;
  if (hyperpar_baseline && (m0.n_elem != D || Psi0.n_rows != D || Psi0.n_cols != D)) return u;
  std::vector<double> t(D, 1.0);
  double log_det = 0.0;
  for (unsigned int j = 0; j < D; ++j) {
    if (!(sd[j] > 0.0 && std::isfinite(sd[j]))) continue;  // a constant column keeps its units
    t[j] = std::ldexp(1.0, -static_cast<int>(std::lround(std::log2(sd[j]))));
    log_det += std::log(t[j]);
  }
  // every value in the kernel's coordinates a normal double, or zero
  for (unsigned int j = 0; j < D; ++j) {
    const double* x = y.colptr(j);
    for (arma::uword i = 0; i < n; ++i)
      if (!holds(x[i], t[j])) return u;
    if (!holds(mu0[j], t[j])) return u;
    for (unsigned int i = 0; i < D; ++i)
      if (!holds(B0(i, j), t[i] * t[j])) return u;
    if (hyperpar_baseline) {
      if (!holds(m0[j], t[j]) || !holds(V0, t[j] * t[j])) return u;
      for (unsigned int i = 0; i < D; ++i)
        if (!holds(Psi0(i, j), t[i] * t[j])) return u;
    }
  }
  nw_units out;
  out.active = true;
  out.user = &y;
  out.t = std::move(t);
  out.log_det = log_det;
  out.rows = y;
  for (unsigned int j = 0; j < D; ++j) out.rows.col(j) *= out.t[j];
  // B0, held as the kernel holds it, inside the range in the kernel's coordinates
  // too (a B0 = I beside columns of 1e-100 and 1e10 lies inside it in their own
  // units, and far beyond it in units that make them alike)
  const arma::Mat<double> B0_in = out.scale_in(B0);
  std::vector<double> root, chol(static_cast<std::size_t>(D) * (D + 1) / 2);
  double hld = 0.0;
  bool rotation_form = false;
  if (nw_B0_root(B0_in, root, chol.data(), hld, rotation_form) != nw_build::ok) return u;
  const std::vector<double> inverse = nw_inverse_diagonal(chol.data(), D);
  const nw_range_values range = nw_range_of(nw_data_extent_of(out.rows), out.point_in(mu0).memptr(),
                                            arma::trace(B0_in), nw_inverse_trace(chol.data(), D), inverse.data(), D);
  if (!range.inside()) return u;
  if (hyperpar_baseline) {
    std::vector<double> Psi0_root(2 * chol.size());
    if (!nw_matrix_root(out.scale_in(Psi0), true, Psi0_root.data())) return u;
  }
  return out;
}

arma::Col<double> nw_units::point_in(const arma::Col<double>& x) const {
  arma::Col<double> out(x);
  if (active)
    for (arma::uword j = 0; j < out.n_elem; ++j) out[j] *= t[j];
  return out;
}

arma::Col<double> nw_units::point_out(const arma::Col<double>& x) const {
  arma::Col<double> out(x);
  if (active)
    for (arma::uword j = 0; j < out.n_elem; ++j) out[j] /= t[j];
  return out;
}

arma::Mat<double> nw_units::scale_in(const arma::Mat<double>& B) const {
  arma::Mat<double> out(B);
  if (active)
    for (arma::uword j = 0; j < out.n_cols; ++j)
      for (arma::uword i = 0; i < out.n_rows; ++i) out(i, j) *= t[i] * t[j];
  return out;
}

arma::Mat<double> nw_units::scale_out(const arma::Mat<double>& B) const {
  arma::Mat<double> out(B);
  if (active)
    for (arma::uword j = 0; j < out.n_cols; ++j)
      for (arma::uword i = 0; i < out.n_rows; ++i) out(i, j) /= t[i] * t[j];
  return out;
}

std::vector<double> nw_units::inverse_factor_out(const double* chol, const unsigned int& D) const {
  std::vector<double> out(chol, chol + static_cast<std::size_t>(D) * (D + 1) / 2);
  if (!active) return out;
  std::size_t p = 0;
  for (unsigned int c = 0; c < D; ++c)
    for (unsigned int i = c; i < D; ++i, ++p) out[p] *= t[i];
  return out;
}

void nw_units::inverse_diagonal_out(std::vector<double>& diagonal) const {
  if (!active) return;
  for (std::size_t j = 0; j < diagonal.size(); ++j) diagonal[j] *= t[j] * t[j];
}

nw_range_values nw_range_in_data_units(const nw_units& units, const nw_data_extent& data, const arma::Col<double>& mu0,
                                       const double& B0_trace, const double& B0_inverse_trace,
                                       std::vector<double> B0_inverse_diagonal) {
  units.inverse_diagonal_out(B0_inverse_diagonal);
  const arma::Col<double> mean = units.point_out(mu0);
  return nw_range_of(data, mean.memptr(), B0_trace, B0_inverse_trace, B0_inverse_diagonal.data(), mu0.n_elem);
}
