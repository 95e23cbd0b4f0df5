#pragma once
#include <RcppArmadillo.h>

#include <cstdint>

// Posterior summaries and data simulation: each a single stateless call.

// Prior probabilities of 1..n clusters among n observations under a Pitman-Yor
// process (alpha > 0, 0 <= delta < 1). Memory linear in n.
arma::Col<double> priorK(const double& alpha, const double& delta, const unsigned int& n);

// Co-clustering frequencies of the stored partitions (one per row, one observation
// per column); the diagonal is 0. Labels are compared only for equality.
arma::Mat<double> compute_similarity_matrix(const arma::Mat<unsigned int>& partitions);
// The same, written into n x n column-major memory (such as an R matrix's).
void compute_similarity_matrix(const arma::Mat<unsigned int>& partitions, double* out);
// Refuses a partitions matrix (rows x cols) or a similarity matrix (cols x cols)
// larger than one matrix can hold.
void check_similarity_size(const std::uint64_t& rows, const std::uint64_t& cols);

// Mixture density of one stored parameter draw at every grid point of coordinate
// `dim` (0-based; multivariate Gaussian draws only).
arma::Col<double> posterior_density1(const Rcpp::List& draw, const Rcpp::List& hyperpars,
                                     const arma::Col<double>& grid, const unsigned int& dim);
// The same on the grid x_grid (coordinate d1, rows) by y_grid (coordinate d2,
// columns) of a multivariate Gaussian draw.
arma::Mat<double> posterior_density2(const Rcpp::List& draw, const Rcpp::List& hyperpars,
                                     const arma::Col<double>& x_grid,
                                     const arma::Col<double>& y_grid,
                                     const unsigned int& d1, const unsigned int& d2);

// For the rows of X (one observation per row, in the columns of the fitted data),
// averaged over the parameter draws `atoms` of a fit: the mixture density of each row
// ("density"); or, given `shares` (per draw, one row per component with the share of
// the component's members in each estimated cluster), the probability that each row
// joins each estimated cluster ("probabilities", rows x clusters) and the share that
// joins a component without members or a new cluster ("unassigned"). NA for a row of
// density 0 under every component of some draw.
Rcpp::List predict_draws(const Rcpp::List& atoms, const Rcpp::List& hyperpars, const arma::Mat<double>& X,
                         const Rcpp::Nullable<Rcpp::List>& shares);

// A data set of n observations simulated from the model ("y", for the kernels with
// data) with its true groups ("groups", 1-based, in contiguous blocks).
Rcpp::List generate_data(const unsigned int& n, const unsigned int& K,
                         const Rcpp::Nullable<Rcpp::List>& model, const unsigned int& D,
                         const double& mean_trials);
