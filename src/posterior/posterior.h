#pragma once
#include <RcppArmadillo.h>

// Posterior summaries and data simulation.
arma::Col<double> priorK(const double& alpha, const double& delta, const unsigned int& n);
arma::Mat<double> compute_similarity_matrix(const arma::Mat<unsigned int>& partitions);
arma::Col<double> posterior_density1(const Rcpp::List& draw, const Rcpp::List& hyperpars,
                                     const arma::Col<double>& grid, const unsigned int& dim);
arma::Mat<double> posterior_density2(const Rcpp::List& draw, const Rcpp::List& hyperpars,
                                     const arma::Col<double>& x_grid,
                                     const arma::Col<double>& y_grid,
                                     const unsigned int& d1, const unsigned int& d2);
Rcpp::List generate_data(const unsigned int& n, const unsigned int& K,
                         const Rcpp::Nullable<Rcpp::List>& model, const unsigned int& D,
                         const double& mean_trials);
