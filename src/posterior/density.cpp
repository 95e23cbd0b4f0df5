// Mixture densities implied by one stored parameter draw, on one- and
// two-dimensional grids. A finite draw mixes its components; a Pitman-Yor draw adds
// its last weight times the prior predictive density of a new cluster.
#include "posterior/posterior.h"
#include "posterior/common.h"
#include "config/readers.h"
#include "utils/interrupt.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double pi = 3.141592653589793;
constexpr double log_pi = 1.1447298858494002;

// Elements read without a fallback: a missing name raises Rcpp's
// "Index out of bounds: [index='...']." naming it.
template <class T>
T element(const Rcpp::List& list, const std::string& name) {
  return Rcpp::as<T>(list[name]);
}

// Fixed baseline values are stored in "hyperpars", sampled ones in every draw.
template <class T>
T baseline(const Rcpp::List& draw, const Rcpp::List& hyperpars, const std::string& name) {
  if (hyperpars.containsElementNamed(name.c_str())) return element<T>(hyperpars, name);
  return element<T>(draw, name);
}

// x log(r), with 0 log 0 = 0: a zero count has probability 1 under a zero rate.
inline double x_log(const double& x, const double& r) { return (x == 0.0) ? 0.0 : x * std::log(r); }

// The weights of a draw: J components, then for a Pitman-Yor draw (K = 0) the weight
// of a new cluster.
struct mixture {
  std::vector<double> log_w;
  unsigned int J = 0;
  bool new_cluster = false;
  mutable std::vector<double> terms;  // one log term per weight, reused per point

  // log of the mixture density at one point: comp(k, log w_k) and fresh(log w_J)
  // return the weighted log terms.
  template <class Comp, class Fresh>
  double at(Comp comp, Fresh fresh) const {
    for (unsigned int k = 0; k < J; ++k) terms[k] = comp(k, log_w[k]);
    if (new_cluster) terms[J] = fresh(log_w[J]);
    const double l = log_sum(terms.data(), terms.size());
    // A point mass at this point (see point_mass) contributes +Inf, which the
    // log-sum-exp turns into Inf - Inf.
    if (std::isnan(l))
      for (const double& t : terms)
        if (t == std::numeric_limits<double>::infinity()) return t;
    return l;
  }
};

mixture read_mixture(const Rcpp::List& draw, const Rcpp::List& hyperpars) {
  unsigned int K = 0;
  assign_unsigned_int(K, hyperpars, "K", 0);
  const arma::Col<double> w = element<arma::Col<double>>(draw, "w");
  if (w.n_elem == 0)
    Rcpp::stop(K == 0 ? std::string("'w' of the draw is empty: a Pitman-Yor draw holds at least the weight "
                                    "of a new cluster.")
                      : std::string("'w' of the draw is empty: a finite mixture draw holds one weight per "
                                    "component."));
  mixture mx;
  mx.log_w.resize(w.n_elem);
  for (arma::uword k = 0; k < w.n_elem; ++k) {
    if (!(w[k] >= 0.0) || !std::isfinite(w[k]))
      Rcpp::stop("'w' of the draw must hold finite weights >= 0; entry " + std::to_string(k + 1) + " is " +
                 format_number(w[k]) + ".");
    mx.log_w[k] = std::log(w[k]);
  }
  mx.new_cluster = (K == 0);
  mx.J = static_cast<unsigned int>(w.n_elem) - (mx.new_cluster ? 1u : 0u);
  mx.terms.assign(w.n_elem, 0.0);
  return mx;
}

// The first J entries of a component vector (bounds-checked, so a short vector
// fails before any grid point is visited).
std::vector<double> first_entries(const arma::Col<double>& v, const unsigned int& J) {
  std::vector<double> out(J);
  for (unsigned int k = 0; k < J; ++k) out[k] = v(k);
  return out;
}

// A coordinate of multivariate data (0-based), one row of the draw's D x k means.
void check_coordinate(const unsigned int& d, const arma::Mat<double>& mu, const char* key) {
  if (d >= mu.n_rows)
    Rcpp::stop(std::string("'") + key + "' must be a coordinate of the data, from 0 to D - 1 = " +
               std::to_string(static_cast<long long>(mu.n_rows) - 1) + " (the rows of the draw's 'mu'); it is " +
               std::to_string(d) + ".");
}

std::vector<double> matrix_row(const arma::Mat<double>& M, const unsigned int& row,
                               const unsigned int& J) {
  const arma::Col<double> r = M.row(row).t();
  return first_entries(r, J);
}

// Draws at the edges of double precision, with the density each gives: the limit of
// the formula, which itself would give Inf - Inf or Inf / Inf = NaN and poison the
// whole mixture.
//
// A component whose variance is infinite: a parameter draw holds one when the drawn
// precision underflows to 0 (an empty component under a vague prior), with a mean of
// +-Inf. Its density is 0 everywhere, the limit of ever wider normals; so is that of a
// Poisson component with an infinite rate, and that of a prior predictive whose spread
// is infinite (a lambda0 of 0, or one whose reciprocal overflows).
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double log_zero = -infinity;
inline bool spread_out(const double& v) { return v == infinity; }

// A component whose variance is 0 (fits floor variances at the smallest normal
// double, but a saved or hand-built draw may hold 0), or a prior predictive whose
// scale underflows to 0: a point mass at its mean, the limit of ever narrower
// normals. Its density is infinite at the mean and 0 elsewhere; `lw` is the log
// weight, and a zero weight gives 0.
inline double point_mass(const double& lw, const double& d) {
  return (d == 0.0 && lw > log_zero) ? infinity : log_zero;
}

// log(1 + e^t), for a Student-t's log(1 + y) when y itself would overflow (or
// underflow) and only t = log y is at hand; 0 for t = -Inf, Inf for t = Inf.
inline double log1p_exp(const double& t) { return t > 0.0 ? t + std::log1p(std::exp(-t)) : std::log1p(std::exp(t)); }

// a + b for log densities of independent coordinates: a density of 0 in one
// coordinate gives 0 even where the other is a point mass.
inline double log_times(const double& a, const double& b) {
  return (a == log_zero || b == log_zero) ? log_zero : a + b;
}

// log N(d | 0, v), a point mass when v = 0 and 0 when v is infinite.
inline double normal_log(const double& v, const double& d) {
  if (spread_out(v)) return log_zero;
  if (v == 0.0) return point_mass(0.0, d);
  return -0.5 * std::log(two_pi * v) - 0.5 * (d * d) / v;
}

