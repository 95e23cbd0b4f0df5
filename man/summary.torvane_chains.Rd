\name{summary.torvane_chains}
\alias{summary.torvane_chains}
\alias{print.summary.torvane_chains}
\alias{print.torvane_chains}
\alias{as_draws_array.torvane}
\alias{as_draws_array.torvane_chains}
\title{Several chains: label-free convergence diagnostics}
\description{Summarises chains from \code{\link{torvane}(..., chains = )}: each chain's
start, clusters, log posterior, own partition estimate and acceptance rates; the
number of clusters and the partition estimate of all chains pooled; and, for traces that
no relabelling of clusters changes, the rank-normalised split-R-hat and the bulk and
tail effective sample sizes of Vehtari et al. (2021), from the \pkg{posterior} package.
\code{as_draws_array()} gives those traces to \pkg{posterior} (and so to
\code{posterior::summarise_draws()} and \pkg{bayesplot}).}
\usage{
\method{summary}{torvane_chains}(object, ...)
\method{print}{summary.torvane_chains}(x, digits = 3, ...)
\method{print}{torvane_chains}(x, ...)
\method{as_draws_array}{torvane}(x, ...)
\method{as_draws_array}{torvane_chains}(x, ...)
}
\arguments{
  \item{object, x}{chains from \code{\link{torvane}} with \code{chains > 1}; for
    \code{as_draws_array}, chains or a single fit; for \code{print.summary}, the result
    of \code{summary}.}
  \item{digits}{significant digits of the printed rates and distributions.}
  \item{...}{not used.}
}
\details{
The traces, one value per stored iteration of each chain:
\describe{
  \item{\code{log_p}}{the log posterior (element \code{log_p} of each fit). With fixed
    hyperparameters it is a function of the partition, but the running value of one
    partition carries the rounding of the moves that led to it, so a chain that comes
    back to a partition records it with other last digits. Ranks would read those
    digits as an order (four chains that agree on one partition in nearly every draw
    then give an R-hat far above 1), so values within 1e-8 of each other, relative to
    the trace's largest magnitude (at least 1), are taken as one value, the smallest.}
  \item{\code{clusters}}{the number of clusters (Pitman-Yor fits, element \code{K}) or of
    occupied components (finite fits with stored partitions).}
  \item{\code{vi}}{with stored partitions: each draw's variation of information to the
    partition estimate of all chains pooled, exact from their contingency table (O(n)
    per draw).}
}
\code{as_draws_array()} also gives the sampled scalar hyperparameters of each draw
(\code{alpha}, \code{delta} and scalar baseline values such as \code{lambda0} or
\code{alpha0}) where the fits returned their atoms. For a single fit the estimate is
that fit's own (\code{partition_estimate(x)}, VI loss, under a fixed seed).

For each trace the table gives \code{posterior::rhat()} (the larger of the
rank-normalised split-R-hat and that of the folded draws), \code{posterior::ess_bulk()}
and \code{posterior::ess_tail()}, computed on the traces as \code{as_draws_array()} gives
them: \code{posterior::summarise_draws(as_draws_array(x))} shows the same values.

Ties. The traces of a concentrated posterior are made mostly of ties: one partition in
nearly every draw, a number of clusters that never changes, the log posterior at its
maximum in a quarter of the draws. Once ties are exact (the merging above), ranks
handle them soundly: tied draws share their mean rank, and four chains that draw from
one such distribution give R-hat within 1.01 (checked on chains of independent draws
with one value in 25 \% to 99.95 \% of them, and with excursions of a few iterations
away from it), where the rounding of the log posterior alone gave 3.3 on iris with
split-and-merge moves. A trace that never changes in any chain has no R-hat (shown
"-"): the chains agree exactly; one that is constant within each chain but differs
between them has an infinite R-hat. A tail-ESS of "-" marks a trace whose 5 \% or 95 \%
quantile is one tied value (the log posterior at its maximum in more than 5 \% of the
draws, say), where the tail indicators do not vary.

The chains' own estimates: each chain's \code{partition_estimate()} (VI loss, under a
fixed seed) and the radius of its 95 \% credible ball (\code{\link{credible_ball}}). Two
chains' estimates lie far apart when their VI distance exceeds both radii: each lies
outside the other chain's ball.

Warning. One line, printed by \code{print} and \code{summary}, names every trace with
R-hat above 1.01 and every pair of chains whose estimates lie far apart, and advises
longer chains or split-and-merge moves. Chains stuck in different partitions (iris with
\code{specify_model("MGaussian", dense = TRUE, alpha0 = 6)} and the default sampler: the
chain from one cluster stays there) are warned; four chains of iris with
\code{specify_sampler(SAM = TRUE)}, or a finite \code{K = 2} Gibbs fit to
\code{faithful$eruptions} (2,000 iterations after 1,000 of warm-up) are not; scaled
\code{faithful} with split-and-merge moves, which mix slowly between two and three
clusters, gives R-hat of 1.01 to 1.03 at 2,000 iterations, and is warned.

The first \code{print}, \code{summary} or \code{plot} computes the pooled estimate, the
chains' own estimates and the traces, and keeps them with the object (in its
\code{cache}); later calls reuse them. Each estimate costs what
\code{\link{partition_estimate}} costs on the draws it takes.

\code{print} shows one line per chain (its start, run time, mean log posterior and
clusters), the worst R-hat and the warning line.
}
\value{\code{summary}: an object of class \code{"summary.torvane_chains"}, a list with
\code{specifics}, \code{iterations} (of each chain), \code{chains}, \code{stored} (the
stored iterations of each chain), \code{n},
\code{per_chain} (a data frame: \code{chain}, \code{start}, \code{seconds},
\code{mean_log_p}, \code{mean_clusters}, \code{estimate_clusters} and the mean acceptance
rates), \code{count_source}, \code{count_distribution} (pooled), \code{estimate} (the
pooled \code{"torvane_partition"}), \code{between} (the VI distances between the chains'
estimates), \code{radii}, \code{diagnostics} (a data frame with \code{trace},
\code{rhat}, \code{ess_bulk}, \code{ess_tail}, rows named as the traces) and
\code{warning} (its text, or \code{NULL}). \code{as_draws_array}: a
\code{posterior::draws_array}. The print methods return their argument invisibly.}
\references{Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and \enc{Bürkner}{Buerkner},
P.-C. (2021). Rank-normalization, folding, and localization: an improved R-hat for
assessing convergence of MCMC. \emph{Bayesian Analysis} 16, 667--718.}
\seealso{\code{\link{torvane}} (Several chains), \code{\link{plot.torvane_chains}},
  \code{\link{partition_estimate}}}
\examples{
X <- as.matrix(iris[, 1:4])
model <- specify_model("MGaussian", dense = TRUE, alpha0 = 6)
set.seed(1)
stuck <- torvane(X, K = 0, model_spec = model, n_iter = 1000, burnin = 500, step = 0,
                 return_partitions = TRUE, chains = 4)
stuck                 # chain 1 keeps its single starting cluster: warned
set.seed(1)
mixed <- torvane(X, K = 0, model_spec = model, sampler_spec = specify_sampler(SAM = TRUE),
                 n_iter = 1000, burnin = 500, step = 0, return_partitions = TRUE,
                 chains = 4)
summary(mixed)
posterior::summarise_draws(posterior::as_draws_array(mixed))
}
