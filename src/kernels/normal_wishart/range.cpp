#include <RcppArmadillo.h>

#include "kernels/normal_wishart/range.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "kernels/common.h"
#include "kernels/contract.h"
#include "kernels/normal_wishart/factor.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "utils/cholesky.h"
#include "utils/warning.h"

// The range the kernel computes exactly in (range.h): the data's extent, the
// two bounds of a baseline against it, the refusal of a fit whose baseline or
// hyperprior lies outside it (with the remedy each case needs), and the warning
// after a fit whose sampled baseline the truncation to it held back.

nw_data_extent nw_data_extent_of(const arma::Mat<double>& y) {
  nw_data_extent out;
  out.mean.assign(y.n_cols, 0.0);
  out.low.assign(y.n_cols, 0.0);
  out.high.assign(y.n_cols, 0.0);
  column_means(y.memptr(), y.n_rows, y.n_cols, out.mean.data());
  for (arma::uword j = 0; j < y.n_cols; ++j) {
    const double* x = y.colptr(j);
    const double mean = out.mean[j];
    // the extremes ride along the trace's chain of additions
    double low = y.n_rows > 0 ? x[0] : 0.0, high = low;
    for (arma::uword i = 0; i < y.n_rows; ++i) {
      out.trace += (x[i] - mean) * (x[i] - mean);
      low = std::min(low, x[i]);
      high = std::max(high, x[i]);
    }
    out.low[j] = low;
    out.high[j] = high;
  }
  if (y.n_rows == 0) out.mean.clear(), out.low.clear(), out.high.clear();
  return out;
}

nw_range_values nw_range_of(const nw_data_extent& data, const double* mu0, const double& B0_trace,
                            const double& B0_inverse_trace, const double* B0_inverse_diagonal, const unsigned int& D) {
  nw_range_values v;
  // B0 near the largest doubles with data at the largest spread the settings admit
  // take the sum beyond double range, though the bound itself is small: the sum is
  // then taken halved.
  const double sum = B0_trace + data.trace;
  v.condition_bound = std::isfinite(sum) ? sum * B0_inverse_trace
                                         : (0.5 * B0_trace + 0.5 * data.trace) * (2.0 * B0_inverse_trace);
  if (data.low.size() == D)
    for (unsigned int j = 0; j < D; ++j)
      v.reach += std::max(data.high[j] - mu0[j], mu0[j] - data.low[j]) * std::sqrt(B0_inverse_diagonal[j]);
  return v;
}

