#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/common.h"

// Pieces that the multivariate Gaussian classes with known spherical and with
// unknown diagonal covariance share. Every per-component vector of D doubles is
// stored end to end (component k at [k D, (k + 1) D)): a D x K matrix in the
// finite classes (column k), a `slot_rows` in the Pitman-Yor classes, so the
// arithmetic below works on raw pointers and serves both.

// Per-slot vectors of D doubles of a Pitman-Yor class, stored end to end.
// Appending a slot never allocates while the reservation lasts; beyond it the
// storage grows geometrically.
class slot_rows {
 public:
  void init(const unsigned int& D, const std::size_t& reserve_slots) {
    D_ = D;
    v_.clear();
    v_.reserve(reserve_slots * D);
  }
  double* operator[](const std::size_t& k) { return v_.data() + k * D_; }
  const double* operator[](const std::size_t& k) const { return v_.data() + k * D_; }
  // `x` must not point into this container (appending may move it).
  void push_back(const double* x) { v_.insert(v_.end(), x, x + D_); }
  void push_zeros() { v_.resize(v_.size() + D_, 0.0); }
  void pop_back() { v_.resize(v_.size() - D_); }
  void copy(const std::size_t& to, const std::size_t& from) {
    if (to != from) std::copy_n((*this)[from], D_, (*this)[to]);
  }
  std::size_t size() const { return D_ == 0 ? 0 : v_.size() / D_; }
  const double* data() const { return v_.data(); }

 private:
  unsigned int D_ = 0;
  std::vector<double> v_;
};

// Slots a Pitman-Yor class reserves room for at construction: enough for the
// usual number of clusters without holding n x D doubles per statistic.
inline std::size_t mgauss_slot_reserve(const unsigned int& n_obs) {
  return std::min<std::size_t>(n_obs, 256);
}

// A finite component index as the bounds-checked column access would test it.
inline unsigned int checked_column(const unsigned int& k, const arma::uword& n_cols) {
  if (k >= n_cols) throw std::out_of_range("Mat::col(): index out of bounds");
  return k;
}

// Row i of the data as the bounds-checked row access would test it.
inline void load_row(const arma::Mat<double>& data, const unsigned int& i, double* out) {
  if (i >= data.n_rows) throw std::out_of_range("Mat::row(): index out of bounds");
  const arma::uword n = data.n_rows;
  const double* p = data.memptr() + i;
  for (arma::uword j = 0; j < data.n_cols; ++j) out[j] = p[j * n];
}

// sum_j log(f_j) for factors f_j >= 1 or otherwise positive, with one logarithm
// of the product where it is representable (the usual case) and one per factor
// where it is not. Used where a score would otherwise take D logarithms.
inline double log_of_product(const double* f, const unsigned int& D) {
  double p = 1.0;
  for (unsigned int j = 0; j < D; ++j) p *= f[j];
  if (p >= DBL_MIN && p <= DBL_MAX) return std::log(p);
  double s = 0.0;
  for (unsigned int j = 0; j < D; ++j) s += std::log(f[j]);
  return s;
}

// Squared distance between two D-vectors.
inline double sq_dist(const double* a, const double* b, const unsigned int& D) {
  double s = 0.0;
  for (unsigned int j = 0; j < D; ++j) {
    const double e = a[j] - b[j];
    s += e * e;
  }
  return s;
}

// A Gamma variate below the smallest positive normal double (a small shape, or a
// rate that overflowed, puts real mass there) becomes that double, so that a sampled
// rate or precision multiplier never leaves its positive support. Subnormal values
// are floored too: the reciprocal of one lies at the edge of the doubles or beyond,
// and a precision drawn on that scale overflows.
inline double positive_gamma_draw(const double& shape, const double& scale) {
  const double g = Rf_rgamma(shape, scale);
  return g >= DBL_MIN ? g : DBL_MIN;
}

// A D-vector from the data or a specification as the D x 1 matrix R receives.
inline Rcpp::NumericMatrix column_matrix(const arma::Col<double>& v) {
  Rcpp::NumericMatrix out(v.n_elem, 1);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Lengths the constructors rely on: one baseline mean per data column, and one
// hyperprior mean per column when the baseline is sampled; a finite class also
// needs one Dirichlet parameter per component. The arithmetic runs on raw
// pointers, so a short vector must not get that far.
inline void check_mgauss_lengths(const arma::Col<double>& mu0, const arma::Col<double>& m0, const unsigned int& D,
                                 const bool& hyperpar_baseline) {
  if (mu0.n_elem != D)
    Rcpp::stop("'mu0' must hold one value per data column (D = " + std::to_string(D) + "); it has " +
               std::to_string(mu0.n_elem) + ".");
  if (hyperpar_baseline && m0.n_elem != D)
    Rcpp::stop("'m0' must hold one value per data column (D = " + std::to_string(D) + "); it has " +
               std::to_string(m0.n_elem) + ".");
}
inline void check_dirichlet_length(const arma::Col<double>& alpha, const unsigned int& K) {
  if (alpha.n_elem != K)
    Rcpp::stop("'alpha' must hold one Dirichlet parameter per component (K = " + std::to_string(K) + "); it has " +
               std::to_string(alpha.n_elem) + ".");
}

// A baseline value that is a matrix, for the tail of a parameter draw.
struct named_object {
  const char* name;
  Rcpp::RObject value;
};

// Tail of the multivariate classes' save_parameters: "alpha" (and "delta" for a
// Pitman-Yor class) when sampled, then the baseline values when sampled, "mu0"
// first as a D x 1 matrix, then the scalar ones and then the matrices in the
// order given.
// (`mu0` the value to report, where the class holds it in other units.)
template <class K>
inline void finish_mgauss_draw(const K& k, const arma::Col<double>& mu0, Rcpp::List& draw, Rcpp::List& out,
                               std::initializer_list<named_value> scalars,
                               std::initializer_list<named_object> matrices = {}) {
  push_sampled_concentration(k, draw);
  if (k.hyperpar_baseline) {
    draw.push_back(column_matrix(mu0), "mu0");
    for (const named_value& b : scalars) draw.push_back(b.value, b.name);
    for (const named_object& b : matrices) draw.push_back(b.value, b.name);
  }
  out.push_back(draw);
}
template <class K>
inline void finish_mgauss_draw(const K& k, Rcpp::List& draw, Rcpp::List& out,
                               std::initializer_list<named_value> scalars,
                               std::initializer_list<named_object> matrices = {}) {
  finish_mgauss_draw(k, k.mu0, draw, out, scalars, matrices);
}

// log N(mu0 | m0, V0 I) up to a constant, in the well-conditioned form (mu0 and
// m0 may both lie far from zero).
inline double mean_hyperprior(const arma::Col<double>& mu0, const arma::Col<double>& m0, const double& V0) {
  return -0.5 * sq_dist(mu0.memptr(), m0.memptr(), mu0.n_elem) / V0;
}
