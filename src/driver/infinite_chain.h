#pragma once
#include <RcppArmadillo.h>

#include "driver/settings.h"
#include "samplers/py_chains.h"
#include "samplers/split_merge_chains.h"

// Chain runner of a Pitman-Yor mixture: chooses the chain from "gibbs", "reversible"
// and "SAM" ("informed" is read by the Metropolis-Hastings chains).
//
//   gibbs  reversible  SAM    chain
//   true   any         false  collapsed Gibbs
//   false  true        false  reversible Metropolis-Hastings
//   false  false       false  non-reversible Metropolis-Hastings
//   true   any         true   split-and-merge with collapsed Gibbs sweeps
//   false  true        true   split-and-merge with reversible sweeps
//   false  false       true   split-and-merge with non-reversible sweeps
template <class inf_K>
void run_infinite_chain(inf_K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  if (st.SAM) {
    if (st.gibbs) {
      split_and_merge_gibbs(kernel, ctx);
    } else if (st.reversible) {
      split_and_merge_reversible(kernel, ctx);
    } else {
      split_and_merge_non_reversible(kernel, ctx);
    }
  } else if (st.gibbs) {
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