// A symmetric 2 x 2 block f [[s11, s12], [s12, s22]] (f > 0 a scale factor) in the
// form of standard deviations and a correlation, for the bivariate densities when the
// plain formulas (determinant, adjugate, products of the scale factor with the
// entries) leave double precision. With a = u / sd1 and b = z / sd2 the squared
// Mahalanobis distance is (a - rho b)^2 / (1 - rho^2) + b^2, a sum of terms >= 0
// that never gives Inf - Inf.
struct block2 {
  double sd1 = 0.0, sd2 = 0.0, rho = 0.0, om = 1.0;
  double log_root_det = 0.0;  // log sqrt(det)
  bool spread = false;        // a variance is infinite: density 0 everywhere
  bool degenerate = false;    // a variance is 0, or the correlation is +-1
  block2(const double& s11, const double& s22, const double& s12, const double& f) {
    if (!(s11 >= 0.0 && s22 >= 0.0) || spread_out(f) || spread_out(s11) || spread_out(s22)) {
      spread = true;
      return;
    }
    const double rf = std::sqrt(f);
    sd1 = std::sqrt(s11) * rf;
    sd2 = std::sqrt(s22) * rf;
    if (spread_out(sd1) || spread_out(sd2)) {
      spread = true;
      return;
    }
    if (sd1 == 0.0 || sd2 == 0.0) {
      degenerate = true;
      return;
    }
    rho = (s12 / std::sqrt(s11)) / std::sqrt(s22);
    rho = std::max(-1.0, std::min(1.0, rho));
    om = (1.0 - rho) * (1.0 + rho);
    degenerate = !(om > 0.0);
    log_root_det = std::log(sd1) + std::log(sd2) + 0.5 * std::log(om);
  }
  double mahalanobis(const double& u, const double& z) const {
    const double a = u / sd1, b = z / sd2;
    if (!std::isfinite(a) || !std::isfinite(b)) return infinity;
    const double e = a - rho * b;
    return e * e / om + b * b;
  }
  // its logarithm, for a Student-t whose density decays only as a power of it and so
  // can be a double where the distance overflows: u and z scaled exactly by a power
  // of 2 so that the larger is about 1 (then a and b stay below 1e163, as sd1 and sd2
  // are at least 1e-162), the squares and the division by om taken as logarithms
  double log_mahalanobis(const double& u, const double& z) const {
    if (!std::isfinite(u) || !std::isfinite(z)) return infinity;
    const int k = std::ilogb(std::max(std::fabs(u), std::fabs(z)));
    const double a = std::ldexp(u, -k) / sd1, b = std::ldexp(z, -k) / sd2;
    const double e = a - rho * b;
    return 2.0 * k * std::log(2.0) + log_add(2.0 * std::log(std::fabs(e)) - std::log(om), 2.0 * std::log(std::fabs(b)));
  }
  // log density of a degenerate block: infinite on its support (the line through
  // the centre, or the coordinate line of a zero variance), 0 elsewhere
  double on_support(const double& lw, const double& u, const double& z) const {
    bool on;
    if (sd1 == 0.0 || sd2 == 0.0)
      on = (sd1 > 0.0 || u == 0.0) && (sd2 > 0.0 || z == 0.0);
    else
      on = u / sd1 - rho * (z / sd2) == 0.0;
    return point_mass(lw, on ? 0.0 : 1.0);
  }
};

// The covariance of one or two coordinates of a dense component; `unbounded` when
// it is infinite in double precision.
struct coordinate_block {
  double s11 = 0.0, s22 = 0.0, s12 = 0.0;
  bool unbounded = false;  // density 0 everywhere
};

// A lower bound on the smallest eigenvalue of a symmetric matrix S from its
// Cholesky factor R (S = R^T R): 1 / |R^-1|_F^2, at most 1 / |R^-1|_2^2, which is
// that eigenvalue; 0 when S is not numerically positive definite. It spares the
// eigen-decomposition for the matrices that clearly lost nothing.
double eigenvalue_floor(const arma::Mat<double>& S) {
  arma::Mat<double> R, Ri;
  if (!arma::chol(R, S) || !arma::inv(Ri, arma::trimatu(R))) return 0.0;
  const double frobenius = arma::accu(arma::square(Ri));
  return std::isfinite(frobenius) ? 1.0 / frobenius : 0.0;
}

// The block of the plain inverse of P, where it is usable.
bool plain_block(const arma::Mat<double>& P, const unsigned int& c1, const unsigned int& c2, coordinate_block& b) {
  arma::Mat<double> cov;
  if (!arma::inv(cov, P)) return false;
  b.s11 = cov(c1, c1);
  b.s22 = cov(c2, c2);
  b.s12 = cov(c1, c2);
  return b.s11 > 0.0 && b.s22 > 0.0 && !std::isnan(b.s12);
}

[[noreturn]] void bad_precision(const unsigned int& k, const std::string& what) {
  Rcpp::stop("'Prec' of the draw must hold symmetric positive semi-definite precision matrices; slice " +
             std::to_string(k + 1) + " " + what + ".");
}

// A direction of a precision matrix scaled to a unit diagonal (see scale_precision)
// whose eigenvalue is below the rounding of M M^T (entries off by up to D eps, so the
// norm by D^2 eps) and of the decomposition is lost.
inline double lost_precision(const arma::uword& D) {
  const double Dd = static_cast<double>(D);
  return 16.0 * Dd * Dd * DBL_EPSILON;
}

// The precision matrix P (slice k of a draw's "Prec") scaled to a unit diagonal,
// scaled = diag(root) P diag(root) with root_i = 1 / sqrt(P_ii) (1 where P_ii = 0), its
// two corners averaged; refuses a negative diagonal entry and a matrix that is not
// symmetric.
void scale_precision(const arma::Mat<double>& P, const unsigned int& k, arma::Mat<double>& scaled,
                     arma::Col<double>& root) {
  const arma::uword D = P.n_rows;
  scaled.set_size(D, D);
  root.set_size(D);
  for (arma::uword i = 0; i < D; ++i) {
    if (P(i, i) < 0.0) bad_precision(k, "has a negative diagonal entry");
    root[i] = P(i, i) > 0.0 ? 1.0 / std::sqrt(P(i, i)) : 1.0;
  }
  for (arma::uword j = 0; j < D; ++j)
    for (arma::uword i = 0; i < D; ++i) scaled(i, j) = P(i, j) * root[i] * root[j];
  if (!scaled.is_finite()) bad_precision(k, "is not positive semi-definite");
  // symmetric up to 1e-8 of sqrt(P_ii P_jj), the largest |P_ij| of a precision matrix;
  // the decomposition sees the mean of the two corners
  for (arma::uword j = 0; j < D; ++j)
    for (arma::uword i = j + 1; i < D; ++i) {
      if (std::fabs(scaled(i, j) - scaled(j, i)) > 1e-8)
        bad_precision(k, "is not symmetric: entries [" + std::to_string(i + 1) + ", " + std::to_string(j + 1) +
                             "] and [" + std::to_string(j + 1) + ", " + std::to_string(i + 1) + "] differ");
      scaled(i, j) = scaled(j, i) = 0.5 * (scaled(i, j) + scaled(j, i));
    }
}

