#include <RcppArmadillo.h>

#include "kernels/normal_wishart/range.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kernels/contract.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "utils/warning.h"

// The range the kernel computes exactly in (range.h): the data's extent, the
// two bounds of a baseline against it, the refusal of a fit whose baseline or
// hyperprior lies outside it (with the remedy each case needs), and the warning
// after a fit whose sampled baseline the truncation to it held back.

nw_data_extent nw_data_extent_of(const arma::Mat<double>& y) {
  nw_data_extent out;
  out.low.assign(y.n_cols, 0.0);
  out.high.assign(y.n_cols, 0.0);
  for (arma::uword j = 0; j < y.n_cols; ++j) {
    const double* x = y.colptr(j);
    double n = 0.0, mean = 0.0;
    for (arma::uword i = 0; i < y.n_rows; ++i) {
      n += 1.0;
      mean += (x[i] - mean) / n;
    }
    for (arma::uword i = 0; i < y.n_rows; ++i) out.trace += (x[i] - mean) * (x[i] - mean);
    if (y.n_rows > 0) {
      out.low[j] = *std::min_element(x, x + y.n_rows);
      out.high[j] = *std::max_element(x, x + y.n_rows);
    }
  }
  if (y.n_rows == 0) out.low.clear(), out.high.clear();
  return out;
}

std::vector<double> nw_inverse_diagonal(const double* chol, const unsigned int& D) {
  std::vector<double> out(D, 0.0);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j; i < D; ++i, ++chol) out[i] += *chol * *chol;
  return out;
}

double nw_inverse_trace(const double* chol, const unsigned int& D) {
  const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
  double tr = 0.0;
  for (std::size_t p = 0; p < P; ++p) tr += chol[p] * chol[p];
  return tr;
}

nw_range_values nw_range_of(const nw_data_extent& data, const double* mu0, const double& B0_trace,
                            const double& B0_inverse_trace, const double* B0_inverse_diagonal, const unsigned int& D) {
  nw_range_values v;
  v.condition_bound = (B0_trace + data.trace) * B0_inverse_trace;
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

// Whether B0's diagonal already lies on the scale of each column's spread (within
// 1e8 either way): then the spread that breaks the range lies between the
// columns, and only rescaling them helps.
bool B0_on_column_scales(const arma::Mat<double>& B0, const arma::Mat<double>& y) {
  if (y.n_rows < 2) return false;
  for (arma::uword j = 0; j < y.n_cols; ++j) {
    const double v = arma::var(y.col(j));
    if (!(v > 0.0) || !(B0(j, j) <= 1e8 * v && v <= 1e8 * B0(j, j))) return false;
  }
  return true;
}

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

void check_range(const nw_data_extent& data, const arma::Col<double>& mu0, const arma::Mat<double>& B0,
                 const double* prior_chol, const bool& hyperpar_baseline, const double& alpha0,
                 const double& components, const double& nu0, const arma::Mat<double>& Psi0,
                 const arma::Mat<double>& y) {
  const unsigned int D = B0.n_rows;
  const std::vector<double> inverse = nw_inverse_diagonal(prior_chol, D);
  const nw_range_values start =
      nw_range_of(data, mu0.memptr(), arma::trace(B0), nw_inverse_trace(prior_chol, D), inverse.data(), D);
  if (!(start.condition_bound <= nw_B0_range))
    refuse_condition_bound(start.condition_bound, "'B0' is too small for the spread of the data",
                  B0_on_column_scales(B0, y)
                      ? "'B0' lies on the scale of each column's variance already, so the columns' units lie too "
                        "far apart: rescale the columns to comparable units (divide each by its standard "
                        "deviation, say)."
                      : "Give 'B0' on the scale of the data's covariance, or rescale the data.");
  if (!(start.reach <= nw_mu0_range))
    refuse_reach(start.reach, "the data lie too far from the prior mean 'mu0' on the scale of 'B0'",
                 "Set 'mu0' near the data (their mean, say), give 'B0' on the scale of the data's covariance, or "
                 "centre and rescale the data.");
  if (!hyperpar_baseline) return;
  // Given S component precisions with sum P, B0^-1 has the law
  //   |W|^((m - D - 1) / 2) exp(-tr(Psi0 W) / 2 - tr(P W^-1) / 2), m = nu0 - S alpha0.
  // The data enter only through P, whose factor grows with W: they can only pull B0
  // down. Where m > D - 1 the law at P = 0, Wishart(m, Psi0^-1), is proper, and B0
  // stays about Psi0 / m or below whatever the data say; a B0 that far beneath the
  // data drives alpha0 down to D, which only raises m. Elsewhere the data decide where
  // B0 goes, and a fit whose chain meets the range says so after it ends. (Neither
  // m0 nor V0 holds mu0 anywhere: P pulls mu0 towards the data from any m0.)
  const double m = nu0 - components * alpha0;
  if (!(m > static_cast<double>(D) - 1.0)) return;
  std::vector<double> root, chol(static_cast<std::size_t>(D) * (D + 1) / 2);
  double hld = 0.0;
  bool rotation_form = false;
  if (!nw_B0_root(Psi0, root, chol.data(), hld, rotation_form)) Rcpp::stop("MGaussian: 'Psi0' is not positive definite.");
  std::vector<double> held_inverse = nw_inverse_diagonal(chol.data(), D);
  for (double& v : held_inverse) v *= m;
  const nw_range_values held = nw_range_of(data, mu0.memptr(), arma::trace(Psi0) / m,
                                            m * nw_inverse_trace(chol.data(), D), held_inverse.data(), D);
  if (!(held.condition_bound <= nw_B0_range))
    refuse_condition_bound(held.condition_bound,
                  ("the hyperprior of 'B0' holds it beyond the range the dense kernel computes in, whatever the "
                   "data say: with m = nu0 - S alpha0 = " + kernel_detail::num(m) + " above D - 1 (S = " +
                   kernel_detail::num(components) + " components, alpha0 = " + kernel_detail::num(alpha0) +
                   "), the data can only pull B0 below B0^-1 ~ Wishart(m, Psi0^-1), and at its centre "
                   "B0 = Psi0 / m"),
                  "Give 'Psi0' on the scale of m times the data's covariance, or 'nu0' at most S alpha0 + D - 1 "
                  "so that the data decide where B0 goes, or rescale the data.");
}

}  // namespace

