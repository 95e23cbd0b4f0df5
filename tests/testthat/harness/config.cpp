#include <RcppArmadillo.h>
#include "config/readers.h"
#include "config/describe.h"
#include "config/specification.h"

// Each reader starts from a sentinel so a test can see whether the fallback, the
// element, or (on failure) the old value ended up in the output.

// [[Rcpp::export]]
SEXP h_cfg_assign(const Rcpp::List& list, const std::string& name, const std::string& type) {
  if (type == "str") {
    std::string out = "<fallback>";
    assign_str(out, list, name, "<fallback>");
    return Rcpp::wrap(out);
  } else if (type == "bool") {
    bool out = false;
    assign_bool(out, list, name, false);
    return Rcpp::wrap(out);
  } else if (type == "unsigned") {
    unsigned int out = 777u;
    assign_unsigned_int(out, list, name, 777u);
    return Rcpp::wrap(static_cast<double>(out));
  } else if (type == "double") {
    double out = -1.5;
    assign_double(out, list, name, -1.5);
    return Rcpp::wrap(out);
  } else if (type == "vec") {
    arma::vec out;
    assign_vec(out, list, name, arma::vec{-1.0, -2.0});
    return Rcpp::wrap(out);
  } else if (type == "mat") {
    arma::mat out;
    assign_mat(out, list, name, arma::mat(1, 3, arma::fill::value(-1.0)));
    return Rcpp::wrap(out);
  }
  Rcpp::stop("unknown reader");
}

// [[Rcpp::export]]
std::string h_cfg_describe(unsigned int K, unsigned int D, unsigned int n_updates,
                           const Rcpp::List& model, const Rcpp::List& sampler) {
  return describe_sampler(K, D, n_updates, model, sampler);
}

// [[Rcpp::export]]
Rcpp::List h_cfg_defaults() {
  return Rcpp::List::create(Rcpp::Named("model") = default_model_spec(),
                            Rcpp::Named("sampler") = default_sampler_spec());
}
