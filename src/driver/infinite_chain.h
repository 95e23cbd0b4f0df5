#pragma once
#include <RcppArmadillo.h>

#include "driver/settings.h"
#include "samplers/py_chains.h"

// Chain runner of a Pitman-Yor mixture: chooses the chain from "gibbs", "reversible"
// and "SAM" ("informed" is read by the Metropolis-Hastings chains).
//
//   gibbs  reversible  SAM    chain
//   true   any         false  collapsed Gibbs
//   false  true        false  reversible Metropolis-Hastings
//   false  false       false  non-reversible Metropolis-Hastings
//   any    any         true   split-and-merge (not available yet)
template <class inf_K>
void run_infinite_chain(inf_K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  // nothing has been drawn yet: a Pitman-Yor fit starts from a fixed allocation
  if (st.SAM)
    Rcpp::stop("Split-and-merge moves (SAM = TRUE) for Pitman-Yor mixtures are not available yet in this version "
               "of the package; use specify_sampler(SAM = FALSE).");
  if (st.gibbs) {
    py_gibbs_chain(kernel, ctx);
  } else if (st.reversible) {
    py_reversible_chain(kernel, ctx);
  } else {
    non_reversible_sampler(kernel, ctx);
  }
}

// The flag a Pitman-Yor constructor receives: true when its member lists are not
// needed (Gibbs moves without split-and-merge).
inline bool inf_constructor_flag(const fit_settings& st) { return st.gibbs && !st.SAM; }
