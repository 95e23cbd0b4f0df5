#pragma once
#include <RcppArmadillo.h>
#include <string>

// Text stored as the "specifics" attribute of a fit. Reads the lists without
// fallbacks: a missing key is refused naming the key and its list, followed by
// Rcpp's "Index out of bounds" text.
std::string describe_sampler(const unsigned int& K, const unsigned int& D,
                             const unsigned int& n_updates,
                             const Rcpp::List& model_spec,
                             const Rcpp::List& sampler_spec);

// Checks, before a chain runs, that every key describe_sampler will read is present,
// so that a hand-made list fails early instead of discarding a finished run.
void check_description_keys(const unsigned int& K, const Rcpp::List& model_spec,
                            const Rcpp::List& sampler_spec);
