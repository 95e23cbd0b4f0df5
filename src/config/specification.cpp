/*
 * Builds the named R lists that describe a model and a sampler, and checks kernel names.
 * specify_model always stores the kernel name, the three hyperparameter switches, "alpha" and
 * "delta". Each other key is stored only when the kernel, "dense", "sigma2" and the switches
 * select it. specify_sampler does the same with the sampler switches. The two default functions
 * call these builders with fixed values. Every optional matrix or vector is stored unchecked, so a
 * list holds only keys, and the readers fill any absent key from their own fallbacks.
 */
#include "config/specification.h"

Rcpp::List specify_model(const std::string& kernel,
                         const Rcpp::Nullable<Rcpp::NumericVector>& alpha,
                         const double& delta, const bool& hyperpar_alpha,
                         const bool& hyperpar_delta, const double& a0, const double& b0,
                         const double& lwr_bound, const double& upr_bound,
                         Rcpp::Nullable<Rcpp::NumericVector> mu0, const double& lambda0,
                         const Rcpp::Nullable<Rcpp::NumericMatrix>& sigma2,
                         const double& alpha0, const double& beta0, const bool& dense,
                         const Rcpp::Nullable<Rcpp::NumericMatrix>& B0,
                         const bool& hyperpar_baseline,
                         Rcpp::Nullable<Rcpp::NumericVector> m0, const double& V0,
                         const double& L1, const double& L2, const double& A1,
                         const double& A2, const double& B1, const double& B2,
                         const double& nu0, Rcpp::Nullable<Rcpp::NumericMatrix> Psi0) {
  Rcpp::List out;
  out["kernel"] = kernel;
  out["hyperpar_alpha"] = hyperpar_alpha;
  out["hyperpar_delta"] = hyperpar_delta;
  out["hyperpar_baseline"] = hyperpar_baseline;
  // Optional objects are stored as given, unvalidated; the readers decide later.
  out["alpha"] = SEXP(alpha);
  out["delta"] = delta;
  if (hyperpar_alpha) {
    out["a0"] = a0;
    out["b0"] = b0;
  }
  if (hyperpar_delta) {
    out["lwr_bound"] = lwr_bound;
    out["upr_bound"] = upr_bound;
  }

  // The plain "Gaussian" kernel and a non-dense "MGaussian" both take the univariate key set
  // below. A dense "MGaussian" takes "B0", and with a sampled baseline also "nu0" and "Psi0", and
  // never "beta0", "B1" or "B2".
  bool gaussian_keys = kernel == "Gaussian";
  if (kernel == "MGaussian") {
    out["dense"] = dense;
    if (dense) {
      out["mu0"] = SEXP(mu0);
      out["lambda0"] = lambda0;
      out["alpha0"] = alpha0;
      out["B0"] = SEXP(B0);
      if (hyperpar_baseline) {
        out["m0"] = SEXP(m0);
        out["V0"] = V0;
        out["L1"] = L1;
        out["L2"] = L2;
        out["A1"] = A1;
        out["A2"] = A2;
        out["nu0"] = nu0;
        out["Psi0"] = SEXP(Psi0);
      }
    } else {
      gaussian_keys = true;
    }
  }
  if (gaussian_keys) {
    // When "sigma2" is given, only the mean's baseline keys are stored ("mu0", "lambda0", and with
    // a sampled baseline "m0", "V0", "L1", "L2"), with no "alpha0", "beta0" or A/B keys.
    if (sigma2.isNull()) {
      out["mu0"] = SEXP(mu0);
      out["lambda0"] = lambda0;
      out["alpha0"] = alpha0;
      out["beta0"] = beta0;
      if (hyperpar_baseline) {
        out["m0"] = SEXP(m0);
        out["V0"] = V0;
        out["L1"] = L1;
        out["L2"] = L2;
        out["A1"] = A1;
        out["A2"] = A2;
        out["B1"] = B1;
        out["B2"] = B2;
      }
    } else {
      out["sigma2"] = SEXP(sigma2);
      out["mu0"] = SEXP(mu0);
      out["lambda0"] = lambda0;
      if (hyperpar_baseline) {
        out["m0"] = SEXP(m0);
        out["V0"] = V0;
        out["L1"] = L1;
        out["L2"] = L2;
      }
    }
  } else if (kernel == "Poisson" || kernel == "Binomial" || kernel == "MBernoulli") {
    out["alpha0"] = alpha0;
    out["beta0"] = beta0;
    if (hyperpar_baseline) {
      out["A1"] = A1;
      out["A2"] = A2;
      out["B1"] = B1;
      out["B2"] = B2;
    }
  }
  return out;
}

