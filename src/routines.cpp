// The .Call routines. Each opens Rcpp's random-number scope before touching its
// arguments, converts them left to right (a parameter taken by value converts last,
// when the native call is made), and lets BEGIN_RCPP/END_RCPP turn any exception into
// an R error. Every conversion names its argument when it fails (Rcpp's own text
// follows in parentheses); unsigned arguments go through a checked conversion so that
// a negative, missing, huge or fractional value is refused by name instead of wrapping
// around or being truncated, and a flag that is NA is refused instead of read as TRUE.
#include <RcppArmadillo.h>

#include <cstdio>

#include "config/readers.h"
#include "config/specification.h"
#include "driver/torvane.h"
#include "posterior/partition_estimate.h"
#include "posterior/posterior.h"
#include "utils/digest.h"
#include "utils/memory.h"

namespace {

// An unsigned matrix read from an R numeric matrix, each value checked like a count.
arma::Mat<unsigned int> as_unsigned_matrix(const Rcpp::NumericMatrix& m, const char* what) {
  // Rcpp and Armadillo both store a matrix column by column, so one linear index reaches the same
  // cell on each side. In a 2 x 3 matrix, index 4 is row 0, column 2 in both. The first value that
  // checked_unsigned refuses throws under the name `what`, and no partly filled matrix is
  // returned.
  arma::Mat<unsigned int> out(m.nrow(), m.ncol());
  const R_xlen_t len = m.size();
  for (R_xlen_t i = 0; i < len; ++i) out[i] = checked_unsigned(m[i], what);
  return out;
}

}  // namespace

// alpha, delta and n are converted in that order, so a bad n is reported only after alpha and
// delta have passed. A value of n = 2.5 or n = -1 is refused under the name "n"; it does not
// become 2 or a huge count.
RcppExport SEXP _torvane_priorK(SEXP alphaSEXP, SEXP deltaSEXP, SEXP nSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const double alpha = as_number(alphaSEXP, "alpha");
  const double delta = as_number(deltaSEXP, "delta");
  const unsigned int n = as_checked_unsigned(nSEXP, "n");
  // The wrapped result is held in an RObject, which keeps it protected from R's garbage collector
  // until it is returned.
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
  const std::string kernel = as_text(kernelSEXP, "kernel");
  // alpha, sigma2 and B0 are kept as Nullable wrappers, so NULL gets through here and no type is
  // checked at this point. mu0, m0 and Psi0 are wrapped the same way, but only as arguments inside
  // the call to specify_model.
  const Rcpp::Nullable<Rcpp::NumericVector> alpha(alphaSEXP);
  const double delta = as_number(deltaSEXP, "delta");
  const bool hyperpar_alpha = as_flag(hyperpar_alphaSEXP, "hyperpar_alpha");
  const bool hyperpar_delta = as_flag(hyperpar_deltaSEXP, "hyperpar_delta");
  const double a0 = as_number(a0SEXP, "a0");
  const double b0 = as_number(b0SEXP, "b0");
  const double lwr_bound = as_number(lwr_boundSEXP, "lwr_bound");
  const double upr_bound = as_number(upr_boundSEXP, "upr_bound");
  const double lambda0 = as_number(lambda0SEXP, "lambda0");
  const Rcpp::Nullable<Rcpp::NumericMatrix> sigma2(sigma2SEXP);
  const double alpha0 = as_number(alpha0SEXP, "alpha0");
  const double beta0 = as_number(beta0SEXP, "beta0");
  const bool dense = as_flag(denseSEXP, "dense");
  const Rcpp::Nullable<Rcpp::NumericMatrix> B0(B0SEXP);
  const bool hyperpar_baseline = as_flag(hyperpar_baselineSEXP, "hyperpar_baseline");
  const double V0 = as_number(V0SEXP, "V0");
  const double L1 = as_number(L1SEXP, "L1");
  const double L2 = as_number(L2SEXP, "L2");
  const double A1 = as_number(A1SEXP, "A1");
  const double A2 = as_number(A2SEXP, "A2");
  const double B1 = as_number(B1SEXP, "B1");
  const double B2 = as_number(B2SEXP, "B2");
  const double nu0 = as_number(nu0SEXP, "nu0");
  // The argument order of specify_model differs from the conversion order above only for mu0, m0
  // and Psi0. Each is placed at its own position: mu0 between upr_bound and lambda0, m0 between
  // hyperpar_baseline and V0, and Psi0 last.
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
  // The conversions follow the parameter order exactly, so when several arguments are bad, the
  // first one in that order is the one reported.
  const bool reversible = as_flag(reversibleSEXP, "reversible");
  const bool informed = as_flag(informedSEXP, "informed");
  const bool gibbs = as_flag(gibbsSEXP, "gibbs");
  const bool SAM = as_flag(SAMSEXP, "SAM");
  const bool NUSAMS = as_flag(NUSAMSSEXP, "NUSAMS");
  const double xi = as_number(xiSEXP, "xi");
  const double s = as_number(sSEXP, "s");
  const unsigned int m = as_checked_unsigned(mSEXP, "m");
  const unsigned int g = as_checked_unsigned(gSEXP, "g");
  const unsigned int n_restricted_steps =
      as_checked_unsigned(n_restricted_stepsSEXP, "n_restricted_steps");
  const unsigned int thin_SAM = as_checked_unsigned(thin_SAMSEXP, "thin_SAM");
  // NU_weights is the only argument here that may be NULL. It is passed on as given, with no check
  // at this point.
  const Rcpp::Nullable<Rcpp::NumericMatrix> NU_weights(NU_weightsSEXP);
  const bool return_weights = as_flag(return_weightsSEXP, "return_weights");
  const unsigned int slice_max_iter = as_checked_unsigned(slice_max_iterSEXP, "slice_max_iter");
  const double scale = as_number(scaleSEXP, "scale");
  rcpp_result_gen = specify_sampler(reversible, informed, gibbs, SAM, NUSAMS, xi, s, m, g,
                                    n_restricted_steps, thin_SAM, NU_weights,
                                    return_weights, slice_max_iter, scale);
  return rcpp_result_gen;
  END_RCPP
}

