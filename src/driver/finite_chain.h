#pragma once
#include <RcppArmadillo.h>

#include <memory>

#include "driver/settings.h"
#include "samplers/finite_gibbs.h"
#include "samplers/finite_mh_chains.h"
#include "samplers/finite_split_merge_chain.h"

// Chain runner of a finite mixture: chooses the sampler from "gibbs" and
// "reversible"; with "SAM" every sweep of that sampler starts with split-and-merge
// proposals. Every chain takes the constructed kernel and the fit's context.
template <class K>
void run_finite_chain(K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  std::unique_ptr<finite_split_merge<K>> sam;
  if (st.SAM) sam.reset(new finite_split_merge<K>(kernel, ctx));
  if (st.gibbs) {
    finite_gibbs_chain<K>(kernel, ctx, sam.get());
  } else if (st.reversible) {
    reversible_sampler<K>(kernel, ctx, sam.get());
  } else {
    non_reversible_sampler<K>(kernel, ctx, sam.get());
  }
}
