// What the kernel families' settings readers share: the data's shape, the Gaussian
// data's spread, and the shape-rate baseline's checks.
#include "driver/settings_shared.h"
#include "config/readers.h"
#include "kernels/common.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace settings_detail {

// Reads the "dim" attribute and copies it into a std::vector. A plain vector has no such
// attribute, so the result is empty. A 5 x 2 matrix gives {5, 2}, and a 2 x 3 x 4 array gives {2,
// 3, 4}.
std::vector<int> dims_of(const Rcpp::RObject& data) {
  SEXP dim = Rf_getAttrib(data, R_DimSymbol);
  std::vector<int> out;
  if (Rf_isNull(dim)) return out;
  Rcpp::IntegerVector d(dim);
  out.assign(d.begin(), d.end());
  return out;
}

void require_univariate(const Rcpp::RObject& data, const std::string& kernel) {
  const std::vector<int> d = dims_of(data);
  // A plain vector (no dims), a one-dimensional array and an n x 1 matrix all pass. A 5 x 2 matrix
  // fails because d[1] is 2, and any array with three or more dimensions fails on its dimension
  // count alone.
  if (d.size() > 2 || (d.size() == 2 && d[1] != 1)) {
    std::string shape;
    // Joins the extents with " x " between them, so {2, 3, 4} reads "2 x 3 x 4" in the message.
    for (std::size_t j = 0; j < d.size(); ++j) shape += (j ? " x " : "") + std::to_string(d[j]);
    Rcpp::stop("'data' must be a numeric vector (or a one-column matrix) for the " + kernel +
               " kernel; it is a " + shape + " array.");
  }
}

void require_matrix(const Rcpp::RObject& data, const std::string& kernel, const int& cols,
                    const char* layout) {
  const std::vector<int> d = dims_of(data);
  // The count is tested first because d[1] is read below and exists only for two dimensions.
  if (d.size() != 2)
    Rcpp::stop("'data' must be a matrix with " + std::string(layout) + " for the " + kernel + " kernel.");
  // With cols = 3 only three columns pass. With cols = 0 any positive number passes, so a 10 x 0
  // matrix is refused and a 10 x 7 one is accepted.
  if ((cols > 0 && d[1] != cols) || (cols == 0 && d[1] < 1))
    Rcpp::stop("'data' must be a matrix with " + std::string(layout) + " for the " + kernel +
               " kernel; it has " + std::to_string(d[1]) + " columns.");
}

std::vector<column_centre> centres_of(const double* y, const arma::uword& rows, const arma::uword& cols) {
  std::vector<double> means(cols);
  column_means(y, rows, cols, means.data());
  std::vector<column_centre> out(cols);
  for (arma::uword j = 0; j < cols; ++j) {
    column_centre& c = out[j];
    // n is kept as a double so that require_representable_spread can take its log10 without
    // conversion.
    c.n = static_cast<double>(rows);
    c.mean = means[j];
    // in four running maxima, which a distance that is not a number passes by in
    // any order, as it passes by one
    const double* x = y + j * rows;
    // Distances are never negative, so starting each lane at zero changes no maximum.
    double far[4] = {};
    arma::uword i = 0;
    // With rows = 10, this loop covers i = 0..7, four values per pass, one into each lane. The
    // loop below then folds i = 8 and 9 into far[0].
    for (; i + 4 <= rows; i += 4)
      for (unsigned int r = 0; r < 4; ++r) far[r] = std::max(far[r], std::fabs(x[i + r] - c.mean));
    for (; i < rows; ++i) far[0] = std::max(far[0], std::fabs(x[i] - c.mean));
    // The largest of the four lanes is the column's far, its largest |x - mean|.
    c.far = std::max(std::max(far[0], far[1]), std::max(far[2], far[3]));
  }
  return out;
}
void require_representable_spread(const column_centre& centre, std::initializer_list<named_centre> centres,
                                  const double& variance, const bool& known_variance, const std::string& kernel,
                                  const unsigned int& column) {
  const double n = centre.n, mean = centre.mean;
  double far = centre.far;
  const char* farthest = nullptr;
  // A baseline mean replaces the observations' far only when it lies strictly farther from the
  // mean. farthest stays null otherwise, and the refusal then blames the data rather than a key.
  for (const named_centre& c : centres)
    if (std::fabs(c.value - mean) > far) {
      far = std::fabs(c.value - mean);
      farthest = c.key;
    }
  // log10 of n far^2 / variance, without overflow
  const double size = std::log10(n) + 2.0 * std::log10(far) - std::log10(variance);
  // For example, n = 1e6, far = 1e148 and variance = 1 give 6 + 296 - 0 = 302, which is refused.
  // The test is written as a negation so that a NaN size is refused as well.
  if (!(size <= 300.0)) {
    // column 0 is the default for univariate data, and the message then names no column.
    const std::string where = column > 0 ? " in column " + num(column) : std::string();
    const std::string of_data = column > 0 ? "that column" : "the data";
    const std::string beyond = (known_variance ? ", divided by sigma2," : "") + std::string(" is about 1e") +
                               num(std::round(size)) + ", beyond what double precision can hold (1e300).";
    if (farthest)
      Rcpp::stop(std::string("'") + farthest + "' lies too far from the data for the " + kernel + " kernel" + where +
                 ": n times its squared distance from the mean of " + of_data + beyond + " Set '" + farthest +
                 "' near the data, or rescale the data.");
    Rcpp::stop("'data' are too spread out for the " + kernel + " kernel" + where + ": n times the squared largest "
               "distance of an observation from the mean of " + of_data + beyond + " Rescale the data.");
  }
}

// The shape is checked before the rate, so a list where both are bad is reported for alpha0.
void require_shape_rate_baseline(const fit_settings& st) {
  require_positive(st.alpha0, "alpha0", "baseline shape");
  require_positive(st.beta0, "beta0", "baseline rate");
}

void require_shape_rate_hyperprior(const fit_settings& st) {
  require_positive(st.A1, "A1", "shape of the prior of alpha0");
  require_positive(st.A2, "A2", "rate of the prior of alpha0");
  require_positive(st.B1, "B1", "shape of the prior of beta0");
  require_positive(st.B2, "B2", "rate of the prior of beta0");
}

}  // namespace settings_detail
