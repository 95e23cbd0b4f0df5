#pragma once
#include <RcppArmadillo.h>

#include "driver/settings.h"
#include "samplers/finite_gibbs.h"
#include "samplers/finite_mh_chains.h"

// Chain runner of a finite mixture: chooses the sampler from "gibbs" and
// "reversible". Every chain takes the constructed kernel and the fit's context.
template <class K>
void run_finite_chain(K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  if (st.gibbs) {
    finite_gibbs_chain<K>(kernel, ctx);
  } else if (st.reversible) {
    reversible_sampler<K>(kernel, ctx);
  } else {
    non_reversible_sampler<K>(kernel, ctx);
  }
}