// The covariance of one or two coordinates (c1, c2; c1 == c2 for one) of a dense
// component, from the precision matrix P stored in slice k of the draw's "Prec".
//
// A fit forms P as M M^T in double precision. Where the data lie far from mu0,
// one direction of the drawn precision is 1e-16 or more times weaker than the
// strongest, and that direction is lost to rounding: P has an eigenvalue of 0
// or slightly below, and its inverse is singular or garbage (a negative
// variance, say). The covariance along such a direction is unbounded in double
// precision, so a coordinate that the direction touches has an unbounded
// variance, and the component's density is 0 there (the limit of ever wider
// normals). A lost direction orthogonal to the coordinates asked for leaves
// their covariance finite: it is taken from the directions that are kept.
//
// Rounding is judged on P scaled to a unit diagonal, where the entries of M M^T
// carry errors of about D eps whatever the scales of the coordinates; a matrix
// without a lost direction keeps the plain inverse.
coordinate_block precision_block(const arma::Cube<double>& prec, const unsigned int& k, const unsigned int& c1,
                                 const unsigned int& c2) {
  const arma::Mat<double> P = prec.slice(k);
  const arma::uword D = P.n_rows;
  if (P.n_cols != D)
    Rcpp::stop("'Prec' of the draw must hold square precision matrices; its slices are " + std::to_string(D) +
               " x " + std::to_string(P.n_cols) + ".");
  if (!P.is_finite()) bad_precision(k, "holds a value that is not finite");
  const double p11 = P(c1, c1), p22 = P(c2, c2);  // bounds-checked: a coordinate outside the slice fails here

  arma::Mat<double> scaled;
  arma::Col<double> root;
  scale_precision(P, k, scaled, root);
  const double lost = lost_precision(D);
  coordinate_block b;
  if (eigenvalue_floor(scaled) > 2.0 * lost && plain_block(P, c1, c2, b)) return b;

  arma::Col<double> lambda;  // ascending
  arma::Mat<double> Q;
  if (!arma::eig_sym(lambda, Q, scaled)) bad_precision(k, "could not be decomposed into eigenvalues");
  // beyond rounding below 0: no precision matrix (a fit's are within rounding of one)
  if (lambda[0] < -1e-8) bad_precision(k, "is not positive semi-definite");
  if (lambda[0] > lost && plain_block(P, c1, c2, b)) return b;
  // Only a direction orthogonal to both coordinates (up to rounding) leaves them
  // a finite covariance.
  double touch = 0.0;
  for (arma::uword i = 0; i < D && lambda[i] <= lost; ++i) touch += Q(c1, i) * Q(c1, i) + Q(c2, i) * Q(c2, i);
  if (!(touch <= lost * lost) || p11 == 0.0 || p22 == 0.0) {
    b.unbounded = true;
    return b;
  }
  double a11 = 0.0, a22 = 0.0, a12 = 0.0;
  for (arma::uword i = 0; i < D; ++i) {
    if (lambda[i] <= lost) continue;
    a11 += Q(c1, i) * Q(c1, i) / lambda[i];
    a22 += Q(c2, i) * Q(c2, i) / lambda[i];
    a12 += Q(c1, i) * Q(c2, i) / lambda[i];
  }
  b.s11 = a11 * root[c1] * root[c1];
  b.s22 = a22 * root[c2] * root[c2];
  b.s12 = a12 * root[c1] * root[c2];
  return b;
}

// Student-t prior predictive of a Normal-Inverse-Gamma baseline in one coordinate:
// 2 alpha0 degrees of freedom, location mu0, squared scale beta0 (1 + 1/lambda0) / alpha0.
struct student_nig {
  double mu0 = 0.0, A = 0.0, h = 0.0, log_h = 0.0, power = 0.0;
  // sampled baselines can reach the edges: a lambda0 whose reciprocal is infinite
  // spreads the predictive out; a beta0 of 0 makes it a point mass at mu0. A sampled
  // beta0 can also sink to the subnormals, where h = 1 / (2 beta0 q) overflows
  // although the scale is not 0: the density near mu0, about 1 / scale, is then 1e150
  // or more but still a double, so h is kept as its logarithm (`narrow`).
  bool spread = false, point = false, narrow = false;
  student_nig() = default;
  student_nig(const double& mu0_, const double& lambda0, const double& alpha0, const double& beta0) {
    mu0 = mu0_;
    const double q = 1.0 / lambda0 + 1.0;
    A = std::lgamma(alpha0 + 0.5) - std::lgamma(alpha0) - 0.5 * std::log(two_pi * beta0 * q);
    h = 1.0 / (2.0 * beta0 * q);
    power = alpha0 + 0.5;
    spread = !std::isfinite(q);
    if (!spread && !(h <= DBL_MAX)) {
      narrow = beta0 > 0.0;
      point = !narrow;
      if (narrow) {
        // two_pi * beta0 * q would round in the subnormals too
        const double log_bq = std::log(beta0) + std::log(q);
        log_h = -std::log(2.0) - log_bq;
        A = std::lgamma(alpha0 + 0.5) - std::lgamma(alpha0) - 0.5 * (std::log(two_pi) + log_bq);
      }
    }
  }
  // acc + log density at x, the log weight (acc) added first
  double operator()(const double& acc, const double& x) const {
    const double d = x - mu0;
    if (spread || acc == log_zero) return log_zero;
    if (point) return point_mass(acc, d);
    if (narrow) {
      // log(1 + h d^2) from t = log(h d^2), which is -Inf at mu0
      return acc + A - power * log1p_exp(log_h + 2.0 * std::log(std::fabs(d)));
    }
    const double y = h * d * d;
    // far in the tails h d^2 can overflow while the density is still a double
    const double l = y <= DBL_MAX ? std::log(y + 1.0) : std::log(h) + 2.0 * std::log(std::fabs(d));
    return acc + A - power * l;
  }
};

// Normal components N(m_k, v_k) in one coordinate; a single variance when v has one entry
// and the means more.
struct normal_components {
  std::vector<double> m, v, b;
  void set_constants() {
    b.resize(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) b[k] = -0.5 * std::log(two_pi * v[k]);
  }
  double term(const unsigned int& k, const double& lw, const double& x) const {
    const std::size_t s = (v.size() == 1) ? 0 : k;
    if (spread_out(v[s])) return log_zero;
    const double d = x - m[k];
    if (v[s] == 0.0) return point_mass(lw, d);
    return lw + b[s] - 0.5 * d * d / v[s];
  }
};

// Turns log densities into densities in place. A plain loop on purpose: as one
// element-wise expression of 320 values or more the matrix library runs it as an
// OpenMP parallel region, whose start-up alone costs milliseconds on a busy machine,
// far more than the grid itself (a call over 1000 points took 9 ms instead of 0.1).
template <class M>
M exponentiate(M L) {
  double* v = L.memptr();
  for (arma::uword i = 0; i < L.n_elem; ++i) v[i] = std::exp(v[i]);
  return L;
}

// ---- The components of one draw, one point at a time --------------------------------
//
// Each form below holds what one draw says about its components and is evaluated at
// one point after another: load(x) takes the point (its values in the coordinates the
// form was built for), then term(k, lw) gives log w_k + log f_k(x) for component k
// and fresh(lw) the same for the new cluster of a Pitman-Yor draw, lw being the log
// weight. The grids of posterior_density1 and the rows of predict() evaluate the
// same forms, so that each kernel's densities are written once.

// The components in one coordinate: the "Gaussian" kernel, or one coordinate of a
// "MGaussian" draw. The new cluster is a Normal of the known variance, the Student-t
// of a Normal-Inverse-Gamma baseline, or the margin in one coordinate of the
// multivariate t of a Normal-Wishart baseline.
struct normal_form {
  normal_components nc;
  enum class fresh_kind { none, normal, student, wishart } kind = fresh_kind::none;
  double mu0 = 0.0, q = 1.0, half_log_q = 0.0;  // normal: N(mu0, v q)
  student_nig t;                                 // student
  double s = 0.0, G = 0.0, nh = 0.0;             // wishart: mu0, squared scale s / (2 nh)
  double x = 0.0;

