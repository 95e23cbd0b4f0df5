#pragma once
#include <RcppArmadillo.h>

// The main fitting function behind `_torvane_torvane`. `progress` is NULL or an R
// function that the chain tells how many iterations it has done, some hundred times
// over the run (see report_to_progress_function).
Rcpp::List torvane(const Rcpp::RObject& data, const unsigned int& K,
                   const Rcpp::Nullable<Rcpp::List>& model_spec,
                   const Rcpp::Nullable<Rcpp::List>& sampler_spec,
                   const Rcpp::Nullable<Rcpp::NumericVector>& initial_partition,
                   const unsigned int& n_iter, const unsigned int& burnin,
                   const unsigned int& thin, unsigned int n_updates,
                   const double& step, const bool& return_atoms,
                   const bool& return_partitions, const Rcpp::RObject& progress);