namespace {

// A positive number as the range messages give it: two significant digits.
std::string about(const double& x) {
  if (!std::isfinite(x)) return "1e308 or more";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1e", x);
  std::string s(buf);
  // 3.2e+50 -> 3.2e50, 1.0e-05 -> 1.0e-5
  const std::size_t e = s.find('e');
  std::string mant = s.substr(0, e), ex = s.substr(e + 1);
  const bool negative = ex[0] == '-';
  ex.erase(0, 1);
  ex.erase(0, std::min(ex.find_first_not_of('0'), ex.size() - 1));
  return mant + "e" + (negative ? "-" : "") + ex;
}

// A value refused against a bound, with the digits that tell it from the bound:
// 1e8 (1 + 1e-15) reads 100000000 to 15 digits, as 1e8 does.
std::string num_beside(const double& x, const double& bound) {
  const std::string s = kernel_detail::num(x);
  if (x == bound || s != kernel_detail::num(bound)) return s;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// The same rounded up, for a value to give at or above x.
std::string about_above(const double& x) {
  if (!(x > 0.0) || !std::isfinite(x)) return about(x);
  const double scale = std::pow(10.0, std::floor(std::log10(x)) - 1.0);
  return about(std::ceil(x / scale) * scale);
}

// The remedy where the columns' variances lie too far apart for the range (B0
// on the scale of each, diag(var_j), lies beyond it), empty elsewhere. No B0
// within the range suits every column then: trace(B0^-1) is at least 1 / (B0's
// smallest eigenvalue), so every B0 within it has its eigenvalues at least 1e-50
// times the trace of the data's scatter, and one far above a column's variance
// swamps that column (a B0 = c I that passes finds no structure in the columns
// of small variance). Only rescaling the columns helps.
std::string columns_remedy(const nw_data_extent& data, const arma::Mat<double>& y) {
  if (y.n_rows < 2) return std::string();
  double sum = 0.0, inverse_sum = 0.0, low = 0.0, high = 0.0;
  for (arma::uword j = 0; j < y.n_cols; ++j) {
    const double v = arma::var(y.col(j));
    if (!(v > 0.0)) return std::string();
    sum += v;
    inverse_sum += 1.0 / v;
    low = j == 0 ? v : std::min(low, v);
    high = std::max(high, v);
  }
  if ((sum + data.trace) * inverse_sum <= nw_B0_range) return std::string();
  return "The columns' variances lie too far apart for the range (from about " + about(low) + " to " + about(high) +
         "): every 'B0' within it has its eigenvalues at least 1e-50 times the trace of the data's scatter matrix, "
         "about " + about(1e-50 * data.trace) + ", and a 'B0' far above a column's variance swamps that column, so "
         "that no component can show its structure. Rescale the columns to comparable units (divide each by its "
         "standard deviation, say).";
}

[[noreturn]] void refuse(const std::string& text) { Rcpp::stop("MGaussian: " + text); }

[[noreturn]] void refuse_condition_bound(const double& condition_bound, const std::string& what, const char* remedy) {
  Rcpp::stop("MGaussian: " + what + ": (trace(B0) + the trace of the data's scatter matrix) times "
             "trace(B0^-1) is about " + about(condition_bound) + ", beyond the 1e50 within which the dense kernel computes "
             "exactly (it bounds the ratio of the largest eigenvalue of B0 plus that scatter to the smallest "
             "eigenvalue of B0). " + remedy);
}

[[noreturn]] void refuse_reach(const double& reach, const char* what, const char* remedy) {
  Rcpp::stop(std::string("MGaussian: ") + what + ": the sum over the columns of the largest distance of a row "
             "from mu0 times sqrt((B0^-1)_jj) is about " + about(reach) + ", beyond the 1e100 within which the "
             "dense kernel computes exactly (squares of the rows' distances from mu0 on the scale of B0 would "
             "leave double range). " + remedy);
}

// The starting B0 and mu0 against the data.
void check_start_range(const nw_data_extent& data, const arma::Col<double>& mu0, const arma::Mat<double>& B0,
                       const double* prior_chol, const arma::Mat<double>& y) {
  const unsigned int D = B0.n_rows;
  // The condition bound sums the traces: where one leaves double range it cannot be
  // formed, and its Inf would read as a B0 far too small.
  if (!std::isfinite(data.trace))
    refuse("the data's scatter matrix has a trace beyond double range (" + std::to_string(D) + " columns near the "
           "largest spread each admits): rescale the data.");
  const double B0_trace = arma::trace(B0);
  if (!std::isfinite(B0_trace))
    refuse("the trace of 'B0' leaves double range: give 'B0' on the scale of the data's covariance, or rescale "
           "the data.");
  const std::vector<double> inverse = nw_inverse_diagonal(prior_chol, D);
  const nw_range_values start =
      nw_range_of(data, mu0.memptr(), B0_trace, nw_inverse_trace(prior_chol, D), inverse.data(), D);
  if (!(start.condition_bound <= nw_B0_range)) {
    // Where trace(B0) is at least the data's, B0's own spread, trace(B0)
    // trace(B0^-1), makes half the bound or more: B0 is too large in some direction
    // beside its smallest eigenvalue, whatever the data.
    if (B0_trace >= data.trace)
      refuse_condition_bound(start.condition_bound,
                             "'B0' is too large in some direction beside its smallest eigenvalue",
                             "Give 'B0' on the scale of the data's covariance in every direction.");
    const std::string columns = columns_remedy(data, y);
    refuse_condition_bound(start.condition_bound, "'B0' is too small for the spread of the data",
                           columns.empty() ? "Give 'B0' on the scale of the data's covariance, or rescale the data."
                                           : columns.c_str());
  }
  if (!(start.reach <= nw_mu0_range))
    refuse_reach(start.reach, "the data lie too far from the prior mean 'mu0' on the scale of 'B0'",
                 "Set 'mu0' near the data (their mean, say), give 'B0' on the scale of the data's covariance, or "
                 "centre and rescale the data.");
}

// A hyperprior of B0 that holds it beyond the range whatever the data say, with
// at most `components` components from alpha0.
void check_B0_hyperprior(const nw_data_extent& data, const arma::Col<double>& mu0, const double& alpha0,
                         const double& components, const double& nu0, const arma::Mat<double>& Psi0) {
  const unsigned int D = Psi0.n_rows;
  // Given S component precisions with sum P, B0^-1 has the law
  //   |W|^((m - D - 1) / 2) exp(-tr(Psi0 W) / 2 - tr(P W^-1) / 2), m = nu0 - S alpha0.
  // The data enter only through P, whose factor grows with W: they can only pull B0
  // down. Where m > D - 1 the law at P = 0, Wishart(m, Psi0^-1), is proper, and B0
  // stays about Psi0 / m or below whatever the data say; a B0 that far beneath the
  // data drives alpha0 down to D, which only raises m. Elsewhere the data decide where
  // B0 goes, and a fit whose chain meets the range says so after it ends.
  const double m = nu0 - components * alpha0;
  if (!(m > static_cast<double>(D) - 1.0)) return;
  double centre_trace = 0.0;  // trace(Psi0 / m), each entry divided first
  for (unsigned int j = 0; j < D; ++j) centre_trace += Psi0(j, j) / m;
  if (!std::isfinite(centre_trace))
    refuse("the trace of 'Psi0' over nu0 - S alpha0 = " + kernel_detail::num(m) + " leaves double range: give "
           "'Psi0' on the scale of that number times the data's covariance, or rescale the data.");
  std::vector<double> root, chol(static_cast<std::size_t>(D) * (D + 1) / 2);
  double hld = 0.0;
  bool rotation_form = false;
  const nw_build status = nw_B0_root(Psi0, root, chol.data(), hld, rotation_form);
  if (status != nw_build::ok) nw_refuse_root(status, Psi0, "Psi0");
  std::vector<double> held_inverse = nw_inverse_diagonal(chol.data(), D);
  for (double& v : held_inverse) v *= m;
  const nw_range_values held = nw_range_of(data, mu0.memptr(), centre_trace,
                                            m * nw_inverse_trace(chol.data(), D), held_inverse.data(), D);
  if (!(held.condition_bound <= nw_B0_range))
    refuse_condition_bound(held.condition_bound,
                  ("the hyperprior of 'B0' holds it beyond the range the dense kernel computes in, whatever the "
                   "data say: with m = nu0 - S alpha0 = " + kernel_detail::num(m) + " above D - 1 (S = " +
                   kernel_detail::num(components) + " components, alpha0 = " + kernel_detail::num(alpha0) +
                   "), the data can only pull B0 below where B0^-1 ~ Wishart(m, Psi0^-1) holds it, and at "
                   "that law's centre B0 = Psi0 / m"),
                  "Give 'Psi0' on the scale of m times the data's covariance, or 'nu0' at most S alpha0 + D - 1 "
                  "so that the data decide where B0 goes, or rescale the data.");
}

}  // namespace

void nw_check_range(const arma::Mat<double>& y, const nw_data_extent& data, const arma::Col<double>& mu0,
                    const arma::Mat<double>& B0, const double* prior_chol, const bool& hyperpar_baseline,
                    const double& alpha0, const double& components, const double& nu0,
                    const arma::Mat<double>& Psi0) {
  check_start_range(data, mu0, B0, prior_chol, y);
  if (hyperpar_baseline) check_B0_hyperprior(data, mu0, alpha0, components, nu0, Psi0);
}

namespace {

// The quantile of Gamma(shape, rate) with `p` of its mass below it (`upper`:
// above it): that of Gamma(shape, 1) over the rate, which a scale 1 / rate beyond
// double range would turn to 0.
double gamma_quantile(const double& p, const double& shape, const double& rate, const bool& upper) {
  return R::qgamma(p, shape, 1.0, upper ? 0 : 1, 0) / rate;
}

// Less than this share of a law inside a range: the law holds the chain outside it.
constexpr double held_mass = 1e-6;

// The checks of a sampled baseline's scalars, in the order nw_check_fit_range
// takes them: first what each update must be able to compute (V0 and m0 for
// mu0's, the coefficients of the log posterior, nu0 for B0's, the starting
// lambda0 and alpha0 inside their ranges); then each hyperprior that holds its
// value beyond the range whatever the data say (lambda0's, alpha0's, mu0's);
// last the log density of the hyperprior at the starting values. A later check
// relies on the bounds an earlier one set (the quantiles of lambda0's law on L1
// <= 1e300, say).

// mu0's update takes 1 / V0 and (m0 - mu0) / V0 in double-double, whose products
// leave double range at 1.3e300.
void check_mu0_update(const nw_baseline_input& in) {
  using kernel_detail::num;
  if (!(in.V0 >= 1e-300 && in.V0 <= 1e300))
    refuse("'V0' (prior variance of mu0) must lie within [1e-300, 1e300] when the baseline is sampled: the "
           "update of mu0 takes 1 / V0. It is " + num_beside(in.V0, in.V0 < 1.0 ? 1e-300 : 1e300) + ". Give 'V0' on the scale of the data's variance.");
  for (unsigned int j = 0; j < in.mu0.n_elem; ++j)
    if (!(std::fabs(in.m0[j] - in.mu0[j]) <= 1e300 * in.V0))
      refuse("the starting 'mu0' lies " + about(std::fabs(in.m0[j] - in.mu0[j]) / in.V0) + " times 'V0' from "
             "'m0' in column " + num(j + 1) + ", beyond the 1e300 that the update of mu0 can hold. Start 'mu0' "
             "nearer 'm0', or give a larger 'V0'.");
}

// L1 log(lambda0), A1 log(alpha0 - D) and A2 alpha0 in the log posterior, with
// |log lambda0| <= 576 and alpha0 <= 1e8 in their ranges; and the update of B0,
// which squares S alpha0 - nu0 - D - 1.
void check_log_posterior_coefficients(const nw_baseline_input& in) {
  using kernel_detail::num;
  struct term {
    const char* name;
    double value;
    const char* in_log_post;
  };
  for (const term& t : {term{"L1", in.L1, "L1 log(lambda0)"}, term{"A1", in.A1, "A1 log(alpha0 - D)"},
                        term{"A2", in.A2, "A2 alpha0"}})
    if (!(t.value <= 1e300))
      refuse(std::string("'") + t.name + "' must not exceed 1e300 when the baseline is sampled: the log posterior "
             "holds " + t.in_log_post + ", which would leave double range. It is " + num_beside(t.value, 1e300) + ".");
  if (!(in.nu0 <= 1e150))
    refuse("'nu0' must not exceed 1e150 when the baseline is sampled: the update of B0 squares numbers of "
           "its size. It is " + num_beside(in.nu0, 1e150) + ".");
}

// The starting lambda0 and alpha0 inside the ranges their draws are truncated to
// (alpha0 on the scale the kernel holds it on).
void check_starting_lambda0_alpha0(const nw_baseline_input& in) {
  using kernel_detail::num;
  const unsigned int D = in.mu0.n_elem;
  if (!(in.lambda0 >= nw_lambda0_low && in.lambda0 <= nw_lambda0_high))
    refuse("the starting 'lambda0' must lie within [1e-250, 1e250], the range to which a sampled lambda0 is "
           "truncated: it is " +
           num_beside(in.lambda0, in.lambda0 < 1.0 ? nw_lambda0_low : nw_lambda0_high) + ".");
  if (!(std::log(in.alpha0 - static_cast<double>(D)) <= nw_alpha0_excess_high(D)))
    refuse("the starting 'alpha0' must not exceed 1e8 when it is sampled, the range to which it is truncated "
           "(beyond it the scores and the log posterior, which take differences of log-gamma values of "
           "alpha0 / 2, lose digits): it is " + num_beside(in.alpha0, nw_alpha0_high) + ".");
}

// Given the auxiliary parameters, lambda0 ~ Gamma(L1 + D S / 2, L2 + Q / 2),
// Q >= 0: the data only pull lambda0 down, and S is at most `most`. Far above
// the data's own scale of lambda0 the marginal likelihood of the partition no
// longer changes with it, and its posterior follows the prior Gamma(L1, L2).
// (A quantile that rounds to a bound counts as beyond it: every draw there lies
// beyond it too.)
void check_lambda0_hyperprior(const nw_baseline_input& in, const double& most) {
  using kernel_detail::num;
  const double Dd = static_cast<double>(in.mu0.n_elem);
  if (gamma_quantile(held_mass, in.L1 + 0.5 * Dd * most, in.L2, true) <= nw_lambda0_low)
    refuse("the hyperprior of 'lambda0' holds it below 1e-250, the range to which a sampled lambda0 is "
           "truncated, whatever the data say: they can only pull lambda0 below Gamma(L1 + D S / 2, L2) (S the "
           "number of components, at most " + num(most) + "), which puts less than 1e-6 of its mass above "
           "1e-250. Give a smaller 'L2' or a larger 'L1' (the prior mean of lambda0 is L1 / L2).");
  if (gamma_quantile(held_mass, in.L1, in.L2, false) >= nw_lambda0_high)
    refuse("the hyperprior of 'lambda0' holds it above 1e250, the range to which a sampled lambda0 is "
           "truncated, whatever the data say: so far above the data's scale lambda0 follows its prior "
           "Gamma(L1, L2), which puts less than 1e-6 of its mass below 1e250. Give a larger 'L2' or a smaller "
           "'L1' (the prior mean of lambda0 is L1 / L2).");
}

// Far above the data's scale of alpha0 (B0 grown with it) the marginal likelihood
// and B0's Wishart prior fall like alpha0^(-D nu0 / 2): the data and B0's prior
// hold alpha0 down unless its prior is concentrated beyond them, Gamma(A1, A2)
// with A1 above D nu0 / 2.
void check_alpha0_hyperprior(const nw_baseline_input& in) {
  const double Dd = static_cast<double>(in.mu0.n_elem);
  const double tilted_shape = in.A1 - 0.5 * Dd * in.nu0;
  if (tilted_shape > 0.0 && Dd + gamma_quantile(held_mass, tilted_shape, in.A2, false) >= nw_alpha0_high)
    refuse("the hyperprior of 'alpha0' holds it above 1e8, the range to which a sampled alpha0 is truncated, "
           "whatever the data say: alpha0 - D ~ Gamma(A1, A2), even tilted by the alpha0^(-D nu0 / 2) with which "
           "the data and B0's prior hold alpha0 down, puts less than 1e-6 of its mass below it. Give a smaller "
           "'A1' or a larger 'A2' (the prior mean of alpha0 - D is A1 / A2).");
}

// mu0 ~ N(m0, V0 I) far from the data, which pull it back. With all rows in one
// component (a partition every chain can visit) and lambda0 given, the component
// integrated out leaves mu0 the law of a Student t about the data's mean, with
// nu = alpha0 + n - D degrees of freedom and scale matrix (B0 + T) / (nu kappa),
// T the data's scatter matrix and kappa = lambda0 n / (lambda0 + n), and leaves
// lambda0 its prior Gamma(L1, L2) (whatever the data say of lambda0, mu0 absorbs).
// Along u = (m0 - mean) / |m0 - mean| the data hold mu0 with precision
// w = nu kappa / u^T (B0 + T) u, and the prior moves the centre of its draws
// |m0 - mean| / (1 + V0 w) towards m0. Integrated over lambda0, that law falls as
// d^-(2 L1 + D) a distance d from the data (as d^-(2 L1 + D S) with S components
// occupied), so that mu0's posterior along u goes as
// d^-(2 L1 + D) exp(-(|m0 - mean| - d)^2 / (2 V0)). Where the share
// f = V0 (2 L1 + D) / |m0 - mean|^2 lies below 1/4 it has a mode by m0, a share
// s = (1 - sqrt(1 - 4 f)) / 2 of the way from m0 to the data, and a trough as far
// from the data, where the pulls of the data and of the prior balance. A chain
// whose draws of mu0 stay below the trough stays by the data, which decide where
// mu0 goes; from one draw above it the chain climbs to the mode. So the
// hyperprior holds mu0 by m0 where that mode lies beyond the reach of the range
// at the starting B0 (a B0 grown along m0 - mean could reach it, but no step of
// the chain leads there) and the draws reach the trough: from the start of mu0
// or the data's mean, whichever lies farther along u, the centre's shift plus
// the t's 1e-6 quantile times its scale at the lowest lambda0 the chain holds (its
// start, or where its prior puts 1e-6 of its mass below) and alpha0 at its lowest
// (nu = n). Several components occupied add D / 2 each to lambda0's shape, and
// the spread of their means pulls lambda0 down: given them lambda0 lies above
// qgamma(1e-6, L1 + D / 2) / (L2 + Q / 2), Q = sum_k d_k^T P_k d_k over the
// components' offsets d_k from mu0, and the draws' variance along u,
// 1 / (lambda0 u^T P u), gains Q / (2 u^T P u qgamma(1e-6, L1 + D / 2)) (the L2
// part lies within the one component's). With P_k at its mean (alpha0 + n_k)
// B_k^-1, B0 <= B_k, and B_k <= B0 + T while mu0 lies about the data (S_k <= T):
// d_k^T P_k d_k <= (alpha0 + n_k) d_k^T B0^-1 d_k and u^T P_k u >=
// (alpha0 + n_k) / u^T (B0 + T) u, so that Q / u^T P u <= r^2 u^T (B0 + T) u,
// r = sum_j (high_j - low_j) sqrt((B0^-1)_jj) >= |L0^T d_k| for offsets within the
// data's extent, at the starting B0. (Components narrow across u and wide along
// it spread mu0 along u that far.)
struct mu0_hold {
  double share = 1.0;                      // f
  double mode_share = 0.0;                 // s
  double mode_reach = 0.0;                 // the reach of the range at the mode
  double trough = 0.0, draws_reach = 0.0;  // along u, from the data's mean
  bool mode_beyond() const { return share < 0.25 && !(mode_reach <= nw_mu0_range); }
  bool held() const { return mode_beyond() && !(draws_reach < trough); }
};

// The data's hold on mu0 along u, which V0 does not change (the last four from
// mu0_pull::weigh, where a mode lies beyond the range).
struct mu0_pull {
  arma::Col<double> mean, m0;
  std::vector<double> B0_inverse_diagonal;
  const nw_data_extent* data = nullptr;
  double far = 0.0, distance = 0.0;  // |m0 - mean|^2 and |m0 - mean|
  double pulls = 0.0;                // 2 L1 + D
  double log_w = 0.0;                // log w at the lowest lambda0
  double start = 0.0;                // the start of mu0 along u beyond the mean, or 0
  double spread = 0.0;               // the draws' 1e-6 quantile about their centre
  double lowest_lambda0 = 0.0;

