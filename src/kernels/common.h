#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <vector>

#include "kernels/contract.h"
#include "kernels/slice_sampler.h"
#include "utils/cholesky.h"  // TORVANE_UNROLL
#include "utils/interrupt.h"

// Steps every kernel class takes in the same way, written once. They are
// templates over the kernel class and reach it only through the public
// members the contract names; nothing here is virtual.

// A Pitman-Yor class is told from a finite one by its discount `delta`.
template <class K>
constexpr bool is_inf_kernel = kernel_detail::detect<K, kernel_detail::m_delta>::value;

// ---------------------------------------------------------------------------
// Hyperparameter updates
// ---------------------------------------------------------------------------

// One baseline hyperparameter as update_hyperpars visits it: the member that
// holds its value, whether it is slice-sampled on the log scale (otherwise on
// its own scale) and its name for messages.
struct baseline_hyperpar {
  const double* value;
  bool log_scale;
  const char* name = nullptr;
};

// The update order of every kernel: alpha (finite: log scale, every Dirichlet
// parameter set to the draw; Pitman-Yor: logit scale of (a0, b0)), Pitman-Yor
// delta (logit scale of (lwr_bound, upr_bound)), then, when
// hyperpar_baseline is on, the baseline hyperparameters in the order given,
// each through update_atoms(draw, position). Their `which` for hyperpar_lfc
// follows alpha (and delta).
template <class K>
inline void update_hyperpars_in_order(K& k, std::initializer_list<baseline_hyperpar> baseline) {
  if constexpr (is_inf_kernel<K>) {
    if (k.hyperpar_alpha) k.alpha = slice_sampler(k, k.alpha, 0, false, true, k.a0, k.b0, "alpha");
    if (k.hyperpar_delta) k.delta = slice_sampler(k, k.delta, 1, false, true, k.lwr_bound, k.upr_bound, "delta");
  } else {
    if (k.hyperpar_alpha) {
      const double a = slice_sampler(k, k.alpha(0), 0, true, false, 0.0, 1.0, "alpha");
      k.alpha.fill(a);
    }
  }
  if (!k.hyperpar_baseline) return;
  const unsigned int first = is_inf_kernel<K> ? 2u : 1u;
  unsigned int j = 0;
  // each refresh is a pass over the components
  interrupt_poll poll;
  for (const baseline_hyperpar& b : baseline) {
    k.update_atoms(slice_sampler(k, *b.value, first + j, b.log_scale, false, 0.0, 1.0, b.name), j);
    poll.tick(k.n_atoms + 1u);
    ++j;
  }
}

// ---------------------------------------------------------------------------
// Centred statistics of the Gaussian kernels
// ---------------------------------------------------------------------------

// Adds (s = +1) or removes (s = -1) x to or from a set of n values with mean
// `mean` (Welford's update). Unlike a raw sum, the mean carries the digits of
// the spread however far the data lie from zero. A set that loses its last
// value takes exactly the statistics of no data (mean 0).
inline void running_mean_update(double& n, double& mean, const double& x, const double& s) {
  n += s;
  if (!(n > 0.0)) {
    mean = 0.0;
    return;
  }
  mean += s * (x - mean) / n;
}

// The same, also moving the sum of squared deviations from the mean.
inline void centred_update(double& n, double& mean, double& ss, const double& x, const double& s) {
  const double before = mean;
  running_mean_update(n, mean, x, s);
  if (!(n > 0.0)) {
    ss = 0.0;
    return;
  }
  ss += s * (x - before) * (x - mean);
  if (ss < 0.0) ss = 0.0;  // rounding of a removal can undershoot an exact 0
}

// The mean of each of the `cols` columns of a column-major matrix of `rows` rows,
// its values added one after another as running_mean_update adds them, so that no
// sum can overflow. Each column's mean is one long chain of divisions, which the
// processor cannot overlap with itself: the columns are taken W at a time, side
// by side, row by row, so that their chains overlap (the checks of a fit take
// the data's means several times, and one column at a time they cost more than
// the fit's first sweeps). Every column's mean has the digits it has taken alone.
template <std::size_t W>
inline void column_means_side_by_side(const double* x, const std::size_t& rows, double* mean) {
  double m[W] = {};
  double n = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    n += 1.0;
    TORVANE_UNROLL
    for (std::size_t c = 0; c < W; ++c) m[c] += (x[i + c * rows] - m[c]) / n;
  }
  for (std::size_t c = 0; c < W; ++c) mean[c] = m[c];
}
inline void column_means(const double* x, const std::size_t& rows, const std::size_t& cols, double* mean) {
  for (std::size_t c = 0; c < cols; c += 8) {
    const double* col = x + c * rows;
    switch (std::min<std::size_t>(cols - c, 8)) {
#define COLUMN_MEANS_CASE(w) \
  case w:                    \
    column_means_side_by_side<w>(col, rows, mean + c); \
    break;
      COLUMN_MEANS_CASE(1) COLUMN_MEANS_CASE(2) COLUMN_MEANS_CASE(3) COLUMN_MEANS_CASE(4)
      COLUMN_MEANS_CASE(5) COLUMN_MEANS_CASE(6) COLUMN_MEANS_CASE(7) COLUMN_MEANS_CASE(8)
#undef COLUMN_MEANS_CASE
      default: break;
    }
  }
}

