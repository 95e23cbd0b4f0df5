// The settings of the univariate Gaussian kernels ("Gaussian"): the data as one
// column, the baseline with a known variance (sigma2) or a Normal-Inverse-Gamma one
// (alpha0, beta0), and the hyperprior of each.
#include "driver/settings_shared.h"
#include "config/readers.h"

#include <cmath>
#include <string>

namespace settings_detail {

// The kernel is chosen by whether the model list names sigma2 at all, not by its value; every
// value read here is checked afterwards by check_gaussian_settings.
void read_gaussian_settings(fit_settings& st, fit_data& dat, Rcpp::List& hyperpars, const Rcpp::RObject& data,
                            const spec_list& model) {
  const bool hb = st.hyperpar_baseline;
  const std::string& kn = st.kernel;
  require_univariate(data, kn);
  assign_double(st.mu0, model, "mu0", 0.1);
  assign_double(st.lambda0, model, "lambda0", 0.1);
  // After the conversion, each observation is scanned, and the first one that is not finite stops
  // the read with its 1-based position.
  dat.y = Rcpp::as<arma::Col<double>>(data);
  for (arma::uword i = 0; i < dat.y.n_elem; ++i) {
    if (!std::isfinite(dat.y[i]))
      Rcpp::stop("'data' must hold finite numbers for the Gaussian kernel; observation " + std::to_string(i + 1) +
                 " is " + num(dat.y[i]) + ".");
  }
  if (model.list.containsElementNamed("sigma2")) {
    st.choice = kernel_choice::gauss1;
    assign_double(st.sigma2, model, "sigma2", 1.0);
    // sigma2 is recorded even when the baseline is sampled, since this branch never samples it.
    append_scalar(hyperpars, "sigma2", st.sigma2);
    if (!hb) {
      append_scalar(hyperpars, "mu0", st.mu0);
      append_scalar(hyperpars, "lambda0", st.lambda0);
    }
    assign_double(st.m0, model, "m0", 0.0);
    assign_double(st.V0, model, "V0", 100.0);
    assign_double(st.L1, model, "L1", 0.1);
    assign_double(st.L2, model, "L2", 0.1);
    // The spread check runs only on values the later checks would accept; a non-finite or
    // non-positive value is left to those checks, which name it.
    if (std::isfinite(st.mu0) && std::isfinite(st.m0) && st.sigma2 > 0.0 && std::isfinite(st.sigma2))
      require_representable_spread(centres_of(dat.y.memptr(), dat.y.n_elem, 1)[0],
                                   {{"mu0", st.mu0}, {"m0", hb ? st.m0 : st.mu0}},
                                   st.sigma2, true,
                                   kn);
  } else {
    st.choice = kernel_choice::gauss2;
    assign_double(st.alpha0, model, "alpha0", 0.01);
    assign_double(st.beta0, model, "beta0", 0.01);
    if (!hb) {
      append_scalar(hyperpars, "mu0", st.mu0);
      append_scalar(hyperpars, "lambda0", st.lambda0);
      append_scalar(hyperpars, "alpha0", st.alpha0);
      append_scalar(hyperpars, "beta0", st.beta0);
    }
    assign_double(st.m0, model, "m0", 0.0);
    assign_double(st.V0, model, "V0", 100.0);
    assign_double(st.L1, model, "L1", 0.1);
    assign_double(st.L2, model, "L2", 0.1);
    assign_double(st.A1, model, "A1", 0.1);
    assign_double(st.A2, model, "A2", 0.1);
    assign_double(st.B1, model, "B1", 0.1);
    assign_double(st.B2, model, "B2", 0.1);
    // There is no sigma2 here: a spread of 1.0 is passed with false in place of the known
    // variance.
    if (std::isfinite(st.mu0) && std::isfinite(st.m0))
      require_representable_spread(centres_of(dat.y.memptr(), dat.y.n_elem, 1)[0],
                                   {{"mu0", st.mu0}, {"m0", hb ? st.m0 : st.mu0}},
                                   1.0, false, kn);
  }
}

void check_gaussian_settings(const fit_settings& st) {
  const bool known_variance = st.choice == kernel_choice::gauss1;
  // The mean baseline is checked for both kernels; the variance part differs by kernel.
  require_finite(st.mu0, "mu0", "baseline mean");
  require_positive(st.lambda0, "lambda0", "baseline precision factor");
  if (known_variance) {
    require_positive(st.sigma2, "sigma2", "known variance");
  } else {
    require_shape_rate_baseline(st);
  }
  // The hyperprior is checked only when the baseline is sampled, and the known-variance kernel has
  // no shape-rate hyperprior to check.
  if (st.hyperpar_baseline) {
    require_finite(st.m0, "m0", "prior mean of mu0");
    require_positive(st.V0, "V0", "prior variance of mu0");
    require_positive(st.L1, "L1", "shape of the prior of lambda0");
    require_positive(st.L2, "L2", "rate of the prior of lambda0");
    if (!known_variance) require_shape_rate_hyperprior(st);
  }
}

}  // namespace settings_detail