namespace {

// The fit as both of its routines take it: `progressSEXP` is NULL or an R function
// the chain calls with the number of iterations done (several chains run together
// report through it).
SEXP fit_routine(SEXP dataSEXP, SEXP KSEXP, SEXP model_specSEXP, SEXP sampler_specSEXP,
                 SEXP initial_partitionSEXP, SEXP n_iterSEXP, SEXP burninSEXP, SEXP thinSEXP,
                 SEXP n_updatesSEXP, SEXP stepSEXP, SEXP return_atomsSEXP,
                 SEXP return_partitionsSEXP, SEXP progressSEXP) {
  // fit_routine opens no BEGIN_RCPP of its own. Both exported callers wrap it, so any exception it
  // throws becomes an R error through their END_RCPP.
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  // data is passed on as an untyped R object; nothing here converts it.
  const Rcpp::RObject data(dataSEXP);
  const unsigned int K = as_checked_unsigned(KSEXP, "K");
  // The final true admits NULL, which matches the "or NULL" in the description.
  // posterior_density1, posterior_density2 and predict pass false for lists that must be present.
  const Rcpp::Nullable<Rcpp::List> model_spec(
      as_list_argument(model_specSEXP, "model_spec", "a list built by specify_model(), or NULL", true));
  const Rcpp::Nullable<Rcpp::List> sampler_spec(
      as_list_argument(sampler_specSEXP, "sampler_spec", "a list built by specify_sampler(), or NULL", true));
  // initial_partition may be NULL, and no label in it is checked at this point.
  const Rcpp::Nullable<Rcpp::NumericVector> initial_partition(initial_partitionSEXP);
  const unsigned int n_iter = as_checked_unsigned(n_iterSEXP, "n_iter");
  const unsigned int burnin = as_checked_unsigned(burninSEXP, "burnin");
  const unsigned int thin = as_checked_unsigned(thinSEXP, "thin");
  const double step = as_number(stepSEXP, "step");
  const bool return_atoms = as_flag(return_atomsSEXP, "return_atoms");
  const bool return_partitions = as_flag(return_partitionsSEXP, "return_partitions");
  const Rcpp::RObject progress(progressSEXP);
  // progress is checked before n_updates is converted. So a progress that is neither a function
  // nor NULL is reported even when n_updates is also bad.
  if (!progress.isNULL() && !Rf_isFunction(progress)) Rcpp::stop("'progress' must be a function or NULL.");
  // taken by value by the fit, so converted last
  const unsigned int n_updates = as_checked_unsigned(n_updatesSEXP, "n_updates");
  rcpp_result_gen = torvane(data, K, model_spec, sampler_spec, initial_partition, n_iter,
                            burnin, thin, n_updates, step, return_atoms, return_partitions, progress);
  return rcpp_result_gen;
}

}  // namespace