  mu0_hold at(const double& V0) const {
    mu0_hold h;
    h.share = far > 0.0 ? V0 * pulls / far : 1.0;
    if (!(h.share < 0.25)) return h;
    h.mode_share = 2.0 * h.share / (1.0 + std::sqrt(1.0 - 4.0 * h.share));
    const arma::Col<double> mode = m0 + h.mode_share * (mean - m0);
    const unsigned int D = mean.n_elem;
    h.mode_reach = nw_range_of(*data, mode.memptr(), 0.0, 0.0, B0_inverse_diagonal.data(), D).reach;
    h.trough = h.mode_share * distance;
    // |m0 - mean| / (1 + V0 w), on the log scale: V0 w may leave double range either way
    const double shift = distance * std::exp(-std::log1p(std::exp(std::log(V0) + log_w)));
    h.draws_reach = start + shift + spread;
    return h;
  }
  void weigh(const nw_baseline_input& in, const arma::Mat<double>& y);
};

mu0_pull mu0_pull_of(const nw_baseline_input& in, const nw_data_extent& data, const double* prior_chol) {
  const unsigned int D = in.mu0.n_elem;
  mu0_pull p;
  p.data = &data;
  p.m0 = in.m0;
  p.mean = arma::Col<double>(data.mean);
  p.far = arma::accu(arma::square(in.m0 - p.mean));
  p.distance = std::sqrt(p.far);
  p.pulls = 2.0 * in.L1 + static_cast<double>(D);
  p.B0_inverse_diagonal = nw_inverse_diagonal(prior_chol, D);
  return p;
}

void mu0_pull::weigh(const nw_baseline_input& in, const arma::Mat<double>& y) {
  mu0_pull& p = *this;
  const unsigned int D = in.mu0.n_elem;
  const double Dd = static_cast<double>(D), n = static_cast<double>(y.n_rows);
  const arma::Col<double> u = (in.m0 - p.mean) / p.distance;
  // u^T (B0 + T) u, T = sum_i (y_i - mean)(y_i - mean)^T
  double along = 0.0;
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = 0; i < D; ++i) along += u[i] * in.B0(i, j) * u[j];
  along = std::max(0.0, along);
  for (arma::uword i = 0; i < y.n_rows; ++i) {
    double x = 0.0;
    for (unsigned int j = 0; j < D; ++j) x += u[j] * (y(i, j) - p.mean[j]);
    along += x * x;
  }
  p.lowest_lambda0 = std::min(in.lambda0, gamma_quantile(held_mass, in.L1, in.L2, false));
  const double nu = n;
  p.log_w = std::log(p.lowest_lambda0) + std::log(n) - std::log(p.lowest_lambda0 + n) + std::log(nu) -
            std::log(along);
  // r = sum_j (high_j - low_j) sqrt((B0^-1)_jj): |L0^T (a - b)| for any two
  // points a, b within the data's extent
  double r = 0.0;
  for (unsigned int j = 0; j < D; ++j) r += (data->high[j] - data->low[j]) * std::sqrt(p.B0_inverse_diagonal[j]);
  // the draws' variance along u, 1 / w + u^T (B0 + T) u r^2 / (2 qgamma(1e-6, L1 + D / 2)),
  // on the log scale: each may leave double range
  const double log_one = -p.log_w;
  const double log_several = std::log(along) + 2.0 * std::log(r) -
                             std::log(2.0 * R::qgamma(held_mass, in.L1 + 0.5 * Dd, 1.0, 1, 0));
  const double top = std::max(log_one, log_several);
  const double log_variance =
      std::isfinite(top) ? top + std::log1p(std::exp(std::min(log_one, log_several) - top)) : top;
  p.spread = R::qt(held_mass, nu, 0, 0) * std::exp(0.5 * log_variance);
  p.start = std::max(0.0, arma::dot(u, in.mu0 - p.mean));
}

void check_mu0_hyperprior(const nw_baseline_input& in, const nw_data_extent& data, const double* prior_chol,
                          const arma::Mat<double>& y) {
  if (data.mean.size() != in.mu0.n_elem) return;  // no rows: nothing lies beyond the range
  mu0_pull pull = mu0_pull_of(in, data, prior_chol);
  // most fits end here: no mode by m0, or one within the range
  if (!pull.at(in.V0).mode_beyond()) return;
  pull.weigh(in, y);
  const mu0_hold hold = pull.at(in.V0);
  if (!hold.held()) return;
  // the smallest V0 that the hyperprior no longer holds there, by bisection on
  // its logarithm (from f = 1/4 on there is no mode by m0)
  double lo = std::log(in.V0), hi = std::log(pull.far / (4.0 * pull.pulls));
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (pull.at(std::exp(mid)).held() ? lo : hi) = mid;
  }
  refuse("the hyperprior of 'mu0' holds it near 'm0', beyond the range the dense kernel computes in: with 'V0' = " +
         kernel_detail::num(in.V0) + " and 'm0' " + about(pull.distance) + " from the data's mean, mu0's "
         "posterior has a mode a share of about " + about(hold.mode_share) + " of the way from m0 to the data, where "
         "the sum over the columns of the largest distance of a row from mu0 times sqrt((B0^-1)_jj) at the "
         "starting 'B0' is about " + about(hold.mode_reach) + ", beyond the 1e100 within which the dense kernel "
         "computes exactly, and a trough about " + about(hold.trough) + " from the data's mean, where the pulls "
         "of the data and of the prior balance. Draws of mu0 by the data reach about " +
         about(hold.draws_reach) + " from their mean towards m0 (with lambda0 down to " +
         about(pull.lowest_lambda0) + ", its start or where its prior Gamma(L1, L2) puts 1e-6 of its mass "
         "below), past that trough, and from there the chain climbs to the mode. Set 'm0' near the data, or "
         "give a larger 'V0' (" + about_above(std::exp(hi)) + " or more).");
}

