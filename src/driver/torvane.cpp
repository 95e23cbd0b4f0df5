#include "driver/torvane.h"

Rcpp::List torvane(const Rcpp::RObject&, const unsigned int&,
                   const Rcpp::Nullable<Rcpp::List>&, const Rcpp::Nullable<Rcpp::List>&,
                   const Rcpp::Nullable<Rcpp::NumericVector>&, const unsigned int&,
                   const unsigned int&, const unsigned int&, unsigned int,
                   const double&, const bool&, const bool&) {
  Rcpp::stop("torvane(): model fitting is not built yet in this version of the package.");
}
