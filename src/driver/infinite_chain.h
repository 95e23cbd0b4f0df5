#pragma once
#include <RcppArmadillo.h>

#include "driver/settings.h"
#include "samplers/chain.h"

// Chain runner of a Pitman-Yor mixture: chooses among the Gibbs, reversible and
// non-reversible single-observation moves, with or without split-and-merge moves,
// from "gibbs", "reversible", "informed" and "SAM". The chains come in a later
// version; until then every choice is refused with a clear message (nothing has been
// drawn by then: a Pitman-Yor fit starts from a fixed allocation).
template <class inf_K>
void run_infinite_chain(inf_K& kernel, chain_context& ctx) {
  Rcpp::stop("Pitman-Yor mixtures (K = 0) are not available yet in this version of the package.");
}

// The flag a Pitman-Yor constructor receives: true when its member lists are not
// needed (Gibbs moves without split-and-merge).
inline bool inf_constructor_flag(const fit_settings& st) { return st.gibbs && !st.SAM; }
