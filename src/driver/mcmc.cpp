#include "driver/settings.h"
#include "utils/utils.h"

#include <new>
#include <string>

void MCMC(const fit_settings& st, const fit_data& data, arma::Col<unsigned int>& allocation, fit_containers& out) {
  const unsigned int n = allocation.n_elem;

  // Progress checkpoints: the warm-up list, replaced by the sampling list once the
  // warm-up ends.
  arma::Col<unsigned int> warmup_checkpoints;
  if (st.burnin > 0) {
    warmup_checkpoints = sequence(st.burnin, st.step);
  } else {
    warmup_checkpoints = arma::Col<unsigned int>(1, arma::fill::zeros);
  }
  arma::Col<unsigned int> sampling_checkpoints = sequence(st.n_iter, st.step);
  sampling_checkpoints += st.burnin;

  // One member list per component (per label for Pitman-Yor fits), filled by the
  // kernel constructor for the samplers that keep them. The Gibbs chains without
  // split-and-merge moves never touch them, so they get none; a finite Gibbs chain
  // with them builds its lists afresh before each sweep's proposals, so they grow
  // to what they hold; and a Pitman-Yor fit does not reserve room for n members in
  // each of its n lists (n^2 entries).
  const bool keeps_members = !st.gibbs || st.SAM;
  std::vector<std::vector<unsigned int>> cluster_members;
  if (keeps_members) {
    cluster_members.resize(st.K > 0 ? st.K : n);
    if (st.K > 0 && !st.gibbs) {
      for (auto& members : cluster_members) members.reserve(n);
    }
  }

  // split-and-merge: splits, merges (finite fits: and reallocations); then the local
  // Metropolis-Hastings moves
  unsigned int acceptance_columns;
  if (st.K > 0) {
    acceptance_columns = (st.SAM ? 3 : 0) + (st.gibbs ? 0 : 1);
  } else if (st.gibbs) {
    acceptance_columns = st.SAM ? 2 : 0;
  } else {
    acceptance_columns = st.SAM ? 3 : 1;
  }
  if (acceptance_columns > 0) out.acceptance_rates.zeros(st.n_iter, acceptance_columns);
  if (!st.reversible) out.max_excursions.zeros(st.n_iter);

  std::unordered_map<unsigned int, unsigned int> label2atom, atom2label;
  std::vector<unsigned int> free_labels;
  // Only a fit that returns the learnt pair frequencies needs the n x n matrix.
  if (st.return_weights) {
    try {
      out.weights.zeros(n, n);
    } catch (const std::bad_alloc&) {
      Rcpp::stop("Cannot allocate the " + std::to_string(n) + " x " + std::to_string(n) +
                 " matrix of 'return_weights'; use return_weights = FALSE.");
    }
  }

  const double refresh_rate = st.xi / static_cast<double>(n);
  chain_context ctx{st,         data,       allocation,  out,         cluster_members, warmup_checkpoints,
                    sampling_checkpoints,   refresh_rate, label2atom, atom2label,      free_labels,
                    out.weights};

  switch (st.choice) {
    case kernel_choice::partition:
      fit_partition(ctx);
      break;
    case kernel_choice::gauss1:
      fit_gauss1(ctx);
      break;
    case kernel_choice::gauss2:
      fit_gauss2(ctx);
      break;
    case kernel_choice::poisson:
      fit_poisson(ctx);
      break;
    case kernel_choice::binomial:
      fit_binomial(ctx);
      break;
    case kernel_choice::mbernoulli:
      fit_mbernoulli(ctx);
      break;
    case kernel_choice::mgauss:
      fit_mgauss(ctx);
      break;
    case kernel_choice::mgauss1:
      fit_mgauss1(ctx);
      break;
    case kernel_choice::mgauss2:
      fit_mgauss2(ctx);
      break;
  }
}