Rcpp::List specify_sampler(const bool& reversible, const bool& informed, const bool& gibbs,
                           const bool& SAM, const bool& NUSAMS, const double& xi,
                           const double& s, const unsigned int& m, const unsigned int& g,
                           const unsigned int& n_restricted_steps,
                           const unsigned int& thin_SAM,
                           const Rcpp::Nullable<Rcpp::NumericMatrix>& NU_weights,
                           const bool& return_weights, const unsigned int& slice_max_iter,
                           const double& scale) {
  Rcpp::List out;
  out["reversible"] = reversible;
  out["gibbs"] = gibbs;
  out["informed"] = informed;
  out["SAM"] = SAM;
  out["NUSAMS"] = NUSAMS;
  // "xi" and "s" are stored only for the non-reversible sampler, "m" and "g" only when informed,
  // and the "NU_weights" pair only inside "SAM". A list built with "NUSAMS" but without "SAM"
  // therefore lacks both NUSAMS keys.
  if (!reversible) {
    out["xi"] = xi;
    out["s"] = s;
  }
  // unsigned settings are stored as doubles holding the same value
  if (informed) {
    out["m"] = static_cast<double>(m);
    out["g"] = static_cast<double>(g);
  }
  if (SAM) {
    out["n_restricted_steps"] = static_cast<double>(n_restricted_steps);
    out["thin_SAM"] = static_cast<double>(thin_SAM);
    if (NUSAMS) {
      out["NU_weights"] = SEXP(NU_weights);
      out["return_weights"] = return_weights;
    }
  }
  out["scale"] = scale;
  out["slice_max_iter"] = static_cast<double>(slice_max_iter);
  return out;
}

Rcpp::List default_model_spec() {
  const Rcpp::Nullable<Rcpp::NumericVector> null_vec(R_NilValue);
  const Rcpp::Nullable<Rcpp::NumericMatrix> null_mat(R_NilValue);
  // Kernel "Gaussian" with "sigma2" NULL and no sampled hyperparameters, so the list holds kernel,
  // the three false switches, alpha = NULL, delta = 0, mu0 = NULL, lambda0 = 0.01, alpha0 = 0.01
  // and beta0 = 0.01.
  return specify_model("Gaussian", null_vec, 0.0, false, false, 0.01, 15.0, 0.0, 1.0,
                       null_vec, 0.01, null_mat, 0.01, 0.01, false, null_mat, false,
                       null_vec, 10.0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, null_mat);
}

Rcpp::List default_sampler_spec() {
  const Rcpp::Nullable<Rcpp::NumericMatrix> null_mat(R_NilValue);
  // Non-reversible, not informed and without split-and-merge, so besides the five switches only xi
  // = 0.5, s = 0, scale = 0.5 and slice_max_iter = 10 are stored. The m, g and SAM values passed
  // here are dropped.
  return specify_sampler(false, false, false, false, false, 0.5, 0.0, 20u, 0u, 0u, 1u,
                         null_mat, false, 10u, 0.5);
}

// The kernel names a model list may carry. Any other string used to select the model
// without likelihood, so a misspelt "gaussian" fitted the prior without a word.
void require_known_kernel(const std::string& kernel) {
  static const char* const kernel_names[] = {"Gaussian", "MGaussian", "Poisson", "Binomial", "MBernoulli",
                                             "partition"};
  // The list of valid names grows while scanning. A match returns at once, so the list is complete
  // only when no name matches. For "gaussian" all six names are listed, separated by ", ".
  std::string valid;
  for (const char* name : kernel_names) {
    if (kernel == name) return;
    valid += std::string(valid.empty() ? "" : ", ") + "\"" + name + "\"";
  }
  Rcpp::stop("'kernel' must be one of " + valid + "; it is \"" + kernel + "\".");
}