// A component index as Armadillo's bounds-checked element access would test it, for
// code that checks once and then reads several vectors unchecked.
inline unsigned int checked_index(const unsigned int& k, const arma::uword& n) {
  if (k >= n) throw std::out_of_range("Mat::operator(): index out of bounds");
  return k;
}

// Mean of n1 + n2 values from the means of the two parts.
inline double pooled_mean(const double& n1, const double& mean1, const double& n2, const double& mean2) {
  const double n = n1 + n2;
  return n > 0.0 ? mean1 + (mean2 - mean1) * (n2 / n) : 0.0;
}

// ---------------------------------------------------------------------------
// save_parameters
// ---------------------------------------------------------------------------

// Normal draw that stays honest for an infinite standard deviation (a
// variance drawn beyond the largest double): R's rnorm returns NaN there, but
// the value is unbounded, so it is -Inf or +Inf by the sign of a standard
// normal deviate. Either way one deviate is used.
inline double normal_draw(const double& mean, const double& sd) {
  if (std::isfinite(sd)) return Rf_rnorm(mean, sd);
  return Rf_rnorm(0.0, 1.0) < 0.0 ? -sd : sd;
}

struct named_value {
  const char* name;
  double value;
};

// The sampled concentration ("alpha") and Pitman-Yor discount ("delta") of a
// parameter draw.
template <class K>
inline void push_sampled_concentration(const K& k, Rcpp::List& draw) {
  if constexpr (is_inf_kernel<K>) {
    if (k.hyperpar_alpha) draw.push_back(k.alpha, "alpha");
    if (k.hyperpar_delta) draw.push_back(k.delta, "delta");
  } else {
    if (k.hyperpar_alpha) draw.push_back(k.alpha(0), "alpha");
  }
}

// Tail of every save_parameters: appends the sampled hyperparameters to the
// draw ("alpha", Pitman-Yor "delta", then the baseline values under their
// names when hyperpar_baseline is on) and the draw to `out`.
template <class K>
inline void finish_draw(const K& k, Rcpp::List& draw, Rcpp::List& out, std::initializer_list<named_value> baseline) {
  push_sampled_concentration(k, draw);
  if (k.hyperpar_baseline)
    for (const named_value& b : baseline) draw.push_back(b.value, b.name);
  out.push_back(draw);
}

// ---------------------------------------------------------------------------
// Pitman-Yor slot operations over a class's per-slot vectors
// ---------------------------------------------------------------------------

// Slot `to` of every vector takes slot `from`'s entry (in the order given).
template <class... V>
inline void copy_slot(const unsigned int& to, const unsigned int& from, V&... v) {
  ((v[to] = v[from]), ...);
}

// Drops the last entry of every vector.
template <class... V>
inline void pop_slot(V&... v) {
  (v.pop_back(), ...);
}

// ---------------------------------------------------------------------------
// Size-indexed log-gamma differences
// ---------------------------------------------------------------------------

// A function of a component's size m, kept by size. Every move changes two sizes
// by one, so the same few values recur: each is computed on first use (bit for
// bit the direct formula f) and all are dropped by `reset` when f changes. Sizes
// outside 0..n are computed directly rather than turned into an index.
template <class F>
class size_memo {
 public:
  void reset(const F& f, const std::size_t& n) {
    f_ = f;
    v_.assign(n + 1, std::numeric_limits<double>::quiet_NaN());
  }
  double operator()(const double& m) {
    if (!(m >= 0.0 && m < static_cast<double>(v_.size()))) return f_(m);
    double& x = v_[static_cast<std::size_t>(m)];
    if (std::isnan(x)) x = f_(m);
    return x;
  }

 private:
  F f_{};
  std::vector<double> v_;
};

// lgamma(a + h) - lgamma(a) for a > 0 and h >= 0. The two terms taken apart
// each carry eps |lgamma(a)|, about eps a log a, which their difference keeps:
// 2e-11 at a = 1e4, 2e-7 at 1e8, 1e-3 at 1e12. From a = 1e4 on the difference
// is taken from Stirling's series instead, lgamma(x) = (x - 1/2) log x - x +
// log(2 pi) / 2 + s(x), in which nothing of the size of a log a is formed:
//   lgamma(a + h) - lgamma(a) = h log(a + h) + ((a - 1/2) log1p(h / a) - h) + s(a + h) - s(a),
// with s(x) = 1 / (12 x) - 1 / (360 x^3) + 1 / (1260 x^5), whose truncation
// error is below 1 / (1680 x^7); the bracket is some h^2 / a, off by a few eps h.
constexpr double lgamma_series_from = 1e4;
[[gnu::noinline]] inline double lgamma_difference(const double& a, const double& h) {
  if (!(a >= lgamma_series_from)) return std::lgamma(a + h) - std::lgamma(a);
  auto s = [](const double& x) {
    const double r = 1.0 / x, r2 = r * r;
    return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 / 1260.0));
  };
  const double b = a + h;
  return h * std::log(b) + ((a - 0.5) * std::log1p(h / a) - h) + (s(b) - s(a));
}

// lgamma(base + m/2 + h) - lgamma(base + m/2) at a component size m.
struct lgamma_step {
  double base = 0.0, h = 0.0;
  double operator()(const double& m) const { return lgamma_difference(base + 0.5 * m, h); }
};
class lgamma_steps : public size_memo<lgamma_step> {
 public:
  void reset(const double& base, const double& h, const std::size_t& n) { size_memo::reset(lgamma_step{base, h}, n); }
};
