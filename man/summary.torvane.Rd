\name{summary.torvane}
\alias{summary.torvane}
\alias{print.summary.torvane}
\title{Summary of a fit}
\description{Summarises a fit from \code{\link{torvane}}: the model and sampler in
words, the chain's lengths, the number of clusters with its posterior distribution,
the acceptance rates, effective sample sizes, and, where the fit stored its partitions,
the partition estimate with the size and the mean of each of its clusters.}
\usage{
\method{summary}{torvane}(object, estimate = NULL, ...)
\method{print}{summary.torvane}(x, digits = 3, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{torvane}}.}
  \item{estimate}{the partition whose clusters are described: a result of
    \code{\link{partition_estimate}} or one label per observation. \code{NULL}, the
    default, takes \code{partition_estimate(object)} (VI loss) where the fit stored
    its partitions, and describes none otherwise.}
  \item{x}{the result of \code{summary}.}
  \item{digits}{significant digits of the printed rates and distributions.}
  \item{...}{not used.}
}
\details{
The number of clusters is, for a Pitman-Yor fit, its element \code{K} (the occupied
clusters after each stored iteration) and, for a finite mixture, the number of
occupied components of each stored allocation (\code{return_partitions = TRUE}). A
finite fit without stored partitions reports only the number of occupied components in
its final allocation: its parameter draws do not tell occupied components from empty
ones, whose parameters are drawn from the prior.

The acceptance rates are the means over the stored iterations of the columns of
\code{acceptance_rates} (see \code{\link{torvane}}): the single-observation moves, or
the shares of split-and-merge proposals accepted as splits and as merges (and the local
moves beside them). Gibbs samplers without split-and-merge moves have none.

Effective sample sizes are given for the log posterior and for the number of clusters,
by \code{coda::effectiveSize} where the package \pkg{coda} is installed (the printed
summary says which), and otherwise by the initial monotone sequence estimator of Geyer
(1992): n / tau, with tau = -1 + 2 (Gamma_0 + Gamma_1 + ...), Gamma_m the sum of the
lag 2m and 2m + 1 autocorrelations, summed while positive and made non-increasing. A
trace that does not move has none, printed \code{"none (constant)"}: for the number of
clusters, one that never changes; for the log posterior, that of a chain whose stored
partitions never moved and whose spread stays within the rounding of its running sum
(eps |log p| / 2 per update of the chain, four updates counted per observation and
sweep from the attribute \code{"iterations"}).

Without \code{estimate}, the partition estimate is \code{partition_estimate(object)}
computed under a fixed seed, so that \code{summary}, \code{\link{plot.torvane}} and
\code{\link{predict.torvane}} show the same clusters; the random number stream of the
session is left as it was. It is computed once for a fit's stored partitions and kept
for the session (the last eight sets of partitions, recognised by a digest of their
content): the fit itself is not changed, and a copy of it stays \code{identical} to
it. Its clusters are numbered by decreasing size, and the mean of each cluster's rows
is taken on the data as they were fitted (element \code{y}). The printed means show 0
for a mean within the rounding of its sum (the means of standardised data in one
cluster, say), and each mean with its own significant digits. The partition model
(\code{"partition"}) has no data (its \code{y} holds placeholders): its summary gives
the sizes of the clusters only.

The printed summary is wrapped to the console's width, \code{getOption("width")}, as
is \code{print(fit)}.

A Pitman-Yor fit without split-and-merge moves that held its single starting cluster
at the start and after every iteration, warm-up included, gets a note saying so, as
\code{print(fit)} does (see \code{\link{torvane}}).
}
\value{An object of class \code{"summary.torvane"}, a list with \code{specifics} (the
description), \code{iterations} (the attribute of the fit), \code{stored} and \code{n}
(stored iterations and observations), \code{kernel}, \code{pitman_yor},
\code{count_source} (\code{"clusters"} or \code{"occupied components"}), \code{counts}
(per stored iteration, or \code{NULL}), \code{count_distribution} (their relative
frequencies), \code{final_count}, \code{acceptance} (named mean rates, or \code{NULL}),
\code{ess} and \code{ess_method}, \code{estimate} (the \code{"torvane_partition"}, or
\code{NULL}), \code{sizes} and \code{cluster_means} (one row per estimated cluster; no means for the
partition model), \code{data_scale} (the largest absolute value of each column),
\code{partitions} (whether the fit stored them) and \code{note} (the text of the note,
or \code{NULL}). The print method returns its argument invisibly.}
\references{Geyer, C. J. (1992). Practical Markov chain Monte Carlo. Statistical
Science 7, 473-483.}
\seealso{\code{\link{partition_estimate}}, \code{\link{plot.torvane}},
  \code{\link{predict.torvane}}}
\examples{
set.seed(1)
y <- c(rnorm(40, -2, 0.6), rnorm(40, 2, 0.6))
model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)
fit <- torvane(y, K = 0, model_spec = model,
               sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
               n_iter = 300, burnin = 100, step = 0, return_partitions = TRUE)
summary(fit)

## A multivariate Pitman-Yor fit without split-and-merge moves may keep its single
## starting cluster; print() and summary() then say so. (SAM = FALSE on purpose here.)
X <- as.matrix(iris[, 1:4])
stuck <- torvane(X, K = 0, model_spec = specify_model("MGaussian"),
                 n_iter = 100, burnin = 50, step = 0)
stuck
}