// The log density of the hyperprior at the starting values: mu0's, lambda0's, and
// B0's trace term tr(Psi0 B0^-1) = sum_ij Psi0_ij W_ij, W = L0 L0^T (by the
// package's own loops).
void check_start_log_density(const nw_baseline_input& in, const double* prior_chol) {
  const unsigned int D = in.mu0.n_elem;
  double mean_term = 0.0;
  for (unsigned int j = 0; j < D; ++j) {
    const double t = (in.mu0[j] - in.m0[j]) / std::sqrt(in.V0);
    mean_term += 0.5 * t * t;
  }
  if (!std::isfinite(mean_term))
    refuse("the starting 'mu0' lies so far from 'm0' on the scale of 'V0' that the log density of mu0's "
           "hyperprior, -|mu0 - m0|^2 / (2 V0), leaves double range. Start 'mu0' nearer 'm0', or give a larger "
           "'V0'.");
  if (!(in.L2 * in.lambda0 <= 1e300))
    refuse("'L2' times the starting 'lambda0' is " + about(in.L2 * in.lambda0) + ": the log density of "
           "lambda0's hyperprior, L1 log(lambda0) - L2 lambda0, would leave double range. Start 'lambda0' "
           "nearer the prior mean L1 / L2.");
  const arma::Col<double> packed(prior_chol, static_cast<arma::uword>(D) * (D + 1) / 2);
  const double trace = arma::accu(in.Psi0 % lower_outer(unvec(packed, D)));
  if (!(std::fabs(trace) <= 1e306))
    refuse("'Psi0' lies too far above the starting 'B0': tr(Psi0 B0^-1) is about " + about(std::fabs(trace)) +
           ", beyond the 1e306 within which the log density of B0's hyperprior, and the log posterior with it, "
           "stay in double range. Start 'B0' nearer Psi0 / nu0, or give 'Psi0' on the scale of nu0 times the "
           "data's covariance.");
}

