// The fit's settings: the common model and sampler settings with their checks and
// the common record here; each kernel family's data form, settings and record in a
// file of its own (settings_shared.h lists them).
#include "driver/settings.h"
#include "driver/settings_shared.h"
#include "config/readers.h"
#include "config/specification.h"
#include "samplers/pair_weights.h"

#include <cmath>
#include <string>

using settings_detail::append_scalar;
using settings_detail::num;

void read_fit_settings(fit_settings& st, fit_data& dat, Rcpp::List& hyperpars, const Rcpp::RObject& data,
                       const Rcpp::List& model_spec, const Rcpp::List& sampler_spec) {
  const unsigned int K = st.K;
  const unsigned int n = st.n;
  // A setting of the wrong kind is refused naming the key and the list it came in.
  const spec_list model(model_spec, "model_spec", "specify_model()");
  const spec_list sampler(sampler_spec, "sampler_spec", "specify_sampler()");

  // --- common model settings, in reading order
  assign_str(st.kernel, model, "kernel", "partition");
  require_known_kernel(st.kernel);
  assign_bool(st.hyperpar_alpha, model, "hyperpar_alpha", false);
  assign_bool(st.hyperpar_delta, model, "hyperpar_delta", false);
  assign_bool(st.hyperpar_baseline, model, "hyperpar_baseline", false);
  if (K > 0) {
    assign_vec(st.alpha_vec, model, "alpha", arma::Col<double>(K, arma::fill::ones));
  } else {
    assign_double(st.alpha, model, "alpha", 1.0, "a single number when K = 0");
  }
  assign_double(st.delta, model, "delta", 0.0);
  assign_double(st.a0, model, "a0", 0.01);
  assign_double(st.b0, model, "b0", 15.0);
  assign_double(st.lwr_bound, model, "lwr_bound", 0.0);
  assign_double(st.upr_bound, model, "upr_bound", 1.0);
  if (st.hyperpar_delta && st.delta == 0.0) st.delta = 0.0001;

  // --- sampler settings
  assign_bool(st.gibbs, sampler, "gibbs", false);
  assign_bool(st.reversible, sampler, "reversible", false);
  assign_bool(st.informed, sampler, "informed", false);
  assign_bool(st.SAM, sampler, "SAM", false);
  assign_bool(st.NUSAMS, sampler, "NUSAMS", false);
  assign_double(st.scale, sampler, "scale", 0.5);
  assign_unsigned_int(st.slice_max_iter, sampler, "slice_max_iter", 10u);
  assign_double(st.xi, sampler, "xi", 0.5);
  assign_double(st.s, sampler, "s", 0.0);
  assign_unsigned_int(st.m, sampler, "m", 20u);
  assign_unsigned_int(st.g, sampler, "g", 0u);
  assign_unsigned_int(st.n_restricted_steps, sampler, "n_restricted_steps", 0u);
  assign_unsigned_int(st.thin_SAM, sampler, "thin_SAM", 1u);
  // "m" and "g" need no check beyond the reader's: any neighbourhood bound is a bound
  // (the informed moves never hold more than n candidates), and codes above 2 are the
  // Barker balancing function.
  if (!st.gibbs && !st.reversible) {
    // The refreshment probability per move is xi / n.
    if (!(st.xi >= 0.0 && st.xi <= static_cast<double>(n)))
      Rcpp::stop("'xi' (refreshment rate of the direction bits per scan of the data) must lie in [0, n] = [0, " +
                 num(n) + "]; it is " + num(st.xi) + ".");
    // "s" is the rate that ends a kept pair of components; 0 keeps no pair.
    if (K > 0 && !(st.s >= 0.0 && std::isfinite(st.s)))
      Rcpp::stop("'s' (pair persistence rate) must be a finite number >= 0; it is " + num(st.s) + ".");
  }

  // The pair weights only matter to the split-and-merge moves of a Pitman-Yor fit, so
  // they are read (by name, without fallback) only there: a list that
  // specify_sampler() built with "NUSAMS" but without "SAM" holds neither key.
  if (K == 0 && st.SAM && st.NUSAMS) {
    // One weight per pair of observations (and, for "return_weights", an n x n matrix):
    // refused here, before any draw, when no table can index them.
    check_pair_table(n);
    SEXP w = required_element(sampler, "NU_weights");
    if (!Rf_isNull(w)) {
      st.NU_weights_store = as_numeric_matrix(w, "NU_weights", sampler.arg, "a numeric matrix or NULL");
      st.NU_weights = static_cast<SEXP>(st.NU_weights_store);
      // Pair (k, l), l < k, takes entry [k, l]: every row and the first n - 1 columns
      // are read, and each value is a log weight.
      const Rcpp::NumericMatrix nu(st.NU_weights_store);
      const double need_cols = n > 1 ? static_cast<double>(n) - 1.0 : 0.0;
      if (static_cast<double>(nu.nrow()) < n || static_cast<double>(nu.ncol()) < need_cols)
        Rcpp::stop("'NU_weights' must have n rows and at least n - 1 columns (n = " + num(n) + "); it is " +
                   std::to_string(nu.nrow()) + " x " + std::to_string(nu.ncol()) + ".");
      for (unsigned int l = 0; l + 1 < n; ++l) {
        for (unsigned int k = l + 1; k < n; ++k) {
          const double v = nu(k, l);
          if (!std::isfinite(v))
            Rcpp::stop("'NU_weights' holds log weights, which must be finite below the diagonal; entry [" +
                       std::to_string(k + 1) + ", " + std::to_string(l + 1) + "] is " + num(v) + ".");
        }
      }
    }
    st.return_weights = as_flag(required_element(sampler, "return_weights"), "return_weights", sampler.arg);
    if (st.return_weights && static_cast<double>(n) * n > 4294967295.0)
      Rcpp::stop("'return_weights' would return an n x n matrix (n = " + num(n) + "), more than one matrix can "
                 "hold (4294967295 entries); use return_weights = FALSE.");
    check_pair_memory(n, st.return_weights);
  }

  // --- common hyperparameter record
  hyperpars.push_back(Rcpp::NumericVector::create(static_cast<double>(K)), "K");
  if (!st.hyperpar_alpha) {
    if (K > 0) {
      hyperpars.push_back(Rcpp::wrap(st.alpha_vec), "alpha");
    } else {
      append_scalar(hyperpars, "alpha", st.alpha);
    }
  }
  if (!st.hyperpar_delta) append_scalar(hyperpars, "delta", st.delta);
  hyperpars.push_back(Rcpp::CharacterVector::create(st.kernel), "kernel");

  // --- kernel choice, data form and kernel-specific settings
  const std::string& kn = st.kernel;
  if (kn == "MGaussian") {
    settings_detail::read_mgaussian_settings(st, dat, hyperpars, data, model);
  } else if (kn == "Gaussian") {
    settings_detail::read_gaussian_settings(st, dat, hyperpars, data, model);
  } else if (kn == "Poisson" || kn == "Binomial" || kn == "MBernoulli") {
    settings_detail::read_count_settings(st, dat, hyperpars, data, model);
  } else {
    st.choice = kernel_choice::partition;
  }

  // --- values outside the domain of the model. Left alone they turn log_post and
  // every allocation weight into NaN or infinity and the fit "succeeds" silently.
  if (K > 0) {
    if (st.alpha_vec.n_elem != K)
      Rcpp::stop("'alpha' must hold one Dirichlet parameter per component (K = " + num(K) + "); it has " +
                 num(static_cast<unsigned int>(st.alpha_vec.n_elem)) + ".");
    for (arma::uword k = 0; k < K; ++k) require_positive(st.alpha_vec[k], "alpha", "Dirichlet parameter");
    if (st.hyperpar_alpha) {
      require_positive(st.a0, "a0", "shape of the Gamma hyperprior of alpha");
      require_positive(st.b0, "b0", "rate of the Gamma hyperprior of alpha");
    }
  } else {
    if (!(st.delta >= 0.0 && st.delta < 1.0))
      Rcpp::stop("'delta' (Pitman-Yor discount) must satisfy 0 <= delta < 1; it is " + num(st.delta) + ".");
    if (!(st.alpha > -st.delta) || !std::isfinite(st.alpha))
      Rcpp::stop("'alpha' (Pitman-Yor concentration) must be finite and greater than -delta; it is " +
                 num(st.alpha) + " with delta = " + num(st.delta) + ".");
    if (st.hyperpar_alpha && !(st.a0 < st.alpha && st.alpha < st.b0 && std::isfinite(st.b0)))
      Rcpp::stop("'alpha' must lie strictly inside (a0, b0) = (" + num(st.a0) + ", " + num(st.b0) +
                 ") when it is sampled; it is " + num(st.alpha) + ".");
    if (st.hyperpar_delta) {
      if (!(st.lwr_bound >= 0.0 && st.lwr_bound < st.upr_bound && st.upr_bound <= 1.0))
        Rcpp::stop("'lwr_bound' and 'upr_bound' must satisfy 0 <= lwr_bound < upr_bound <= 1; they are (" +
                   num(st.lwr_bound) + ", " + num(st.upr_bound) + ").");
      if (!(st.lwr_bound < st.delta && st.delta < st.upr_bound))
        Rcpp::stop("'delta' must lie strictly inside (lwr_bound, upr_bound) = (" + num(st.lwr_bound) + ", " +
                   num(st.upr_bound) + ") when it is sampled; it is " + num(st.delta) + ".");
    }
    // The concentration must stay above -delta wherever the sampled values can go: the
    // smallest discount the chain can reach is lwr_bound (sampled) or delta (fixed).
    // Below it the log posterior is not a number and the slice moves accept anything.
    const double delta_min = st.hyperpar_delta ? st.lwr_bound : st.delta;
    const char* delta_min_name = st.hyperpar_delta ? "lwr_bound" : "delta";
    if (st.hyperpar_alpha && !(st.a0 >= -delta_min))
      Rcpp::stop("'a0' (lower end of the prior of alpha) must not be below -" + std::string(delta_min_name) +
                 " = " + num(0.0 - delta_min) + " when alpha is sampled; it is " + num(st.a0) + ".");
    if (!st.hyperpar_alpha && st.hyperpar_delta && !(st.alpha >= -st.lwr_bound))
      Rcpp::stop("'alpha' (Pitman-Yor concentration) must not be below -lwr_bound = " + num(0.0 - st.lwr_bound) +
                 " when delta is sampled; it is " + num(st.alpha) + ".");
  }
  // then the kernel's own values
  switch (st.choice) {
    case kernel_choice::mgauss:
    case kernel_choice::mgauss1:
    case kernel_choice::mgauss2:
      settings_detail::check_mgaussian_settings(st, dat, hyperpars);
      break;
    case kernel_choice::gauss1:
    case kernel_choice::gauss2:
      settings_detail::check_gaussian_settings(st);
      break;
    case kernel_choice::poisson:
    case kernel_choice::binomial:
    case kernel_choice::mbernoulli:
      settings_detail::check_count_settings(st);
      break;
    case kernel_choice::partition:
      break;
  }
  const bool samples_something = st.hyperpar_alpha || (K == 0 && st.hyperpar_delta) ||
                                 (st.hyperpar_baseline && st.choice != kernel_choice::partition);
  if (samples_something) require_positive(st.scale, "scale", "step width of the slice sampler");

  settings_detail::warn_off_prior_scale(st, dat, data);
}