  void set_normal(const double& mu0_, const double& lambda0) {
    kind = fresh_kind::normal;
    mu0 = mu0_;
    q = 1.0 / lambda0 + 1.0;
    half_log_q = 0.5 * std::log(q);
  }
  void set_student(const double& mu0_, const double& lambda0, const double& alpha0, const double& beta0) {
    kind = fresh_kind::student;
    t = student_nig(mu0_, lambda0, alpha0, beta0);
  }
  void load(const double* point) { x = point[0]; }
  double term(const unsigned int& k, const double& lw) const { return nc.term(k, lw, x); }
  double fresh(const double& lw) const {
    switch (kind) {
      case fresh_kind::normal: {
        if (spread_out(q)) return log_zero;
        const double d = x - mu0;
        // a variance of 0 (a hand-built draw; fits refuse one) makes the new cluster a
        // point mass at mu0, which the formula turns into NaN
        if (nc.v[0] == 0.0) return point_mass(lw, d);
        return lw + nc.b[0] - half_log_q - 0.5 * d * d / nc.v[0] / q;
      }
      case fresh_kind::student:
        return t(lw, x);
      case fresh_kind::wishart: {
        const double d = x - mu0;
        // a lambda0 or a B0 at the edge of double precision: the predictive is spread
        // out (s infinite) or a point mass at mu0 (s = 0)
        if (spread_out(s)) return log_zero;
        if (s == 0.0) return point_mass(lw, d);
        const double y = d * d / s;
        if (y <= DBL_MAX) return lw + G - (nh + 0.5) * std::log1p(y);
        // far in the tails d^2 / s overflows (d^2 alone from |d| = 1.3e154, sooner for
        // a small s) while the density, which decays only as |d|^-(2 nh + 1), is still a
        // double; d^2 can also overflow where d^2 / s would not, for s > 1
        return lw + G - (nh + 0.5) * log1p_exp(2.0 * std::log(std::fabs(d)) - std::log(s));
      }
      default:
        return lw;
    }
  }
};

// The "Gaussian" kernel: "mu", then "sigma2" (of hyperpars when the variance is
// known, else of the draw), then the baseline values of the new cluster.
normal_form gaussian_form(const Rcpp::List& draw, const Rcpp::List& hyperpars, const mixture& mx) {
  normal_form f;
  f.nc.m = first_entries(element<arma::Col<double>>(draw, "mu"), mx.J);
  if (hyperpars.containsElementNamed("sigma2")) {
    f.nc.v.assign(1, element<double>(hyperpars, "sigma2"));
    f.nc.set_constants();
    if (!mx.new_cluster) return f;
    const double mu0 = baseline<double>(draw, hyperpars, "mu0");
    const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
    f.set_normal(mu0, lambda0);
    return f;
  }
  f.nc.v = first_entries(element<arma::Col<double>>(draw, "sigma2"), mx.J);
  f.nc.set_constants();
  if (!mx.new_cluster) return f;
  const double mu0 = baseline<double>(draw, hyperpars, "mu0");
  const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
  const double alpha0 = baseline<double>(draw, hyperpars, "alpha0");
  const double beta0 = baseline<double>(draw, hyperpars, "beta0");
  f.set_student(mu0, lambda0, alpha0, beta0);
  return f;
}

// Coordinate `dim` of a "MGaussian" draw, for each covariance form.
normal_form mgauss_coordinate_form(const Rcpp::List& draw, const Rcpp::List& hyperpars, const mixture& mx,
                                   const unsigned int& dim) {
  const unsigned int J = mx.J;
  normal_form f;
  const arma::Mat<double> mu = element<arma::Mat<double>>(draw, "mu");
  check_coordinate(dim, mu, "dim");
  f.nc.m = matrix_row(mu, dim, J);
  const bool dense = as_flag(element<SEXP>(hyperpars, "dense"), "dense", "hyperpars");  // NA refused, not TRUE
  if (dense) {
    const arma::Cube<double> prec = element<arma::Cube<double>>(draw, "Prec");
    f.nc.v.resize(J);
    for (unsigned int k = 0; k < J; ++k) {
      const coordinate_block cb = precision_block(prec, k, dim, dim);
      f.nc.v[k] = cb.unbounded ? infinity : cb.s11;
    }
    f.nc.set_constants();
    if (!mx.new_cluster) return f;
    f.mu0 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(dim);
    const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
    const double alpha0 = baseline<double>(draw, hyperpars, "alpha0");
    const double b00 = baseline<arma::Mat<double>>(draw, hyperpars, "B0")(dim, dim);
    const double D = static_cast<double>(prec.n_rows);
    f.kind = normal_form::fresh_kind::wishart;
    f.nh = (alpha0 - D + 1.0) * 0.5;
    f.s = (1.0 + lambda0) * b00 / lambda0;
    // (1 + lambda0) b00 overflows for a huge lambda0, and an infinite one gives
    // Inf / Inf: the scale is then b00 (1 / lambda0 + 1)
    if (!std::isfinite(f.s)) f.s = b00 / lambda0 + b00;
    f.G = std::lgamma(f.nh + 0.5) - std::lgamma(f.nh) - 0.5 * std::log(pi * f.s);
    return f;
  }
  if (hyperpars.containsElementNamed("sigma2")) {
    f.nc.v.assign(1, element<double>(hyperpars, "sigma2"));
    f.nc.set_constants();
    if (!mx.new_cluster) return f;
    const double mu0 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(dim);
    const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
    f.set_normal(mu0, lambda0);
    return f;
  }
  f.nc.v = matrix_row(element<arma::Mat<double>>(draw, "sigma2"), dim, J);
  f.nc.set_constants();
  if (!mx.new_cluster) return f;
  const double mu0 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(dim);
  const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
  const double alpha0 = baseline<double>(draw, hyperpars, "alpha0");
  const double beta0 = baseline<double>(draw, hyperpars, "beta0");
  f.set_student(mu0, lambda0, alpha0, beta0);
  return f;
}

// The "Poisson" kernel: rates "lambda"; the new cluster is the negative binomial prior
// predictive of a Gamma(alpha0, rate beta0) baseline. The formulas are evaluated at
// fractional points too (through lgamma); no count is negative, and lgamma would give
// such points a positive mass (at -1.5, for instance), so they get none.
struct poisson_form {
  std::vector<double> r;
  double alpha0 = 0.0, B = 0.0, log1p_beta0 = 0.0;
  // The negative binomial at the edges of its Gamma prior: a rate beta0 of 0 spreads
  // it beyond every count (density 0); a shape alpha0 of 0 or an infinite rate puts
  // all of it at the count 0.
  bool nb_spread = false, nb_at_zero = false;
  double x = 0.0, lg = 0.0;
  bool negative = false;

  poisson_form(const Rcpp::List& draw, const Rcpp::List& hyperpars, const mixture& mx) {
    r = first_entries(element<arma::Col<double>>(draw, "lambda"), mx.J);
    if (!mx.new_cluster) return;
    alpha0 = baseline<double>(draw, hyperpars, "alpha0");
    const double beta0 = baseline<double>(draw, hyperpars, "beta0");
    B = alpha0 * std::log(beta0) - std::lgamma(alpha0);
    log1p_beta0 = std::log1p(beta0);
    nb_spread = beta0 == 0.0;
    nb_at_zero = !nb_spread && (alpha0 == 0.0 || spread_out(beta0));
  }
  void load(const double* point) {
    x = point[0];
    negative = x < 0.0;
    lg = negative ? 0.0 : std::lgamma(x + 1.0);
  }
  // an infinite rate (an empty component under a vague prior) puts its mass beyond
  // every count
  double term(const unsigned int& k, const double& lw) const {
    if (negative || spread_out(r[k])) return log_zero;
    return lw - lg - r[k] + x_log(x, r[k]);
  }
  double fresh(const double& lw) const {
    if (negative || nb_spread) return log_zero;
    if (nb_at_zero) return x == 0.0 ? lw : log_zero;
    return lw + B - lg + std::lgamma(x + alpha0) - (x + alpha0) * log1p_beta0;
  }
};

// log of the mixture density of a form at the point it holds
template <class Form>
double mixture_at(const mixture& mx, const Form& f) {
  return mx.at([&](unsigned int k, double lw) { return f.term(k, lw); }, [&](double lw) { return f.fresh(lw); });
}

template <class Form>
arma::Col<double> on_grid(const mixture& mx, const arma::Col<double>& grid, Form f) {
  arma::Col<double> L(grid.n_elem);
  for (arma::uword i = 0; i < grid.n_elem; ++i) {
    f.load(grid.memptr() + i);
    L[i] = mixture_at(mx, f);
  }
  return exponentiate(std::move(L));
}

}  // namespace