// A sampled baseline's scalars (see nw_check_fit_range). `prior_chol` is the
// packed factor of B0^-1 at the start.
void check_sampled_scalars(const nw_baseline_input& in, const nw_data_extent& data, const double* prior_chol,
                           const double& most, const arma::Mat<double>& y) {
  check_mu0_update(in);
  check_log_posterior_coefficients(in);
  check_starting_lambda0_alpha0(in);
  check_lambda0_hyperprior(in, most);
  check_alpha0_hyperprior(in);
  check_mu0_hyperprior(in, data, prior_chol, y);
  check_start_log_density(in, prior_chol);
}

// The log posterior sums, over at most `most` components, nu hld + sum_j
// lgamma((nu - j) / 2) with nu <= alpha0 + n. Within the range, hld lies within
// |prior_hld| + (D log(1e50) + log(1 + 1e200 n)) / 2 of zero (B0 <= B_k, whose
// eigenvalues the condition bound keeps below 1e50 times B0's and whose prior-mean
// term the reach keeps below 1e200 n), so that an alpha0 for which those sums stay
// below 1e306 keeps the log posterior, and every score, in double range.
double log_post_scale(const double& alpha0, const double& most, const unsigned int& D, const double& n,
                      const double& prior_hld) {
  const double nu = alpha0 + n;
  const double hld = std::fabs(prior_hld) + 0.5 * (D * std::log(1e50) + std::log1p(1e200 * n));
  return most * (nu * hld + D * std::lgamma(0.5 * nu));
}

