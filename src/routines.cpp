// The eight .Call routines. Each opens Rcpp's random-number scope before touching its
// arguments, converts them left to right (a parameter taken by value converts last,
// when the native call is made), and lets BEGIN_RCPP/END_RCPP turn any exception into
// an R error. Unsigned arguments go through a checked conversion so that a negative,
// missing, huge or fractional value is refused by name instead of wrapping around or
// being truncated.
#include <RcppArmadillo.h>
#include "config/readers.h"
#include "config/specification.h"
#include "driver/torvane.h"
#include "posterior/posterior.h"

namespace {

// An unsigned matrix read from an R numeric matrix, each value checked like a count.
arma::Mat<unsigned int> as_unsigned_matrix(SEXP x, const char* what) {
  Rcpp::NumericMatrix m(x);
  arma::Mat<unsigned int> out(m.nrow(), m.ncol());
  const R_xlen_t len = m.size();
  for (R_xlen_t i = 0; i < len; ++i) out[i] = checked_unsigned(m[i], what);
  return out;
}

}  // namespace

RcppExport SEXP _torvane_priorK(SEXP alphaSEXP, SEXP deltaSEXP, SEXP nSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const double alpha = Rcpp::as<double>(alphaSEXP);
  const double delta = Rcpp::as<double>(deltaSEXP);
  const unsigned int n = as_checked_unsigned(nSEXP, "n");
  rcpp_result_gen = Rcpp::wrap(priorK(alpha, delta, n));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_specify_model(
    SEXP kernelSEXP, SEXP alphaSEXP, SEXP deltaSEXP, SEXP hyperpar_alphaSEXP,
    SEXP hyperpar_deltaSEXP, SEXP a0SEXP, SEXP b0SEXP, SEXP lwr_boundSEXP,
    SEXP upr_boundSEXP, SEXP mu0SEXP, SEXP lambda0SEXP, SEXP sigma2SEXP,
    SEXP alpha0SEXP, SEXP beta0SEXP, SEXP denseSEXP, SEXP B0SEXP,
    SEXP hyperpar_baselineSEXP, SEXP m0SEXP, SEXP V0SEXP, SEXP L1SEXP, SEXP L2SEXP,
    SEXP A1SEXP, SEXP A2SEXP, SEXP B1SEXP, SEXP B2SEXP, SEXP nu0SEXP, SEXP Psi0SEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const std::string kernel = Rcpp::as<std::string>(kernelSEXP);
  const Rcpp::Nullable<Rcpp::NumericVector> alpha(alphaSEXP);
  const double delta = Rcpp::as<double>(deltaSEXP);
  const bool hyperpar_alpha = Rcpp::as<bool>(hyperpar_alphaSEXP);
  const bool hyperpar_delta = Rcpp::as<bool>(hyperpar_deltaSEXP);
  const double a0 = Rcpp::as<double>(a0SEXP);
  const double b0 = Rcpp::as<double>(b0SEXP);
  const double lwr_bound = Rcpp::as<double>(lwr_boundSEXP);
  const double upr_bound = Rcpp::as<double>(upr_boundSEXP);
  const double lambda0 = Rcpp::as<double>(lambda0SEXP);
  const Rcpp::Nullable<Rcpp::NumericMatrix> sigma2(sigma2SEXP);
  const double alpha0 = Rcpp::as<double>(alpha0SEXP);
  const double beta0 = Rcpp::as<double>(beta0SEXP);
  const bool dense = Rcpp::as<bool>(denseSEXP);
  const Rcpp::Nullable<Rcpp::NumericMatrix> B0(B0SEXP);
  const bool hyperpar_baseline = Rcpp::as<bool>(hyperpar_baselineSEXP);
  const double V0 = Rcpp::as<double>(V0SEXP);
  const double L1 = Rcpp::as<double>(L1SEXP);
  const double L2 = Rcpp::as<double>(L2SEXP);
  const double A1 = Rcpp::as<double>(A1SEXP);
  const double A2 = Rcpp::as<double>(A2SEXP);
  const double B1 = Rcpp::as<double>(B1SEXP);
  const double B2 = Rcpp::as<double>(B2SEXP);
  const double nu0 = Rcpp::as<double>(nu0SEXP);
  rcpp_result_gen = specify_model(
      kernel, alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound,
      upr_bound, Rcpp::Nullable<Rcpp::NumericVector>(mu0SEXP), lambda0, sigma2, alpha0,
      beta0, dense, B0, hyperpar_baseline, Rcpp::Nullable<Rcpp::NumericVector>(m0SEXP),
      V0, L1, L2, A1, A2, B1, B2, nu0, Rcpp::Nullable<Rcpp::NumericMatrix>(Psi0SEXP));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_specify_sampler(
    SEXP reversibleSEXP, SEXP informedSEXP, SEXP gibbsSEXP, SEXP SAMSEXP,
    SEXP NUSAMSSEXP, SEXP xiSEXP, SEXP sSEXP, SEXP mSEXP, SEXP gSEXP,
    SEXP n_restricted_stepsSEXP, SEXP thin_SAMSEXP, SEXP NU_weightsSEXP,
    SEXP return_weightsSEXP, SEXP slice_max_iterSEXP, SEXP scaleSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const bool reversible = Rcpp::as<bool>(reversibleSEXP);
  const bool informed = Rcpp::as<bool>(informedSEXP);
  const bool gibbs = Rcpp::as<bool>(gibbsSEXP);
  const bool SAM = Rcpp::as<bool>(SAMSEXP);
  const bool NUSAMS = Rcpp::as<bool>(NUSAMSSEXP);
  const double xi = Rcpp::as<double>(xiSEXP);
  const double s = Rcpp::as<double>(sSEXP);
  const unsigned int m = as_checked_unsigned(mSEXP, "m");
  const unsigned int g = as_checked_unsigned(gSEXP, "g");
  const unsigned int n_restricted_steps =
      as_checked_unsigned(n_restricted_stepsSEXP, "n_restricted_steps");
  const unsigned int thin_SAM = as_checked_unsigned(thin_SAMSEXP, "thin_SAM");
  const Rcpp::Nullable<Rcpp::NumericMatrix> NU_weights(NU_weightsSEXP);
  const bool return_weights = Rcpp::as<bool>(return_weightsSEXP);
  const unsigned int slice_max_iter = as_checked_unsigned(slice_max_iterSEXP, "slice_max_iter");
  const double scale = Rcpp::as<double>(scaleSEXP);
  rcpp_result_gen = specify_sampler(reversible, informed, gibbs, SAM, NUSAMS, xi, s, m, g,
                                    n_restricted_steps, thin_SAM, NU_weights,
                                    return_weights, slice_max_iter, scale);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_torvane(SEXP dataSEXP, SEXP KSEXP, SEXP model_specSEXP,
                                 SEXP sampler_specSEXP, SEXP initial_partitionSEXP,
                                 SEXP n_iterSEXP, SEXP burninSEXP, SEXP thinSEXP,
                                 SEXP n_updatesSEXP, SEXP stepSEXP,
                                 SEXP return_atomsSEXP, SEXP return_partitionsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const Rcpp::RObject data(dataSEXP);
  const unsigned int K = as_checked_unsigned(KSEXP, "K");
  const Rcpp::Nullable<Rcpp::List> model_spec(model_specSEXP);
  const Rcpp::Nullable<Rcpp::List> sampler_spec(sampler_specSEXP);
  const Rcpp::Nullable<Rcpp::NumericVector> initial_partition(initial_partitionSEXP);
  const unsigned int n_iter = as_checked_unsigned(n_iterSEXP, "n_iter");
  const unsigned int burnin = as_checked_unsigned(burninSEXP, "burnin");
  const unsigned int thin = as_checked_unsigned(thinSEXP, "thin");
  const double step = Rcpp::as<double>(stepSEXP);
  const bool return_atoms = Rcpp::as<bool>(return_atomsSEXP);
  const bool return_partitions = Rcpp::as<bool>(return_partitionsSEXP);
  // taken by value by the fit, so converted last
  const unsigned int n_updates = as_checked_unsigned(n_updatesSEXP, "n_updates");
  rcpp_result_gen = torvane(data, K, model_spec, sampler_spec, initial_partition, n_iter,
                            burnin, thin, n_updates, step, return_atoms, return_partitions);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_compute_similarity_matrix(SEXP partitionsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const Rcpp::NumericMatrix labels(partitionsSEXP);
  // refused by size before a large matrix is converted
  check_similarity_size(static_cast<std::uint64_t>(labels.nrow()), static_cast<std::uint64_t>(labels.ncol()));
  const arma::Mat<unsigned int> partitions = as_unsigned_matrix(labels, "partitions");
  // filled in place: the n x n result is the largest object of the call
  Rcpp::NumericMatrix S(labels.ncol(), labels.ncol());
  compute_similarity_matrix(partitions, S.begin());
  rcpp_result_gen = S;
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_posterior_density1(SEXP drawSEXP, SEXP hyperparsSEXP,
                                            SEXP gridSEXP, SEXP dimSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const Rcpp::List&>::type draw(drawSEXP);
  Rcpp::traits::input_parameter<const Rcpp::List&>::type hyperpars(hyperparsSEXP);
  Rcpp::traits::input_parameter<const arma::Col<double>&>::type grid(gridSEXP);
  const unsigned int dim = as_checked_unsigned(dimSEXP, "dim");
  rcpp_result_gen = Rcpp::wrap(posterior_density1(draw, hyperpars, grid, dim));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_posterior_density2(SEXP drawSEXP, SEXP hyperparsSEXP,
                                            SEXP x_gridSEXP, SEXP y_gridSEXP,
                                            SEXP d1SEXP, SEXP d2SEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const Rcpp::List&>::type draw(drawSEXP);
  Rcpp::traits::input_parameter<const Rcpp::List&>::type hyperpars(hyperparsSEXP);
  Rcpp::traits::input_parameter<const arma::Col<double>&>::type x_grid(x_gridSEXP);
  Rcpp::traits::input_parameter<const arma::Col<double>&>::type y_grid(y_gridSEXP);
  const unsigned int d1 = as_checked_unsigned(d1SEXP, "d1");
  const unsigned int d2 = as_checked_unsigned(d2SEXP, "d2");
  rcpp_result_gen = Rcpp::wrap(posterior_density2(draw, hyperpars, x_grid, y_grid, d1, d2));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_generate_data(SEXP nSEXP, SEXP KSEXP, SEXP modelSEXP, SEXP DSEXP,
                                       SEXP mean_trialsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const unsigned int n = as_checked_unsigned(nSEXP, "n");
  const unsigned int K = as_checked_unsigned(KSEXP, "K");
  const Rcpp::Nullable<Rcpp::List> model(modelSEXP);
  const unsigned int D = as_checked_unsigned(DSEXP, "D");
  const double mean_trials = Rcpp::as<double>(mean_trialsSEXP);
  rcpp_result_gen = generate_data(n, K, model, D, mean_trials);
  return rcpp_result_gen;
  END_RCPP
}
