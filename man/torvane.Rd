\name{torvane}
\alias{torvane}
\alias{print.torvane}
\title{Fit a Bayesian mixture model by MCMC}
\description{
Fits a finite mixture (\code{K > 0}, Dirichlet prior on the weights) or a Pitman-Yor
process mixture (\code{K = 0}) to the data by Markov chain Monte Carlo over the
allocation of observations to components, with component parameters integrated out.
Every random number comes from R's generator, so a fit repeats exactly under
\code{\link{set.seed}}.
}
\usage{
torvane(data, K, model_spec = NULL, sampler_spec = NULL,
        initial_partition = NULL, n_iter = 1000, burnin = 1000, thin = 1,
        n_updates = 0, step = 0.1, return_atoms = FALSE,
        return_partitions = FALSE)
\method{print}{torvane}(x, ...)
}
\arguments{
  \item{data}{a numeric vector (univariate kernels, no kernel) or a matrix with one
    observation per row (multivariate kernels; two columns of successes and trials
    for the Binomial kernel).}
  \item{K}{number of components; 0 selects the Pitman-Yor mixture.}
  \item{model_spec}{a model specification from \code{\link{specify_model}}, or
    \code{NULL} for \code{specify_model()}.}
  \item{sampler_spec}{a sampler specification from \code{\link{specify_sampler}}, or
    \code{NULL} for \code{specify_sampler()}.}
  \item{initial_partition}{optional initial labels, one per observation, 1-based.}
  \item{n_iter}{number of stored iterations.}
  \item{burnin}{number of warm-up iterations.}
  \item{thin}{sweeps per iteration.}
  \item{n_updates}{single-observation moves per sweep; 0 means one per observation.}
  \item{step}{fraction of the run between progress lines.}
  \item{return_atoms}{keep one draw of the weights and component parameters per
    stored iteration.}
  \item{return_partitions}{keep the allocation of every stored iteration.}
  \item{x}{a fit returned by \code{torvane}.}
  \item{...}{ignored.}
}
\value{
A list of class \code{"torvane"} with the elements \code{log_p} (log posterior per
stored iteration), \code{n_pred_calls}, \code{entropy}, \code{K} (number of clusters,
Pitman-Yor fits only), \code{hyperpars} (fixed model settings), \code{acceptance_rates}
and \code{max_excursions} (Metropolis-Hastings samplers only; an acceptance rate is the
mean acceptance probability per move of a stored iteration, \code{NA} for a Pitman-Yor
fit with \code{thin = 0}, which makes no move), \code{c} (the final
allocation, or all stored allocations, 0-based), \code{atoms} (when requested) and
\code{y} (the data); its attribute \code{"specifics"} describes the model and the
sampler in words.
}
\examples{
\dontrun{
fit <- torvane(faithful$eruptions, K = 2, n_iter = 500, burnin = 500)
table(fit$c)
}
}
