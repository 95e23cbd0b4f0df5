#pragma once
#include <RcppArmadillo.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "config/readers.h"
#include "samplers/fit_state.h"

// The settings reader's rooms. read_fit_settings (settings.cpp) reads the common
// model and sampler settings and writes the common record; each kernel family then
// converts its data, reads its own settings and appends its record (read_*), and,
// once the common values are checked, refuses its own values outside the model's
// domain (check_*), in that order, so that a list with several faults is refused for
// the first of them in reading order. What the families share is declared here
// too, with its definitions in settings_shared.cpp.
namespace settings_detail {

inline std::string num(const double& x) { return format_number(x); }
inline std::string num(const unsigned int& x) { return std::to_string(x); }

inline void append_scalar(Rcpp::List& hyperpars, const char* key, const double& x) {
  hyperpars.push_back(Rcpp::NumericVector::create(x), key);
}

// The "dim" attribute of the data (empty when there is none).
std::vector<int> dims_of(const Rcpp::RObject& data);

// A univariate kernel reads every element of the data as one observation, while the
// number of observations is the number of rows: a matrix with more than one column
// would leave all but the first rows out of the fit.
void require_univariate(const Rcpp::RObject& data, const std::string& kernel);

// Matrix data with one observation per row: exactly `cols` columns when cols > 0,
// at least one column otherwise.
void require_matrix(const Rcpp::RObject& data, const std::string& kernel, const int& cols, const char* layout);

// The Gaussian kernels work with squared distances of the observations (and of the
// baseline means) from the mean of the data, summed over up to n observations and
// divided by the known variance. Those sums must stay well inside double precision:
// beyond it every score and the log posterior are infinite or not a number, and the
// hyperparameter updates cannot tell one value from the next. Offsets from zero do
// not matter, only the spread. `centres` are the baseline means that enter the
// squares (mu0, and m0 when the baseline is sampled), each with its key, which the
// refusal names where it lies farther than every observation. The multivariate
// kernels form the same sums coordinate by coordinate, so each column of their data
// is checked on its own (`column` > 0 names it).
struct named_centre {
  const char* key;
  double value;
};
// Each column's mean (running, so that no sum overflows) and the largest distance of
// an observation from it, of `cols` columns of `rows` values (column-major).
struct column_centre {
  double n = 0.0, mean = 0.0, far = 0.0;
};
std::vector<column_centre> centres_of(const double* y, const arma::uword& rows, const arma::uword& cols);
void require_representable_spread(const column_centre& centre, std::initializer_list<named_centre> centres,
                                  const double& variance, const bool& known_variance, const std::string& kernel,
                                  const unsigned int& column = 0);

// The Gamma baseline (alpha0, beta0) of the Gaussian variances, the Poisson rates and
// the Beta baseline of the Binomial and Bernoulli probabilities, and its hyperprior.
void require_shape_rate_baseline(const fit_settings& st);
void require_shape_rate_hyperprior(const fit_settings& st);

// "Gaussian" (settings_gaussian.cpp): the data as one column; mu0 and lambda0, then
// sigma2 (known variance) or alpha0 and beta0, and their hyperprior.
void read_gaussian_settings(fit_settings& st, fit_data& dat, Rcpp::List& hyperpars, const Rcpp::RObject& data,
                            const spec_list& model);
void check_gaussian_settings(const fit_settings& st);

// "MGaussian" (settings_mgaussian.cpp): the data as an n x D matrix; the dense
// (Normal-Wishart), spherical (known variance) or diagonal baseline and its
// hyperprior. The check may replace B0 by its symmetric part, and the record with it.
void read_mgaussian_settings(fit_settings& st, fit_data& dat, Rcpp::List& hyperpars, const Rcpp::RObject& data,
                             const spec_list& model);
void check_mgaussian_settings(fit_settings& st, const fit_data& dat, Rcpp::List& hyperpars);

// "Poisson", "Binomial" and "MBernoulli" (settings_counts.cpp): counts, pairs of
// counts or binary rows, and the shape-rate baseline they share.
void read_count_settings(fit_settings& st, fit_data& dat, Rcpp::List& hyperpars, const Rcpp::RObject& data,
                         const spec_list& model);
void check_count_settings(const fit_settings& st);

// Warns once, naming the columns, where the data lie orders of magnitude off the scale
// a fixed Gaussian baseline expects (settings_prior_scale.cpp). Draws nothing.
void warn_off_prior_scale(const fit_settings& st, const fit_data& dat, const Rcpp::RObject& data);

}  // namespace settings_detail
