#pragma once
#include <RcppArmadillo.h>

#include "driver/settings.h"
#include "samplers/finite_gibbs.h"

// Chain runner of a finite mixture: chooses the sampler from "gibbs" and
// "reversible". Every chain takes the constructed kernel and the fit's context.
template <class K>
void run_finite_chain(K& kernel, chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  if (st.gibbs) {
    finite_gibbs_chain<K>(kernel, ctx);
    return;
  }
  if (st.reversible) {
    Rcpp::stop("The reversible Metropolis-Hastings allocation sampler is not available yet in this version of the "
               "package; use specify_sampler(gibbs = TRUE).");
  }
  Rcpp::stop("The non-reversible Metropolis-Hastings allocation sampler is not available yet in this version of the "
             "package; use specify_sampler(gibbs = TRUE).");
}