arma::Col<double> posterior_density1(const Rcpp::List& draw, const Rcpp::List& hyperpars,
                                     const arma::Col<double>& grid, const unsigned int& dim) {
  const mixture mx = read_mixture(draw, hyperpars);
  std::string kernel;
  assign_str(kernel, hyperpars, "kernel", "partition");
  if (kernel == "Gaussian") return on_grid(mx, grid, gaussian_form(draw, hyperpars, mx));
  if (kernel == "Poisson") return on_grid(mx, grid, poisson_form(draw, hyperpars, mx));
  if (kernel == "MGaussian") return on_grid(mx, grid, mgauss_coordinate_form(draw, hyperpars, mx, dim));
  // No density for the other kernels.
  return arma::Col<double>(grid.n_elem, arma::fill::ones);
}

arma::Mat<double> posterior_density2(const Rcpp::List& draw, const Rcpp::List& hyperpars,
                                     const arma::Col<double>& x_grid,
                                     const arma::Col<double>& y_grid,
                                     const unsigned int& d1, const unsigned int& d2) {
  const arma::uword nx = x_grid.n_elem, ny = y_grid.n_elem;
  if (static_cast<std::uint64_t>(nx) * ny > 4294967295ULL)
    Rcpp::stop("The grid of " + std::to_string(nx) + " x " + std::to_string(ny) +
               " points is larger than a matrix can hold; use shorter grids.");
  // Only a multivariate Gaussian fit has a bivariate density; the draw of another
  // kernel would otherwise fail on a missing or short entry, without saying why.
  std::string kernel;
  assign_str(kernel, hyperpars, "kernel", "MGaussian");
  if (kernel != "MGaussian")
    Rcpp::stop("posterior_density2 needs a draw of a multivariate Gaussian (\"MGaussian\") fit; 'hyperpars' is of "
               "the \"" + kernel + "\" kernel.");
  if (!hyperpars.containsElementNamed("dense"))
    Rcpp::stop("posterior_density2 needs a draw of a multivariate Gaussian (\"MGaussian\") fit; 'hyperpars' has no "
               "\"dense\" entry, which every such fit records.");
  arma::Mat<double> L(nx, ny);
  const mixture mx = read_mixture(draw, hyperpars);
  const unsigned int J = mx.J;
  const arma::Mat<double> mu = element<arma::Mat<double>>(draw, "mu");
  check_coordinate(d1, mu, "d1");
  check_coordinate(d2, mu, "d2");
  const std::vector<double> m1 = matrix_row(mu, d1, J);
  const std::vector<double> m2 = matrix_row(mu, d2, J);
  const bool dense = as_flag(element<SEXP>(hyperpars, "dense"), "dense", "hyperpars");  // NA refused, not TRUE

  // Visits the grid, x_grid along the rows and y_grid along the columns.
  auto fill = [&](auto comp, auto fresh) {
    for (arma::uword i = 0; i < nx; ++i) {
      const double x = x_grid[i];
      for (arma::uword j = 0; j < ny; ++j) {
        const double y = y_grid[j];
        L(i, j) = mx.at([&](unsigned int k, double lw) { return comp(k, lw, x - m1[k], y - m2[k]); },
                        [&](double lw) { return fresh(lw, x, y); });
      }
    }
    return exponentiate(std::move(L));
  };
  auto none = [](double lw, double, double) { return lw; };

  if (dense) {
    // The 2 x 2 covariance block of one coordinate with itself is singular: the
    // density does not exist.
    if (d1 == d2)
      Rcpp::stop("'d1' and 'd2' must differ for a dense multivariate Gaussian draw; both are " +
                 std::to_string(d1) + ".");
    const arma::Cube<double> prec = element<arma::Cube<double>>(draw, "Prec");
    std::vector<double> s11(J), s22(J), s12(J), det(J), g(J);
    std::vector<block2> edge;
    edge.reserve(J);
    std::vector<char> plain(J);
    for (unsigned int k = 0; k < J; ++k) {
      const coordinate_block cb = precision_block(prec, k, d1, d2);
      // an unbounded block adds nothing (block2 sees an infinite variance)
      s11[k] = cb.unbounded ? infinity : cb.s11;
      s22[k] = cb.unbounded ? infinity : cb.s22;
      s12[k] = cb.unbounded ? 0.0 : cb.s12;
      det[k] = s11[k] * s22[k] - s12[k] * s12[k];
      g[k] = -std::log(two_pi) - 0.5 * std::log(det[k]);
      plain[k] = std::isfinite(g[k]) && std::isfinite(0.5 / det[k]);
      edge.emplace_back(s11[k], s22[k], s12[k], 1.0);
    }
    auto comp = [&](unsigned int k, double lw, double u, double z) {
      // a mean of +-Inf (drawn for an empty component under a tiny lambda0)
      if (!std::isfinite(u) || !std::isfinite(z)) return log_zero;
      if (plain[k]) {
        const double t = lw + g[k] - (0.5 / det[k]) * (z * z * s11[k] + u * u * s22[k] - 2.0 * u * z * s12[k]);
        if (std::isfinite(t)) return t;
      }
      const block2& e = edge[k];
      if (e.spread) return log_zero;
      if (e.degenerate) return e.on_support(lw, u, z);
      return lw - std::log(two_pi) - e.log_root_det - 0.5 * e.mahalanobis(u, z);
    };
    if (!mx.new_cluster) return fill(comp, none);
    const double mu1 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(d1);
    const double mu2 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(d2);
    const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
    const double alpha0 = baseline<double>(draw, hyperpars, "alpha0");
    const arma::Mat<double> B0 = baseline<arma::Mat<double>>(draw, hyperpars, "B0");
    const double D = static_cast<double>(prec.n_rows);
    const double nh = (alpha0 - D + 1.0) * 0.5, r = 1.0 + lambda0;
    const double a = B0(d1, d1) * r / lambda0, c2 = B0(d2, d2) * r / lambda0, b = B0(d1, d2) * r / lambda0;
    const double dt = a * c2 - b * b;
    const double G = std::lgamma(nh + 1.0) - std::lgamma(nh) - log_pi;
    const double H = G - 0.5 * std::log(dt);
    // a lambda0 or B0 at the edge of double precision (the scale r / lambda0
    // overflows, or the determinant leaves the doubles): the scaled form
    const bool plain_new = std::isfinite(H) && std::isfinite(dt) && std::isfinite(a) && std::isfinite(c2);
    // r / lambda0 is Inf / Inf for an infinite lambda0, whose scale factor is 1
    const double f = r / lambda0;
    const block2 e(B0(d1, d1), B0(d2, d2), B0(d1, d2), std::isnan(f) ? 1.0 / lambda0 + 1.0 : f);
    return fill(comp, [=](double lw, double x, double y) {
      const double u = x - mu1, z = y - mu2;
      if (plain_new) {
        const double t = lw + H - (nh + 1.0) * std::log1p((z * z * a + u * u * c2 - 2.0 * u * z * b) / dt);
        if (std::isfinite(t)) return t;
      }
      if (e.spread) return log_zero;
      if (e.degenerate) return e.on_support(lw, u, z);
      const double m = e.mahalanobis(u, z);
      if (m <= DBL_MAX) return lw + G - e.log_root_det - (nh + 1.0) * std::log1p(m);
      // the distance overflows in the tails (from |u| / sd1 = 1.3e154, so sooner for a
      // small B0) while the density, which decays only as its power -(nh + 1), can
      // still be a double when nh is small
      return lw + G - e.log_root_det - (nh + 1.0) * log1p_exp(e.log_mahalanobis(u, z));
    });
  }

  if (hyperpars.containsElementNamed("sigma2")) {
    const double s2 = element<double>(hyperpars, "sigma2");
    const double e = std::log(two_pi * s2), half_prec = 0.5 / s2;
    // A variance of 0, or one so small that 0.5 / sigma2 overflows, makes the plain
    // form Inf - Inf or 0 * Inf: one coordinate at a time instead.
    auto comp = [=](unsigned int, double lw, double u, double z) {
      const double t = lw - e - (z * z + u * u) * half_prec;
      if (std::isfinite(t)) return t;
      return log_times(log_times(lw, normal_log(s2, u)), normal_log(s2, z));
    };
    if (!mx.new_cluster) return fill(comp, none);
    const double mu1 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(d1);
    const double mu2 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(d2);
    const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
    const double q = 1.0 / lambda0 + 1.0, log_q = std::log(q);
    return fill(comp, [=](double lw, double x, double y) {
      if (spread_out(q)) return log_zero;
      const double u = x - mu1, z = y - mu2;
      const double t = lw - e - log_q - (u * u + z * z) * half_prec / q;
      if (std::isfinite(t)) return t;
      const double v = s2 * q;
      return log_times(log_times(lw, normal_log(v, u)), normal_log(v, z));
    });
  }

  const std::vector<double> vx = matrix_row(element<arma::Mat<double>>(draw, "sigma2"), d1, J);
  const std::vector<double> vy = matrix_row(element<arma::Mat<double>>(draw, "sigma2"), d2, J);
  std::vector<double> g(J);
  std::vector<char> plain(J);
  for (unsigned int k = 0; k < J; ++k) {
    g[k] = -std::log(two_pi) - 0.5 * std::log(vx[k]) - 0.5 * std::log(vy[k]);
    // variances of 0, or so small that 0.5 / (vx vy) overflows: one coordinate at a time
    plain[k] = std::isfinite(g[k]) && std::isfinite(0.5 / vx[k] / vy[k]);
  }
  auto comp = [&](unsigned int k, double lw, double u, double z) {
    if (spread_out(vx[k]) || spread_out(vy[k])) return log_zero;
    if (plain[k]) {
      const double t = lw + g[k] - (0.5 / vx[k] / vy[k]) * (z * z * vx[k] + vy[k] * u * u);
      // so are large variances whose product makes 0.5 / (vx vy) underflow while
      // vy u^2 overflows (0 * Inf): an empty component's draw under a vague prior
      if (std::isfinite(t)) return t;
    }
    return log_times(log_times(lw, normal_log(vx[k], u)), normal_log(vy[k], z));
  };
  if (!mx.new_cluster) return fill(comp, none);
  const double mu1 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(d1);
  const double mu2 = baseline<arma::Col<double>>(draw, hyperpars, "mu0")(d2);
  const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
  const double alpha0 = baseline<double>(draw, hyperpars, "alpha0");
  const double beta0 = baseline<double>(draw, hyperpars, "beta0");
  const student_nig tx(mu1, lambda0, alpha0, beta0), ty(mu2, lambda0, alpha0, beta0);
  return fill(comp, [=](double lw, double x, double y) { return ty(tx(lw, x), y); });
}

