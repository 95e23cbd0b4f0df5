#pragma once
#include <RcppArmadillo.h>
#include <string>

// Builders of the two specification lists. They validate nothing: the driver reads
// the lists with fallbacks and checks values where they are used.
Rcpp::List specify_model(const std::string& kernel,
                         const Rcpp::Nullable<Rcpp::NumericVector>& alpha,
                         const double& delta,
                         const bool& hyperpar_alpha,
                         const bool& hyperpar_delta,
                         const double& a0, const double& b0,
                         const double& lwr_bound, const double& upr_bound,
                         Rcpp::Nullable<Rcpp::NumericVector> mu0,
                         const double& lambda0,
                         const Rcpp::Nullable<Rcpp::NumericMatrix>& sigma2,
                         const double& alpha0, const double& beta0,
                         const bool& dense,
                         const Rcpp::Nullable<Rcpp::NumericMatrix>& B0,
                         const bool& hyperpar_baseline,
                         Rcpp::Nullable<Rcpp::NumericVector> m0,
                         const double& V0, const double& L1, const double& L2,
                         const double& A1, const double& A2,
                         const double& B1, const double& B2,
                         const double& nu0,
                         Rcpp::Nullable<Rcpp::NumericMatrix> Psi0);

Rcpp::List specify_sampler(const bool& reversible, const bool& informed,
                           const bool& gibbs, const bool& SAM, const bool& NUSAMS,
                           const double& xi, const double& s,
                           const unsigned int& m, const unsigned int& g,
                           const unsigned int& n_restricted_steps,
                           const unsigned int& thin_SAM,
                           const Rcpp::Nullable<Rcpp::NumericMatrix>& NU_weights,
                           const bool& return_weights,
                           const unsigned int& slice_max_iter,
                           const double& scale);

// Refuses a kernel name that is not one of the package's kernels, listing the valid
// ones.
void require_known_kernel(const std::string& kernel);

// The lists the fit and the data simulation use when the caller passes NULL.
Rcpp::List default_model_spec();
Rcpp::List default_sampler_spec();