// Passes R_NilValue as progress, which passes the function check in fit_routine.
RcppExport SEXP _torvane_torvane(SEXP dataSEXP, SEXP KSEXP, SEXP model_specSEXP,
                                 SEXP sampler_specSEXP, SEXP initial_partitionSEXP,
                                 SEXP n_iterSEXP, SEXP burninSEXP, SEXP thinSEXP,
                                 SEXP n_updatesSEXP, SEXP stepSEXP,
                                 SEXP return_atomsSEXP, SEXP return_partitionsSEXP) {
  BEGIN_RCPP
  return fit_routine(dataSEXP, KSEXP, model_specSEXP, sampler_specSEXP, initial_partitionSEXP, n_iterSEXP,
                     burninSEXP, thinSEXP, n_updatesSEXP, stepSEXP, return_atomsSEXP, return_partitionsSEXP,
                     R_NilValue);
  END_RCPP
}

// One chain of several: the fit with a progress function.
RcppExport SEXP _torvane_torvane_chain(SEXP dataSEXP, SEXP KSEXP, SEXP model_specSEXP,
                                       SEXP sampler_specSEXP, SEXP initial_partitionSEXP,
                                       SEXP n_iterSEXP, SEXP burninSEXP, SEXP thinSEXP,
                                       SEXP n_updatesSEXP, SEXP stepSEXP,
                                       SEXP return_atomsSEXP, SEXP return_partitionsSEXP,
                                       SEXP progressSEXP) {
  BEGIN_RCPP
  return fit_routine(dataSEXP, KSEXP, model_specSEXP, sampler_specSEXP, initial_partitionSEXP, n_iterSEXP,
                     burninSEXP, thinSEXP, n_updatesSEXP, stepSEXP, return_atomsSEXP, return_partitionsSEXP,
                     progressSEXP);
  END_RCPP
}