// ---- predict(): the joint density of whole rows -----------------------------------

namespace {

// The draw's "mu" of a multivariate Gaussian: D x (at least) J, one column per component.
arma::Mat<double> component_means(const Rcpp::List& draw, const arma::uword& D, const unsigned int& J) {
  arma::Mat<double> mu = element<arma::Mat<double>>(draw, "mu");
  if (mu.n_rows != D || mu.n_cols < J)
    Rcpp::stop("'mu' of the draw must be " + std::to_string(D) + " x " + std::to_string(J) + "; it is " +
               std::to_string(mu.n_rows) + " x " + std::to_string(mu.n_cols) + ".");
  return mu;
}

// A multivariate Gaussian with an unstructured covariance, in all D columns:
// N(mu_k, P_k^-1) from the upper Cholesky factor U of the precision (P = U^T U),
// log f = -D/2 log(2 pi) + sum log U_ii - |U (x - mu)|^2 / 2. The new cluster is the
// multivariate t of the Normal-Wishart baseline, alpha0 - D + 1 degrees of freedom and
// scale matrix B0 (1 + lambda0) / (lambda0 (alpha0 - D + 1)), written with the lower
// factor L of S = B0 (1 + lambda0) / lambda0 as in the density routines.
struct dense_rows {
  arma::uword D = 0;
  arma::Mat<double> mu;
  std::vector<arma::Mat<double>> U;
  std::vector<double> c;
  // a precision that lost a direction to rounding has an unbounded covariance along
  // it: density 0 everywhere (the limit of ever wider normals); so has a mean of +-Inf
  std::vector<char> spread;
  arma::Col<double> mu0;
  arma::Mat<double> L;
  double H = 0.0, power = 0.0;
  bool new_spread = false;
  std::vector<double> x;
  mutable std::vector<double> z;  // scratch of fresh()

