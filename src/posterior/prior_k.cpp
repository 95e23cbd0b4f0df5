// Prior distribution of the number of clusters among n observations under a
// Pitman-Yor process, by the sequential (Chinese restaurant) recursion in log space.
#include "posterior/posterior.h"
#include "posterior/common.h"
#include "utils/interrupt.h"

#include <climits>
#include <cmath>
#include <vector>

namespace {

// i - t delta, the numerator of the factor for joining one of t existing clusters,
// as (i - t) + t (1 - delta): exact integers plus a product, so that no digits cancel
// when delta is close to 1.
inline double join_factor(const double& i, const unsigned int& t, const double& one_minus_delta) {
  const double dt = static_cast<double>(t);
  return (i - dt) + dt * one_minus_delta;
}

}  // namespace

arma::Col<double> priorK(const double& alpha, const double& delta, const unsigned int& n) {
  // Comparisons written so that a NaN fails them.
  if (!(alpha > 0.0)) Rcpp::stop("'alpha' must be > 0.");
  if (std::isinf(alpha)) Rcpp::stop("'alpha' must be finite.");
  if (!(delta >= 0.0 && delta < 1.0)) Rcpp::stop("'delta' must satisfy 0 <= delta < 1.");
  if (n == 0) Rcpp::stop("'n' must be >= 1.");
  // R returns the result as an n x 1 matrix, whose dimensions are R integers.
  if (n > static_cast<unsigned int>(INT_MAX))
    Rcpp::stop("'n' must be at most " + std::to_string(INT_MAX) +
               ": the result is an n x 1 matrix; it is " + std::to_string(n) + ".");

  // One row of the table, updated in place from the right: entry k holds the log
  // probability that the observations seen so far form k + 1 clusters.
  arma::Col<double> L(n);
  L[0] = 0.0;
  // log(k delta + alpha), the numerator of the factor for opening cluster k + 1 next
  // to k existing ones. Joining one of k + 1 clusters has the factor
  // (i - (k + 1) delta) / (alpha + i): written so, not as one minus the opening
  // factor, it keeps its digits when alpha is large and joining is rare.
  // Filled as the window reaches further, so that memory follows the window.
  std::vector<double> log_open(1, std::log(alpha));

  // Only a window [lo, hi] of the row is carried. An entry below exp(-cut) is dropped
  // from the window's ends; the probability dropped over the whole run is below
  // 2 n exp(-cut) = exp(-800), far under the smallest double, so no result changes.
  // Outside the mode the row is astronomically small, so this turns the quadratic
  // recursion into one whose cost follows the spread of the distribution.
  const double cut = 800.0 + std::log(2.0 * static_cast<double>(n));
  unsigned int lo = 0, hi = 0;
  const double one_minus_delta = 1.0 - delta;  // exact for delta >= 1/2
  interrupt_poll poll;

  for (unsigned int i = 1; i < n; ++i) {
    const double di = static_cast<double>(i);
    const double log_denom = std::log(alpha + di);
    // the new rightmost entry: the observation opens cluster hi + 2
    const unsigned int top = hi + 1;
    if (delta == 0.0) {
      // both factors are the same for every cluster count
      const double join = std::log(di) - log_denom, open = log_open[0] - log_denom;
      L[top] = L[hi] + open;
      for (unsigned int k = hi; k > lo; --k) L[k] = log_add(L[k] + join, L[k - 1] + open);
      L[lo] += join;
    } else {
      const double inv_denom = 1.0 / (alpha + di);
      if (top == log_open.size()) log_open.push_back(std::log(static_cast<double>(top) * delta + alpha));
      L[top] = L[hi] + (log_open[top] - log_denom);
      for (unsigned int k = hi; k > lo; --k) {
        const double open = L[k - 1] + (log_open[k] - log_denom);
        const double join = join_factor(di, k + 1, one_minus_delta) * inv_denom;
        // log(join e^L[k] + e^open) with one exponential and one logarithm; the
        // general form where e^(L[k] - open) would overflow or open is -inf
        const double d = L[k] - open;
        L[k] = (d < 700.0) ? open + log1p_nonneg(join * std::exp(d)) : log_add(L[k] + std::log(join), open);
      }
      // nothing below the window to open from
      L[lo] += std::log(join_factor(di, lo + 1, one_minus_delta) * inv_denom);
    }
    hi = top;
    while (lo < hi && L[lo] < -cut) ++lo;
    while (hi > lo && L[hi] < -cut) --hi;
    poll.tick(hi - lo + 1);
  }

  // Entries outside the window have probabilities below any double.
  for (unsigned int k = 0; k < n; ++k) L[k] = (k < lo || k > hi) ? 0.0 : std::exp(L[k]);
  return L;
}
