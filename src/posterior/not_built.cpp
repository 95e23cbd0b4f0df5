// Placeholders for the posterior summaries and the data simulation, which a later
// version of the package provides. Each raises a clear error instead of returning
// something that looks like a result.
#include "posterior/posterior.h"

namespace {
[[noreturn]] void not_built(const char* what) {
  Rcpp::stop(std::string(what) + " is not built yet in this version of the package.");
}
}

arma::Col<double> priorK(const double&, const double&, const unsigned int&) {
  not_built("priorK()");
}
arma::Mat<double> compute_similarity_matrix(const arma::Mat<unsigned int>&) {
  not_built("compute_similarity_matrix()");
}
arma::Col<double> posterior_density1(const Rcpp::List&, const Rcpp::List&,
                                     const arma::Col<double>&, const unsigned int&) {
  not_built("posterior_density1()");
}
arma::Mat<double> posterior_density2(const Rcpp::List&, const Rcpp::List&,
                                     const arma::Col<double>&, const arma::Col<double>&,
                                     const unsigned int&, const unsigned int&) {
  not_built("posterior_density2()");
}
Rcpp::List generate_data(const unsigned int&, const unsigned int&,
                         const Rcpp::Nullable<Rcpp::List>&, const unsigned int&,
                         const double&) {
  not_built("generate_data()");
}