  dense_rows(const Rcpp::List& draw, const Rcpp::List& hyperpars, const mixture& mx, const arma::uword& width) {
    D = width;
    const unsigned int J = mx.J;
    mu = component_means(draw, D, J);
    const arma::Cube<double> prec = element<arma::Cube<double>>(draw, "Prec");
    if (prec.n_rows != D || prec.n_cols != D || prec.n_slices < J)
      Rcpp::stop("'Prec' of the draw must hold " + std::to_string(J) + " precision matrices of " +
                 std::to_string(D) + " x " + std::to_string(D) + ".");
    const double lost = lost_precision(D);
    U.resize(J);
    c.assign(J, 0.0);
    spread.assign(J, 0);
    for (unsigned int k = 0; k < J; ++k) {
      const arma::Mat<double> P = prec.slice(k);
      if (!P.is_finite()) bad_precision(k, "holds a value that is not finite");
      arma::Mat<double> scaled;
      arma::Col<double> root;
      scale_precision(P, k, scaled, root);
      bool kept = eigenvalue_floor(scaled) > 2.0 * lost;
      if (!kept) {
        arma::Col<double> lambda;
        if (!arma::eig_sym(lambda, scaled)) bad_precision(k, "could not be decomposed into eigenvalues");
        if (lambda[0] < -1e-8) bad_precision(k, "is not positive semi-definite");
        kept = lambda[0] > lost;
      }
      // the factor of the two corners' mean, as the eigenvalues saw it
      const arma::Mat<double> Ps = 0.5 * (P + P.t());
      if (!kept || !arma::chol(U[k], Ps) || !mu.col(k).is_finite()) {
        spread[k] = 1;
        continue;
      }
      double half_log_det = 0.0;
      for (arma::uword i = 0; i < D; ++i) half_log_det += std::log(U[k](i, i));
      c[k] = -0.5 * static_cast<double>(D) * std::log(two_pi) + half_log_det;
    }
    x.resize(D);
    z.resize(D);
    if (!mx.new_cluster) return;
    mu0 = baseline<arma::Col<double>>(draw, hyperpars, "mu0");
    const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
    const double alpha0 = baseline<double>(draw, hyperpars, "alpha0");
    const arma::Mat<double> B0 = baseline<arma::Mat<double>>(draw, hyperpars, "B0");
    if (mu0.n_elem != D || B0.n_rows != D || B0.n_cols != D)
      Rcpp::stop("The baseline's 'mu0' and 'B0' must have " + std::to_string(D) + " coordinates, as the rows.");
    // r / lambda0 is Inf / Inf for an infinite lambda0, whose scale factor is 1
    double f = (1.0 + lambda0) / lambda0;
    if (std::isnan(f)) f = 1.0 / lambda0 + 1.0;
    new_spread = !std::isfinite(f);
    if (new_spread) return;
    const arma::Mat<double> S = 0.5 * (B0 + B0.t()) * f;
    if (!arma::chol(L, S, "lower"))
      Rcpp::stop("The baseline's 'B0' must be positive definite: the new cluster's scale matrix has no Cholesky "
                 "factor.");
    const double Dd = static_cast<double>(D), nh = (alpha0 - Dd + 1.0) * 0.5;
    power = nh + 0.5 * Dd;
    double half_log_det = 0.0;
    for (arma::uword i = 0; i < D; ++i) half_log_det += std::log(L(i, i));
    H = std::lgamma(power) - std::lgamma(nh) - 0.5 * Dd * log_pi - half_log_det;
  }
  void load(const double* point) { std::copy(point, point + D, x.begin()); }
  double term(const unsigned int& k, const double& lw) const {
    if (spread[k]) return log_zero;
    const arma::Mat<double>& Uk = U[k];
    const double* m = mu.colptr(k);
    double q = 0.0;
    for (arma::uword i = 0; i < D; ++i) {
      double zi = 0.0;
      for (arma::uword j = i; j < D; ++j) zi += Uk(i, j) * (x[j] - m[j]);
      q += zi * zi;
    }
    return lw + c[k] - 0.5 * q;
  }
  double fresh(const double& lw) const {
    if (new_spread) return log_zero;
    // forward substitution L y = x - mu0
    double q = 0.0;
    double* y = z.data();
    for (arma::uword i = 0; i < D; ++i) {
      double s = x[i] - mu0[i];
      for (arma::uword j = 0; j < i; ++j) s -= L(i, j) * y[j];
      y[i] = s / L(i, i);
      q += y[i] * y[i];
    }
    return lw + H - power * std::log1p(q);
  }
};

// Independent coordinates, each N(m_dk, v_dk): the diagonal "MGaussian" kernel (v from
// the draw's "sigma2") and the spherical one (one known variance). The new cluster is a
// product of Student-t densities (diagonal) or of Normals of variance sigma2 (1 +
// 1/lambda0) (spherical), one per coordinate.
struct independent_rows {
  arma::uword D = 0;
  arma::Mat<double> mu, v, b;  // D x J
  bool student = false;
  std::vector<student_nig> t;  // diagonal: per coordinate
  arma::Col<double> mu0;       // spherical
  double v_new = 0.0, b_new = 0.0;
  std::vector<double> x;

  independent_rows(const Rcpp::List& draw, const Rcpp::List& hyperpars, const mixture& mx,
                   const arma::uword& width) {
    D = width;
    const unsigned int J = mx.J;
    mu = component_means(draw, D, J);
    const bool known = hyperpars.containsElementNamed("sigma2");
    if (known) {
      v.set_size(D, J);
      v.fill(element<double>(hyperpars, "sigma2"));
    } else {
      v = element<arma::Mat<double>>(draw, "sigma2");
      if (v.n_rows != D || v.n_cols < J)
        Rcpp::stop("'sigma2' of the draw must be " + std::to_string(D) + " x " + std::to_string(J) + ".");
    }
    b.set_size(D, J);
    for (unsigned int k = 0; k < J; ++k)
      for (arma::uword d = 0; d < D; ++d) b(d, k) = -0.5 * std::log(two_pi * v(d, k));
    x.resize(D);
    if (!mx.new_cluster) return;
    const arma::Col<double> m0 = baseline<arma::Col<double>>(draw, hyperpars, "mu0");
    if (m0.n_elem != D) Rcpp::stop("The baseline's 'mu0' must have " + std::to_string(D) + " coordinates, as the rows.");
    const double lambda0 = baseline<double>(draw, hyperpars, "lambda0");
    if (known) {
      mu0 = m0;
      v_new = element<double>(hyperpars, "sigma2") * (1.0 / lambda0 + 1.0);
      b_new = -0.5 * std::log(two_pi * v_new);
      return;
    }
    student = true;
    const double alpha0 = baseline<double>(draw, hyperpars, "alpha0");
    const double beta0 = baseline<double>(draw, hyperpars, "beta0");
    for (arma::uword d = 0; d < D; ++d) t.emplace_back(m0[d], lambda0, alpha0, beta0);
  }
  void load(const double* point) { std::copy(point, point + D, x.begin()); }
  double term(const unsigned int& k, const double& lw) const {
    double acc = lw;
    for (arma::uword d = 0; d < D; ++d) {
      const double u = x[d] - mu(d, k);
      acc += b(d, k) - 0.5 * u * u / v(d, k);
    }
    if (std::isfinite(acc)) return acc;
    // a variance of 0 or Inf, or a mean of +-Inf: one coordinate at a time, each
    // with its limit
    acc = lw;
    for (arma::uword d = 0; d < D; ++d) acc = log_times(acc, normal_log(v(d, k), x[d] - mu(d, k)));
    return acc;
  }
  double fresh(const double& lw) const {
    double acc = lw;
    if (student) {
      for (arma::uword d = 0; d < D; ++d) acc = t[d](acc, x[d]);
      return acc;
    }
    for (arma::uword d = 0; d < D; ++d) {
      const double u = x[d] - mu0[d];
      acc += b_new - 0.5 * u * u / v_new;
    }
    if (std::isfinite(acc)) return acc;
    acc = lw;
    for (arma::uword d = 0; d < D; ++d) acc = log_times(acc, normal_log(v_new, x[d] - mu0[d]));
    return acc;
  }
};

// The "Binomial" kernel on rows (successes, trials): success probabilities "theta";
// the new cluster is the beta-binomial prior predictive of a Beta(alpha0, beta0)
// baseline.
struct binomial_rows {
  std::vector<double> theta;
  double a0 = 0.0, b0 = 0.0, lbeta0 = 0.0;
  double s = 0.0, N = 0.0, lch = 0.0;

  binomial_rows(const Rcpp::List& draw, const Rcpp::List& hyperpars, const mixture& mx) {
    theta = first_entries(element<arma::Col<double>>(draw, "theta"), mx.J);
    if (!mx.new_cluster) return;
    a0 = baseline<double>(draw, hyperpars, "alpha0");
    b0 = baseline<double>(draw, hyperpars, "beta0");
    lbeta0 = R::lbeta(a0, b0);
  }
  void load(const double* point) {
    s = point[0];
    N = point[1];
    lch = R::lchoose(N, s);
  }
  double term(const unsigned int& k, const double& lw) const { return lw + R::dbinom(s, N, theta[k], 1); }
  double fresh(const double& lw) const { return lw + lch + R::lbeta(s + a0, N - s + b0) - lbeta0; }
};

// The "MBernoulli" kernel: one success probability per column and component
// ("theta", D x J); the new cluster gives each column the probability
// alpha0 / (alpha0 + beta0) of its Beta baseline.
struct bernoulli_rows {
  arma::uword D = 0;
  arma::Mat<double> log_p, log_q;  // log theta, log(1 - theta)
  double new_p = 0.0, new_q = 0.0;
  const double* x = nullptr;