RcppExport SEXP _torvane_compute_similarity_matrix(SEXP partitionsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  // The matrix holds one draw per row and one item per column, and the result is ncol x ncol. For
  // example, 1000 draws of 5000 items give a 5000 x 5000 matrix of doubles, about 200 MB.
  const Rcpp::NumericMatrix labels =
      as_numeric_matrix(partitionsSEXP, "partitions", nullptr, "a numeric matrix with one stored partition per row");
  // refused by size before a large matrix is converted
  check_similarity_size(static_cast<std::uint64_t>(labels.nrow()), static_cast<std::uint64_t>(labels.ncol()));
  const arma::Mat<unsigned int> partitions = as_unsigned_matrix(labels, "partitions");
  // filled in place: the n x n result is the largest object of the call
  Rcpp::NumericMatrix S(labels.ncol(), labels.ncol());
  // The routine writes through S's raw buffer, which R lays out column by column. The buffer holds
  // ncol x ncol doubles, as sized on the line above.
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
  // false refuses NULL, so both the draw and the fit's hyperparameters must be given as lists.
  Rcpp::traits::input_parameter<const Rcpp::List&>::type draw(
      as_list_argument(drawSEXP, "draw", "a list, one element of the 'atoms' of a fit", false));
  Rcpp::traits::input_parameter<const Rcpp::List&>::type hyperpars(
      as_list_argument(hyperparsSEXP, "hyperpars", "a list, the 'hyperpars' of a fit", false));
  // converted (and named when it cannot be) before the view is laid over its values
  const Rcpp::NumericVector grid_values = as_numeric_vector(gridSEXP, "grid");
  // grid is laid over the storage of grid_values, so grid_values must stay alive for the whole
  // call to posterior_density1. It does, because both live in this scope.
  Rcpp::traits::input_parameter<const arma::Col<double>&>::type grid(grid_values);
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
  Rcpp::traits::input_parameter<const Rcpp::List&>::type draw(
      as_list_argument(drawSEXP, "draw", "a list, one element of the 'atoms' of a fit", false));
  Rcpp::traits::input_parameter<const Rcpp::List&>::type hyperpars(
      as_list_argument(hyperparsSEXP, "hyperpars", "a list, the 'hyperpars' of a fit", false));
  // Each grid gets its own converted vector and its own view. A bad y_grid is therefore named as
  // y_grid, and only after x_grid has passed.
  const Rcpp::NumericVector x_values = as_numeric_vector(x_gridSEXP, "x_grid");
  Rcpp::traits::input_parameter<const arma::Col<double>&>::type x_grid(x_values);
  const Rcpp::NumericVector y_values = as_numeric_vector(y_gridSEXP, "y_grid");
  Rcpp::traits::input_parameter<const arma::Col<double>&>::type y_grid(y_values);
  // d1 and d2 are checked counts like dim in posterior_density1, and posterior_density2 receives
  // both together with the two grids.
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
  // n, K, model, D and mean_trials are converted in parameter order; model is the only one that
  // may be NULL.
  const unsigned int n = as_checked_unsigned(nSEXP, "n");
  const unsigned int K = as_checked_unsigned(KSEXP, "K");
  const Rcpp::Nullable<Rcpp::List> model(
      as_list_argument(modelSEXP, "model", "a list built by specify_model(), or NULL", true));
  const unsigned int D = as_checked_unsigned(DSEXP, "D");
  const double mean_trials = as_number(mean_trialsSEXP, "mean_trials");
  rcpp_result_gen = generate_data(n, K, model, D, mean_trials);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_partition_estimate(SEXP xSEXP, SEXP lossSEXP, SEXP aSEXP,
                                            SEXP max_clustersSEXP, SEXP runsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const Rcpp::NumericMatrix x =
      as_numeric_matrix(xSEXP, "x", nullptr, "a fit with stored partitions or a numeric matrix with one partition per row");
  // loss stays a string and is handed to partition_estimate as it is. a, max_clusters and runs are
  // converted after it, in parameter order.
  const std::string loss = as_text(lossSEXP, "loss");
  const double a = as_number(aSEXP, "a");
  const unsigned int max_clusters = as_checked_unsigned(max_clustersSEXP, "max_clusters");
  const unsigned int runs = as_checked_unsigned(runsSEXP, "runs");
  rcpp_result_gen = partition_estimate(x, loss, a, max_clusters, runs);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_expected_loss(SEXP xSEXP, SEXP partitionsSEXP, SEXP lossSEXP, SEXP aSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  // x and partitions are converted separately, each under its own name, so an error says which of
  // the two matrices was wrong.
  const Rcpp::NumericMatrix x =
      as_numeric_matrix(xSEXP, "x", nullptr, "a fit with stored partitions or a numeric matrix with one partition per row");
  const Rcpp::NumericMatrix partitions =
      as_numeric_matrix(partitionsSEXP, "partitions", nullptr, "a numeric matrix with one partition per row");
  const std::string loss = as_text(lossSEXP, "loss");
  const double a = as_number(aSEXP, "a");
  rcpp_result_gen = expected_loss(x, partitions, loss, a);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _torvane_credible_ball(SEXP xSEXP, SEXP estimateSEXP, SEXP levelSEXP, SEXP lossSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const Rcpp::NumericMatrix x =
      as_numeric_matrix(xSEXP, "x", nullptr, "a fit with stored partitions or a numeric matrix with one partition per row");
  // estimate is a single labelling, taken as a plain numeric vector. It does not go through the
  // checked unsigned path that compute_similarity_matrix uses for its partitions.
  const Rcpp::NumericVector estimate =
      as_numeric_vector(estimateSEXP, "estimate", nullptr, "a vector of labels, one per item");
  const double level = as_number(levelSEXP, "level");
  const std::string loss = as_text(lossSEXP, "loss");
  rcpp_result_gen = credible_ball(x, estimate, level, loss);
  return rcpp_result_gen;
  END_RCPP
}

// The machine's physical memory in bytes (0 when the system does not say), against
// which R sizes every structure that grows as n x n or n x draws before asking for it.
RcppExport SEXP _torvane_physical_memory() {
  // Unlike the other routines, this one opens no RNGScope and takes no arguments.
  BEGIN_RCPP
  return Rcpp::wrap(physical_memory_bytes());
  END_RCPP
}

// predict() of a fit: see predict_draws.
RcppExport SEXP _torvane_predict(SEXP atomsSEXP, SEXP hyperparsSEXP, SEXP XSEXP, SEXP sharesSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  // atoms and hyperpars must be lists, while shares may also be NULL (its final argument is true).
  const Rcpp::List atoms(as_list_argument(atomsSEXP, "atoms", "a list of parameter draws", false));
  const Rcpp::List hyperpars(as_list_argument(hyperparsSEXP, "hyperpars", "a list, the 'hyperpars' of a fit", false));
  const Rcpp::NumericMatrix rows = as_numeric_matrix(XSEXP, "newdata");
  // X is laid over the storage of rows: copy_aux_mem = false shares the memory, and strict = true
  // keeps X bound to it. So rows must outlive the call to predict_draws. The const_cast only
  // satisfies the constructor's signature; X itself is const.
  const arma::Mat<double> X(const_cast<double*>(rows.begin()), rows.nrow(), rows.ncol(), false, true);
  const Rcpp::Nullable<Rcpp::List> shares(
      as_list_argument(sharesSEXP, "shares", "a list of matrices, one per draw, or NULL", true));
  rcpp_result_gen = predict_draws(atoms, hyperpars, X, shares);
  return rcpp_result_gen;
  END_RCPP
}

// A digest of the content of a numeric, integer or logical vector (or matrix) as 16
// hexadecimal digits, by which R recognises a fit's stored partitions it has summarised
// before.
RcppExport SEXP _torvane_digest(SEXP xSEXP) {
  BEGIN_RCPP
  std::size_t bytes = 0;
  const unsigned char* data = nullptr;
  // Only the raw element bytes are hashed, not attributes. So a 2 x 3 and a 3 x 2 matrix with the
  // same values share a digest, as do a vector and a matrix. Logical and integer vectors with
  // equal stored ints also share one.
  switch (TYPEOF(xSEXP)) {
    case REALSXP:
      // For example, a numeric vector of length 3 hashes 3 x 8 = 24 bytes, while an integer or
      // logical one of length 3 hashes 12.
      bytes = static_cast<std::size_t>(XLENGTH(xSEXP)) * sizeof(double);
      data = reinterpret_cast<const unsigned char*>(REAL(xSEXP));
      break;
    case INTSXP:
    case LGLSXP:
      bytes = static_cast<std::size_t>(XLENGTH(xSEXP)) * sizeof(int);
      data = reinterpret_cast<const unsigned char*>(INTEGER(xSEXP));
      break;
    default:
      // Rcpp::stop throws, so bytes and data are never read while still unset.
      Rcpp::stop("'x' must be a numeric, integer or logical vector.");
  }
  // Sixteen hexadecimal digits plus the terminating null character: a 64-bit value never needs
  // more digits than that.
  char text[17];
  // %016llx pads with leading zeros, so every digest has exactly 16 digits. A value of 0xabc
  // prints as 0000000000000abc.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest64(data, bytes)));
  return Rcpp::wrap(std::string(text));
  END_RCPP
}
