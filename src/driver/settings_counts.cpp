// The settings of the kernels of counts and binary data ("Poisson", "Binomial",
// "MBernoulli"): each data form with its own refusals, then the shape-rate baseline
// (Gamma for the rates, Beta for the probabilities) and its hyperprior they share.
#include "driver/settings_shared.h"
#include "config/readers.h"

#include <cmath>
#include <string>

namespace settings_detail {

namespace {

// A count stored as a double: finite, whole, non-negative and representable.
bool is_count(const double& x) {
  // The upper bound is 2^32, so every accepted value fits the unsigned int cast below; NaN and
  // infinities fail isfinite first, and x == floor(x) refuses fractions such as 2.5.
  return std::isfinite(x) && x >= 0.0 && x < 4294967296.0 && x == std::floor(x);
}

}  // namespace

// Fills the data the chosen count kernel reads, then the shared shape-rate baseline and
// hyperprior; whether those values are valid is left to check_count_settings.
void read_count_settings(fit_settings& st, fit_data& dat, Rcpp::List& hyperpars, const Rcpp::RObject& data,
                         const spec_list& model) {
  const unsigned int n = st.n;
  const bool hb = st.hyperpar_baseline;
  const std::string& kn = st.kernel;
  // The values are read flat: for a matrix, column j starts at offset j * n, so with n = 3 the
  // Binomial row 2 (i = 1) reads its successes at 1 and its trials at 4.
  const Rcpp::NumericVector values(data);  // column-major for matrices
  if (kn == "Poisson") {
    st.choice = kernel_choice::poisson;
    require_univariate(data, kn);
    dat.counts.set_size(values.size());
    for (R_xlen_t i = 0; i < values.size(); ++i) {
      // The first observation that is not a count stops the read, and it is reported 1-based.
      if (!is_count(values[i]))
        Rcpp::stop("'data' must hold counts (whole numbers from 0 to 4294967295) for the Poisson kernel; observation " +
                   std::to_string(i + 1) + " is " + num(values[i]) + ".");
      dat.counts[i] = static_cast<unsigned int>(values[i]);
    }
  } else if (kn == "Binomial") {
    st.choice = kernel_choice::binomial;
    require_matrix(data, kn, 2, "two columns (successes, trials)");
    dat.successes.set_size(n);
    dat.trials.set_size(n);
    for (unsigned int i = 0; i < n; ++i) {
      const double y = values[i], N = values[i + static_cast<R_xlen_t>(n)];
      if (!is_count(y) || !is_count(N))
        Rcpp::stop("'data' must hold counts (whole numbers from 0 to 4294967295) for the Binomial kernel; row " +
                   std::to_string(i + 1) + " is (" + num(y) + ", " + num(N) + ").");
      // Both values are whole by now, so comparing the doubles is exact.
      if (y > N)
        Rcpp::stop("'data' has more successes than trials in row " + std::to_string(i + 1) + ": (" + num(y) +
                   ", " + num(N) + ").");
      dat.successes[i] = static_cast<unsigned int>(y);
      dat.trials[i] = static_cast<unsigned int>(N);
    }
  } else {
    st.choice = kernel_choice::mbernoulli;
    require_matrix(data, kn, 0, "one binary observation per row");
    const unsigned int D = static_cast<unsigned int>(dims_of(data)[1]);
    dat.D = D;
    dat.binary.set_size(n, D);
    for (unsigned int j = 0; j < D; ++j) {
      // Rows run inside columns, so the flat reads follow storage order.
      for (unsigned int i = 0; i < n; ++i) {
        const double v = values[i + static_cast<R_xlen_t>(j) * n];
        // Written negated so that NaN is refused too, since every comparison with NaN is false.
        if (!(v == 0.0 || v == 1.0))
          Rcpp::stop("'data' must hold only 0 and 1 for the MBernoulli kernel; entry [" + std::to_string(i + 1) +
                     ", " + std::to_string(j + 1) + "] is " + num(v) + ".");
        dat.binary(i, j) = static_cast<unsigned int>(v);
      }
    }
  }
  assign_double(st.alpha0, model, "alpha0", 0.01);
  assign_double(st.beta0, model, "beta0", 0.01);
  // The baseline goes into the hyperpars record only when it is fixed.
  if (!hb) {
    append_scalar(hyperpars, "alpha0", st.alpha0);
    append_scalar(hyperpars, "beta0", st.beta0);
  }
  // The hyperprior is read even for a fixed baseline; only a sampled one makes
  // check_count_settings require it.
  assign_double(st.A1, model, "A1", 0.1);
  assign_double(st.A2, model, "A2", 0.1);
  assign_double(st.B1, model, "B1", 0.1);
  assign_double(st.B2, model, "B2", 0.1);
}

void check_count_settings(const fit_settings& st) {
  require_shape_rate_baseline(st);
  if (st.hyperpar_baseline) require_shape_rate_hyperprior(st);
}

}  // namespace settings_detail