  bernoulli_rows(const Rcpp::List& draw, const Rcpp::List& hyperpars, const mixture& mx, const arma::uword& width) {
    D = width;
    const arma::Mat<double> theta = element<arma::Mat<double>>(draw, "theta");
    if (theta.n_rows != D || theta.n_cols < mx.J)
      Rcpp::stop("'theta' of the draw must be " + std::to_string(D) + " x " + std::to_string(mx.J) + ".");
    log_p.set_size(D, mx.J);
    log_q.set_size(D, mx.J);
    for (unsigned int k = 0; k < mx.J; ++k)
      for (arma::uword d = 0; d < D; ++d) {
        log_p(d, k) = std::log(theta(d, k));
        log_q(d, k) = std::log1p(-theta(d, k));
      }
    if (!mx.new_cluster) return;
    const double a0 = baseline<double>(draw, hyperpars, "alpha0");
    const double b0 = baseline<double>(draw, hyperpars, "beta0");
    new_p = std::log(a0 / (a0 + b0));
    new_q = std::log(b0 / (a0 + b0));
  }
  void load(const double* point) { x = point; }
  double term(const unsigned int& k, const double& lw) const {
    double acc = lw;
    for (arma::uword d = 0; d < D; ++d) acc += (x[d] == 1.0) ? log_p(d, k) : log_q(d, k);
    return acc;
  }
  double fresh(const double& lw) const {
    double acc = lw;
    for (arma::uword d = 0; d < D; ++d) acc += (x[d] == 1.0) ? new_p : new_q;
    return acc;
  }
};

// The running sums of predict(): per row the mixture density, or the probability of
// joining each estimated cluster and the share that joins none.
struct prediction {
  arma::Col<double> density;
  arma::Mat<double> P;
  arma::Col<double> unassigned;
  std::vector<char> undefined;  // rows of density 0 under every component of some draw
};

// One draw's part for every row of X. `share` (cluster probabilities only) has one
// row per component: the share of the component's members in each estimated
// cluster, zeros for a component without members.
template <class Form>
void add_draw(const mixture& mx, Form f, const arma::Mat<double>& X, const arma::Mat<double>* share,
              prediction& out, interrupt_poll& poll) {
  const arma::uword m = X.n_rows, width = X.n_cols;
  const unsigned int J = mx.J;
  std::vector<double> row(width), p(mx.terms.size());
  std::vector<char> empty(J, 1);
  if (share)
    for (unsigned int k = 0; k < J; ++k)
      for (arma::uword j = 0; j < share->n_cols; ++j)
        if ((*share)(k, j) != 0.0) empty[k] = 0;
  for (arma::uword i = 0; i < m; ++i) {
    for (arma::uword d = 0; d < width; ++d) row[d] = X(i, d);
    f.load(row.data());
    const double total = mixture_at(mx, f);
    poll.tick(J + 1);
    if (!share) {
      out.density[i] += std::exp(total);
      continue;
    }
    const std::vector<double>& T = mx.terms;
    if (total == infinity) {
      // point masses at this row take all of it, in equal parts
      double at = 0.0;
      for (const double& t : T) at += (t == infinity);
      for (std::size_t k = 0; k < T.size(); ++k) p[k] = (T[k] == infinity) ? 1.0 / at : 0.0;
    } else if (total > log_zero) {
      for (std::size_t k = 0; k < T.size(); ++k) p[k] = std::exp(T[k] - total);
    } else {
      out.undefined[i] = 1;
      continue;
    }
    double none = mx.new_cluster ? p[J] : 0.0;
    for (unsigned int k = 0; k < J; ++k) {
      if (p[k] == 0.0) continue;
      if (empty[k]) {
        none += p[k];
        continue;
      }
      for (arma::uword j = 0; j < share->n_cols; ++j) out.P(i, j) += p[k] * (*share)(k, j);
    }
    out.unassigned[i] += none;
  }
}

}  // namespace

Rcpp::List predict_draws(const Rcpp::List& atoms, const Rcpp::List& hyperpars, const arma::Mat<double>& X,
                         const Rcpp::Nullable<Rcpp::List>& shares) {
  const arma::uword m = X.n_rows, width = X.n_cols;
  const R_xlen_t S = atoms.size();
  if (S == 0) Rcpp::stop("'atoms' holds no parameter draw.");
  std::string kernel;
  assign_str(kernel, hyperpars, "kernel", "partition");
  const bool clusters = shares.isNotNull();
  Rcpp::List share_list;
  arma::uword k = 0;
  if (clusters) {
    share_list = Rcpp::List(shares.get());
    if (share_list.size() != S) Rcpp::stop("'shares' must hold one matrix per draw.");
    if (S > 0) k = Rcpp::as<arma::Mat<double>>(share_list[0]).n_cols;
  }
  const arma::uword expected = (kernel == "Gaussian" || kernel == "Poisson") ? 1 : (kernel == "Binomial") ? 2 : width;
  if (width != expected)
    Rcpp::stop("The rows must have " + std::to_string(expected) + " columns for the \"" + kernel +
               "\" kernel; they have " + std::to_string(width) + ".");
  prediction out;
  if (clusters) {
    out.P.zeros(m, k);
    out.unassigned.zeros(m);
    out.undefined.assign(m, 0);
  } else {
    out.density.zeros(m);
  }
  interrupt_poll poll;
  for (R_xlen_t s = 0; s < S; ++s) {
    const Rcpp::List draw = as_list_argument(atoms[s], "atoms", "a list of parameter draws", false);
    const mixture mx = read_mixture(draw, hyperpars);
    arma::Mat<double> share;
    if (clusters) {
      share = Rcpp::as<arma::Mat<double>>(share_list[s]);
      if (share.n_rows != mx.J || share.n_cols != k)
        Rcpp::stop("'shares' of draw " + std::to_string(s + 1) + " must be " + std::to_string(mx.J) + " x " +
                   std::to_string(k) + ", one row per component.");
    }
    const arma::Mat<double>* sh = clusters ? &share : nullptr;
    if (kernel == "Gaussian") {
      add_draw(mx, gaussian_form(draw, hyperpars, mx), X, sh, out, poll);
    } else if (kernel == "Poisson") {
      add_draw(mx, poisson_form(draw, hyperpars, mx), X, sh, out, poll);
    } else if (kernel == "MGaussian") {
      if (as_flag(element<SEXP>(hyperpars, "dense"), "dense", "hyperpars"))
        add_draw(mx, dense_rows(draw, hyperpars, mx, width), X, sh, out, poll);
      else
        add_draw(mx, independent_rows(draw, hyperpars, mx, width), X, sh, out, poll);
    } else if (kernel == "Binomial") {
      add_draw(mx, binomial_rows(draw, hyperpars, mx), X, sh, out, poll);
    } else if (kernel == "MBernoulli") {
      add_draw(mx, bernoulli_rows(draw, hyperpars, mx, width), X, sh, out, poll);
    } else {
      Rcpp::stop("The \"" + kernel + "\" kernel has no density to predict with.");
    }
  }
  const double dS = static_cast<double>(S);
  if (!clusters) {
    for (arma::uword i = 0; i < m; ++i) out.density[i] /= dS;
    return Rcpp::List::create(Rcpp::Named("density") = Rcpp::NumericVector(out.density.begin(), out.density.end()));
  }
  Rcpp::NumericMatrix P(m, k);
  Rcpp::NumericVector unassigned(m);
  for (arma::uword i = 0; i < m; ++i) {
    const bool na = out.undefined[i];
    for (arma::uword j = 0; j < k; ++j) P(i, j) = na ? NA_REAL : out.P(i, j) / dS;
    unassigned[i] = na ? NA_REAL : out.unassigned[i] / dS;
  }
  return Rcpp::List::create(Rcpp::Named("probabilities") = P, Rcpp::Named("unassigned") = unassigned);
}
