\name{compute_similarity_matrix}
\alias{compute_similarity_matrix}
\title{Posterior similarity (co-clustering) matrix}
\description{For stored partitions, one per row, computes for each pair of
observations the fraction of partitions in which they share a label.}
\usage{compute_similarity_matrix(partitions)}
\arguments{
  \item{partitions}{a numeric matrix (or data frame) of labels (whole numbers from 0 to
    4294967295), one stored partition per row and one observation per column: the
    element \code{c} of a fit run with \code{return_partitions = TRUE}, or
    \code{\link{partitions}(fit)}; or several chains from
    \code{\link{torvane}(..., chains = )}, whose stored partitions are pooled. Labels
    are only compared for equality, so 0-based and 1-based labels give the same result.
    At least one row is needed, and at most 65535 columns.}
}
\details{The matrix is read as it is given: rows are partitions, columns are
observations. Without \code{return_partitions = TRUE} the element \code{c} of a fit is
the final allocation alone, an n x 1 matrix, which reads as n partitions of a single
observation: the result is then a 1 x 1 matrix holding 0, with no warning. Refit with
\code{return_partitions = TRUE} (the final allocation alone, as one partition, is
\code{t(fit$c)}).

The result takes 8 n^2 bytes (12.8 GB at n = 40,000), and the labels 6 bytes each while
it is computed. Before anything is allocated, a matrix larger than the session allows
is refused with an error that names its size and the limit: by default half the
machine's physical memory, or \code{options(torvane.memory_limit = bytes)}. The
operating system would otherwise end the whole R session, with every object in it,
when the memory is filled. Take a subsample of the observations (columns) instead:
\code{plot(fit, type = "similarity")} draws the co-clustering probabilities of a
sample of rows stratified by the estimated clusters when n is large, forming only the
sample's matrix.}
\value{An n x n symmetric matrix (n the number of columns) whose entry (i, j) is the
fraction of rows in which observations i and j carry the same label; the diagonal is
0, since an observation is not paired with itself.}
\examples{
## From a fit to a clustering: two groups of 20 observations, Pitman-Yor mixture
set.seed(1)
y <- c(rnorm(20, -2, 0.5), rnorm(20, 2, 0.5))
model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 0.5)
fit <- torvane(y, K = 0, model_spec = model,
               sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
               n_iter = 300, burnin = 200, step = 0, return_partitions = TRUE)
P <- fit$c                        # stored partitions: 300 x 40, labels from 0
dim(P)
S <- compute_similarity_matrix(P) # 40 x 40 co-clustering probabilities
round(S[c(1, 2, 21), c(1, 2, 21)], 2)   # within and across the two groups

## A partition cut from S: average-linkage tree on 1 - S, cut at 1/2 (pairs that
## share a cluster in fewer than half of the draws end up apart)
tree <- hclust(as.dist(1 - S), method = "average")
cut_S <- cutree(tree, h = 0.5)
table(cut_S, group = rep(1:2, each = 20))

## Or the stored partition closest to S (least squares over the pairs), its
## labels renumbered 1, 2, ... in order of appearance
pairs <- upper.tri(S)
loss <- apply(P, 1, function(p) sum((outer(p, p, "==") - S)[pairs]^2))
closest <- match(P[which.min(loss), ], unique(P[which.min(loss), ]))
table(closest, group = rep(1:2, each = 20))

## Without return_partitions, c is the final allocation as an n x 1 matrix: read as
## 40 partitions of one observation, it gives a 1 x 1 matrix
fit1 <- torvane(y, K = 0, model_spec = model, n_iter = 10, burnin = 0, step = 0)
dim(fit1$c)
compute_similarity_matrix(fit1$c)
}
