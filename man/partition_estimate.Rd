\name{partition_estimate}
\alias{partition_estimate}
\alias{print.torvane_partition}
\title{Partition estimate: the clustering that minimises the posterior expected loss}
\description{From the stored partitions of a fit (or any matrix of sampled partitions),
finds the partition of the items that minimises the posterior expected variation of
information (VI) or Binder loss, by a randomised greedy search over all partitions of
the items, not only the stored ones.}
\usage{
partition_estimate(x, loss = c("VI", "binder"), a = 1, max_clusters = 0, runs = 16)
\method{print}{torvane_partition}(x, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{torvane}} run with \code{return_partitions = TRUE}
    (or several chains of one, whose stored partitions are pooled), or a numeric matrix with one partition per row and one item per column. Labels
    may be any whole numbers (0-based, 1-based or others): they are only compared for
    equality. Missing, infinite or fractional labels are refused. For the print
    method, the result of \code{partition_estimate}.}
  \item{loss}{\code{"VI"} (the default) or \code{"binder"}.}
  \item{a}{the weight of the two kinds of mistake, in the open interval (0, 2); 1
    gives the usual losses. Below 1 a cluster split in the estimate costs less than one
    merged, so the estimate has more clusters; above 1, fewer.}
  \item{max_clusters}{the most clusters the estimate may have; 0, the default, sets no
    limit.}
  \item{runs}{the number of starts of the search, at least 1.}
  \item{...}{not used.}
}
\details{
For an estimate e and a partition p of n items, with e's clusters j of sizes n_j, p's
clusters l of sizes m_l and n_jl items in both j and l:
\itemize{
  \item VI_a(e, p) = a H(e | p) + (2 - a) H(p | e), conditional entropies in natural
    logarithms, with the entropy of counts c summing to n taken as
    log n - (1/n) sum c log c. At a = 1 it is the variation of information; it lies
    between 0 and 2 log n.
  \item Binder_a(e, p) = sum over the pairs of items i < j of a [i, j together in p,
    apart in e] + (2 - a) [apart in p, together in e]: a count of pairs, not a share of
    them. At a = 1 it is the number of pairs on which e and p disagree.
}
The posterior expected loss of e is the exact mean of its loss to each stored
partition: VI from the contingency table of e with each stored partition (not the
lower bound through the similarity matrix), Binder from the pairwise co-clustering
counts. Stored partitions that are the same (up to their labels) are counted once with
their multiplicity, which is exact.

The search (after Dahl, Johnson and \enc{Müller}{Mueller}, 2022) makes \code{runs}
starts, in turn of four kinds: a sequential allocation, which takes the items one by one
in a random order and gives each the cluster, existing or new, that lowers the expected
loss of the items placed so far most; a stored partition; all items in one cluster; and
another stored partition (the stored partitions come in a random order, the more
frequent ones tending to come first, none twice before all have come). From each start
it sweeps over the items in random orders, moving each to the cluster, existing or new,
that lowers the loss most, until a sweep moves nothing; then it takes each cluster apart
in turn and allocates its items again, keeping the result only where the loss falls, and
sweeps again, until neither step lowers the loss. The result is the best partition
reached over all starts (the first found, on ties). Moves of single items cannot cross
some ridges of these losses, so each kind of start reaches minima that the others miss;
with the default 16 starts the search found the minimum over all partitions in all of
36,000 estimates (900 sets of 5 to 60 partitions of 5 to 9 items, two thirds scattered
about one partition and a third drawn at random; both losses, a from 0.25 to 1.75, four
seeds), and missed it in 3 of 24,000 estimates (all VI at a = 1) on 600 sets of only 3
to 8 partitions drawn at random, where the posterior is nearly flat.

Moving one item costs time in proportion to the number of distinct stored partitions
times the clusters involved, and the memory grows with the number of items times the
number of distinct stored partitions (some 12 bytes for each); no n x n matrix is
formed. On 10,000 items and 1,000 stored partitions an estimate takes seconds (see the
package README). The random orders come from R's generator, so the estimate repeats
under \code{\link{set.seed}}; a long search can be interrupted.
}
\value{An object of class \code{"torvane_partition"}, a list with
\item{labels}{integer labels 1..k of the n items, numbered by decreasing cluster size
  (ties in order of first appearance).}
\item{expected_loss}{the posterior expected loss of \code{labels}, as
  \code{\link{expected_loss}} gives it.}
\item{loss, a}{the loss and its weight.}
\item{sizes}{the cluster sizes, largest first.}
}
\references{
Dahl, D. B., Johnson, D. J. and \enc{Müller}{Mueller}, P. (2022). Search algorithms and
loss functions for Bayesian clustering. \emph{Journal of Computational and Graphical
Statistics} 31, 1189--1201.

Wade, S. and Ghahramani, Z. (2018). Bayesian cluster analysis: point estimation and
credible balls. \emph{Bayesian Analysis} 13, 559--626.
}
\seealso{\code{\link{expected_loss}}, \code{\link{credible_ball}},
\code{\link{compute_similarity_matrix}}.}
\examples{
set.seed(1)
y <- c(rnorm(20, -2, 0.5), rnorm(20, 2, 0.5))
model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 0.5)
fit <- torvane(y, K = 0, model_spec = model,
               sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
               n_iter = 300, burnin = 200, step = 0, return_partitions = TRUE)
est <- partition_estimate(fit)
est
table(est$labels, group = rep(1:2, each = 20))

## Binder's loss, and a weight that favours fewer clusters
partition_estimate(fit, loss = "binder")$sizes
partition_estimate(fit, a = 1.5)$sizes

## Any matrix of partitions, in any labels
P <- rbind(c(1, 1, 2, 2, 3), c(5, 5, 7, 7, 7), c(0, 0, 1, 1, 1))
partition_estimate(P)$labels
}
