#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "samplers/chain.h"
#include "utils/utils.h"

// The plain collapsed Gibbs chain of a finite mixture (weights and component
// parameters integrated out).
//
// One move: i = trunc(runif(0, n)); take i out of its component; score every
// component k by log(alpha_k + n_k) + log_pred(k) (sizes without i); draw the new
// component by the Gumbel-max rule (K uniforms in index order, first maximum of
// w_k - log(-log U_k), ties to the lower index); put i there. log_post changes by
// w[k_new] - w[k_old]. A sweep is n_updates moves followed by update_hyperpars().
//
// Cost per move: K predictive scores, K uniforms and 2K logarithms for the Gumbel
// perturbations. The prior weights log(alpha_k + n_k) are cached per component,
// both for the component as it stands and with one member taken out, so a move that
// leaves the observation where it was takes no further logarithm and one that moves
// it takes two. The caches are rebuilt after every hyperparameter update (alpha may
// have changed). Nothing is allocated inside the loop.
template <class K>
void finite_gibbs_chain(K& kernel, chain_context& ctx) {
  const unsigned int n_comp = kernel.n_atoms;
  const unsigned int n_updates = ctx.settings.n_updates;
  arma::Col<unsigned int>& allocation = ctx.allocation;
  const unsigned int n_obs = allocation.n_elem;
  std::vector<double> w(n_comp, 0.0);
  std::vector<double> log_prior(n_comp, 0.0);      // log(alpha_k + n_k)
  // log(alpha_k + n_k - 1): the weight while a member is out (never read for an empty component)
  std::vector<double> log_prior_out(n_comp, 0.0);

  auto rebuild_log_prior = [&]() {
    for (unsigned int k = 0; k < n_comp; ++k) {
      log_prior[k] = std::log(kernel.alpha(k) + kernel.atom_sizes(k));
      log_prior_out[k] = std::log(kernel.alpha(k) + (kernel.atom_sizes(k) - 1.0));
    }
  };
  rebuild_log_prior();

  auto sweep = [&](iteration_stats& stats) {
    for (unsigned int u = 0; u < n_updates; ++u) {
      const unsigned int i = uniform_index(n_obs);
      const unsigned int k_old = allocation(i);
      kernel.set(i);
      kernel.update_par(k_old, -1.0);
      const double log_prior_in = log_prior[k_old];
      log_prior[k_old] = log_prior_out[k_old];
      for (unsigned int k = 0; k < n_comp; ++k) w[k] = log_prior[k] + kernel.log_pred(k);
      kernel.log_post -= w[k_old];

      const unsigned int k_new = gumbel_max(w, n_comp - 1);

      allocation(i) = k_new;
      kernel.log_post += w[k_new];
      kernel.update_par(k_new, 1.0);
      if (k_new == k_old) {
        log_prior[k_old] = log_prior_in;
      } else {
        log_prior_out[k_old] = std::log(kernel.alpha(k_old) + (kernel.atom_sizes(k_old) - 1.0));
        log_prior_out[k_new] = log_prior[k_new];
        log_prior[k_new] = std::log(kernel.alpha(k_new) + kernel.atom_sizes(k_new));
      }
      stats.poll.tick(n_comp);  // a move costs K predictive scores
    }
    stats.pred_calls += static_cast<std::uint64_t>(n_updates) * n_comp;
    kernel.update_hyperpars();
    rebuild_log_prior();
  };
  run_chain(kernel, ctx, sweep, no_chain_statistics());
}
