\name{partitions}
\alias{partitions}
\alias{partitions.torvane}
\alias{partitions.torvane_chains}
\title{The stored partitions of a fit, with 1-based labels}
\description{The partitions a fit stored (\code{return_partitions = TRUE}), one per
stored iteration, with labels from 1 as the rest of R counts: the element \code{c}
of the fit plus 1.}
\usage{
partitions(x, ...)
\method{partitions}{torvane}(x, draws = NULL, items = NULL, ...)
\method{partitions}{torvane_chains}(x, draws = NULL, items = NULL, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{torvane}} run with \code{return_partitions = TRUE}, or
    several chains (\code{torvane(..., chains = )}), whose stored partitions are pooled
    chain after chain.}
  \item{draws}{the stored iterations (rows) to return, as R indexes them (positive
    numbers or a logical vector); \code{NULL} for all.}
  \item{items}{the observations (columns) to return, likewise; \code{NULL} for all.}
  \item{...}{not used.}
}
\details{A fit keeps its own format in \code{c}: 0-based labels, component indices of
a finite mixture or cluster labels of a Pitman-Yor mixture (not necessarily
consecutive). \code{partitions} gives label l of \code{c} as l + 1, so that its rows,
\code{initial_partition}, the partition estimates and the labels the methods take all
count from 1. Row s belongs to stored iteration s, as element s of \code{atoms} does;
in a Pitman-Yor fit, the cluster labelled l here is the component whose label in
\code{attr(x, "atom_labels")[[s]]} is l - 1.

\code{summary}, \code{plot} and \code{predict} read the stored partitions through
\code{partitions}. Taking \code{draws} and \code{items} forms only the rows and
columns asked for, which matters for a large fit: the whole matrix takes 4 bytes per
label (800 MB at n = 1,000,000 and 200 stored iterations), formed a block of columns at
a time.
A matrix larger than the session allows is refused before it is formed (see
\code{\link{compute_similarity_matrix}}). A fit without stored partitions is refused
naming \code{return_partitions}.}
\value{An integer matrix, one row per stored iteration asked for and one column per
observation asked for.}
\seealso{\code{\link{torvane}}, \code{\link{partition_estimate}}}
\examples{
set.seed(1)
y <- c(rnorm(20, -2, 0.5), rnorm(20, 2, 0.5))
fit <- torvane(y, K = 0, sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
               n_iter = 100, burnin = 50, step = 0, return_partitions = TRUE)
P <- partitions(fit)
dim(P)                                  # 100 x 40
all(P == fit$c + 1)                     # TRUE
partitions(fit, draws = 1:3, items = c(1, 2, 21))
table(partitions(fit, draws = 100))     # cluster sizes of the last stored iteration
}