void nw_check_range(const arma::Mat<double>& y, const nw_data_extent& data, const arma::Col<double>& mu0,
                    const arma::Mat<double>& B0, const double* prior_chol, const bool& hyperpar_baseline,
                    const double& alpha0, const double& components, const double& nu0,
                    const arma::Mat<double>& Psi0) {
  check_range(data, mu0, B0, prior_chol, hyperpar_baseline, alpha0, components, nu0, Psi0, y);
}

void nw_check_fit_range(const arma::Mat<double>& y, const arma::Col<double>& mu0, const arma::Mat<double>& B0,
                        const bool& hyperpar_baseline, const double& alpha0, const double& components,
                        const double& nu0, const arma::Mat<double>& Psi0) {
  const unsigned int D = B0.n_rows;
  std::vector<double> root, chol(static_cast<std::size_t>(D) * (D + 1) / 2);
  double hld = 0.0;
  bool rotation_form = false;
  if (!nw_B0_root(B0, root, chol.data(), hld, rotation_form))
    Rcpp::stop("MGaussian: the baseline scale matrix 'B0' is not positive definite in double precision.");
  check_range(nw_data_extent_of(y), mu0, B0, chol.data(), hyperpar_baseline, alpha0, components, nu0, Psi0, y);
}

void nw_report_truncation(const nw_truncation& t) {
  if (!(t.B0_beyond > 0.0) && !(t.mu0_beyond > 0.0)) return;
  auto count = [](const double& x) { return kernel_detail::num(x); };
  std::string text =
      "MGaussian: the sampled baseline met the range within which the dense kernel computes exactly, to which "
      "its hyperprior is truncated: ";
  if (t.B0_beyond > 0.0)
    text += "of the " + count(t.B0_proposals) + " proposals of 'B0' its steps made, " + count(t.B0_beyond) +
            " that they would otherwise have accepted lay beyond it ((trace(B0) + the trace of the data's "
            "scatter matrix) times trace(B0^-1) above 1e50, or the data beyond 1e100 of 'mu0' on the scale of B0)";
  if (t.B0_beyond > 0.0 && t.mu0_beyond > 0.0) text += ", and ";
  if (t.mu0_beyond > 0.0)
    text += "of the " + count(t.mu0_draws) + " draws of 'mu0', " + count(t.mu0_beyond) +
            " lay beyond it (the data beyond 1e100 of 'mu0' on the scale of B0)";
  text += "; these were rejected, so the fit sampled the truncated posterior. Give 'Psi0' and 'nu0' that put B0 "
          "nearer the data's covariance and 'm0' nearer the data, or rescale the data.";
  r_warning(text);
}
