#pragma once
#include <RcppArmadillo.h>

#include "samplers/pair_weights.h"

// A pair table built from given log weights, one per pair of the n = allocation's
// length observations in pair order, ready to draw from; no table (uniform pairs) when
// none are given. Returns whether the proposals should draw from it.
inline bool pair_table_from_log_weights(pair_selection& pairs, const arma::Col<unsigned int>& allocation,
                                        const arma::vec& log_weights) {
  if (log_weights.n_elem == 0) return false;
  arma::Mat<double> none;
  setup_pair_selection(pairs, allocation, 0.0, nullptr, 0);
  pairs.learnt = false;
  pairs.weights = log_weights;
  finalise_pair_selection(pairs, 1, none);
  return true;
}
