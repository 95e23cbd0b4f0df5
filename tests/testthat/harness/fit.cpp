#include <RcppArmadillo.h>
#include "driver/settings.h"

// Reads the settings of a fit as the main fitting function does, then forces a
// garbage collection and churns the heap with vectors of the pair-weight matrix's
// size, so that a matrix the settings point to without protecting it would be
// reclaimed and overwritten. Returns the pair weights the settings hold.
// [[Rcpp::export]]
Rcpp::NumericVector h_fit_nu_weights_after_gc(const Rcpp::RObject& data, const unsigned int& K,
                                              const Rcpp::List& model, const Rcpp::List& sampler) {
  fit_settings st;
  st.K = K;
  st.n = static_cast<unsigned int>(Rf_xlength(data));
  fit_data converted;
  Rcpp::List hyperpars;
  read_fit_settings(st, converted, hyperpars, data, model, sampler);
  if (st.NU_weights.isNull()) return Rcpp::NumericVector();
  const R_xlen_t len = Rf_xlength(st.NU_weights.get());
  R_gc();
  Rcpp::List churn(10);
  for (R_xlen_t r = 0; r < churn.size(); ++r) churn[r] = Rcpp::NumericVector(len, -7.0);
  return Rcpp::NumericVector(Rcpp::clone(Rcpp::NumericVector(st.NU_weights.get())));
}