void check_alpha0_scale(const double& alpha0, const double& most, const unsigned int& D, const double& n,
                        const double& prior_hld) {
  if (log_post_scale(alpha0, most, D, n, prior_hld) <= 1e306) return;
  // the largest alpha0 within it, by bisection on its logarithm
  double lo = 0.0, hi = std::log(alpha0);
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (log_post_scale(std::exp(mid), most, D, n, prior_hld) <= 1e306 ? lo : hi) = mid;
  }
  refuse("'alpha0' (the Wishart degrees of freedom) is " + kernel_detail::num(alpha0) + ": with up to " +
         kernel_detail::num(most) + " components of " + kernel_detail::num(n) + " rows in " +
         kernel_detail::num(D) + " dimensions, the terms of the log posterior that grow with it, nu times "
         "-0.5 log det B_k and lgamma(nu / 2), would leave double range. Give 'alpha0' at most about " +
         about(std::exp(lo)) + ".");
}

}  // namespace

void nw_check_fit_range(const arma::Mat<double>& y, const nw_baseline_input& in, const double& fewest,
                        const double& most) {
  const unsigned int D = in.B0.n_rows;
  std::vector<double> root, chol(static_cast<std::size_t>(D) * (D + 1) / 2);
  double hld = 0.0;
  bool rotation_form = false;
  const nw_build status = nw_B0_root(in.B0, root, chol.data(), hld, rotation_form);
  if (status != nw_build::ok) nw_refuse_root(status, in.B0, "B0");
  const nw_data_extent data = nw_data_extent_of(y);
  check_start_range(data, in.mu0, in.B0, chol.data(), y);
  check_alpha0_scale(in.alpha0, most, D, static_cast<double>(y.n_rows), hld);
  if (!in.sampled) return;
  // the scalars first: their bounds keep the traces of B0's hyperprior in double range
  check_sampled_scalars(in, data, chol.data(), most, y);
  check_B0_hyperprior(data, in.mu0, in.alpha0, most, in.nu0, in.Psi0);
}

void nw_check_alpha0_for_split_merge(const double& alpha0) {
  if (!(alpha0 > nw_alpha0_high)) return;
  refuse("'alpha0' (the Wishart degrees of freedom) is " + num_beside(alpha0, nw_alpha0_high) +
         ": the split-and-merge moves of a Pitman-Yor fit weigh a proposal by differences of terms that grow as "
         "alpha0 log(alpha0), which lose digits beyond alpha0 = 1e8. Give 'alpha0' at most 1e8, or fit without "
         "split-and-merge moves (SAM = FALSE), whose scores keep their digits at any alpha0.");
}

void nw_report_truncation(const nw_truncation& t) {
  auto count = [](const double& x) { return kernel_detail::num(x); };
  auto were = [](const double& x) { return std::string(x == 1.0 ? "was" : "were"); };
  std::vector<std::string> parts, remedies;
  if (t.B0_beyond > 0.0)
    parts.push_back("of the " + count(t.B0_proposals) + " proposals of 'B0' its steps made, " + count(t.B0_beyond) +
                    " that they would otherwise have accepted lay beyond it ((trace(B0) + the trace of the data's "
                    "scatter matrix) times trace(B0^-1) above 1e50, or the data beyond 1e100 of 'mu0' on the scale "
                    "of B0) and " + were(t.B0_beyond) + " rejected");
  if (t.mu0_beyond > 0.0)
    parts.push_back("of the " + count(t.mu0_draws) + " draws of 'mu0', " + count(t.mu0_beyond) +
                    " lay beyond it (the data beyond 1e100 of 'mu0' on the scale of B0) and " + were(t.mu0_beyond) +
                    " rejected");
  if (t.B0_beyond > 0.0 || t.mu0_beyond > 0.0)
    remedies.push_back("'Psi0' and 'nu0' that put B0 nearer the data's covariance and 'm0' nearer the data, or "
                       "rescale the data");
  if (t.lambda0_beyond > 0.0) {
    const bool one = t.lambda0_beyond == 1.0;
    parts.push_back("of the " + count(t.lambda0_draws) + " draws of 'lambda0', " + count(t.lambda0_beyond) +
                    " lay beyond it (outside [1e-250, 1e250]) and " + were(t.lambda0_beyond) + " drawn again from " +
                    (one ? "its" : "their") + " conditional truncated to the range");
    remedies.push_back("'L1' and 'L2' that put lambda0 inside [1e-250, 1e250]");
  }
  if (t.alpha0_beyond > 0.0) {
    // every move that reached beyond came while alpha0 came down from a start
    // near the bound, and none after: the start, not the posterior, met it
    const bool from_start = t.alpha0_came_down && t.alpha0_beyond_after_start == 0.0;
    parts.push_back("in " + count(t.alpha0_beyond) + " of the " + count(t.alpha0_moves) +
                    " slice moves of 'alpha0' the slice reached beyond it (alpha0 above 1e8) and was cut there" +
                    (from_start ? std::string(t.alpha0_beyond == 1.0 ? ", " : ", all ") +
                                      "while alpha0 came down from its start near that bound, and in none after"
                                : std::string()));
    remedies.push_back(from_start ? "a starting 'alpha0' further below 1e8 (alpha0 - D below 1e8 exp(-s), s the "
                                    "sampler's 'scale', from where a slice's first interval does not reach it)"
                                  : "'A1' and 'A2' that keep alpha0 below 1e8");
  }
  if (parts.empty()) return;
  auto join = [](const std::vector<std::string>& v, const std::string& last) {
    std::string out = v[0];
    for (std::size_t i = 1; i < v.size(); ++i) out += (i + 1 == v.size() ? last : std::string(", ")) + v[i];
    return out;
  };
  r_warning("MGaussian: the sampled baseline met the range within which the dense kernel computes exactly, to "
            "which its hyperprior is truncated: " + join(parts, ", and ") +
            "; so the fit sampled the posterior truncated to the range. Give " + join(remedies, "; and ") + ".");
}
