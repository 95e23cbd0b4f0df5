\name{compute_similarity_matrix}
\alias{compute_similarity_matrix}
\title{Posterior similarity (co-clustering) matrix}
\description{For stored partitions, one per row, computes for each pair of
observations the fraction of partitions in which they share a label.}
\usage{compute_similarity_matrix(partitions)}
\arguments{
  \item{partitions}{a numeric matrix of labels (whole numbers from 0 to 4294967295),
    one stored partition per row and one observation per column, such as the element
    \code{c} of a fit with \code{return_partitions = TRUE}. Labels are only compared
    for equality, so 0-based and 1-based labels give the same result. At least one
    row is needed, and at most 65535 columns.}
}
\value{An n x n symmetric matrix (n the number of columns) whose entry (i, j) is the
fraction of rows in which observations i and j carry the same label; the diagonal is
0, since an observation is not paired with itself.}
\examples{
set.seed(1)
y <- c(rnorm(20, -2), rnorm(20, 2))
fit <- torvane(y, K = 2, sampler_spec = specify_sampler(gibbs = TRUE), n_iter = 500,
               burnin = 200, step = 0, return_partitions = TRUE)
S <- compute_similarity_matrix(fit$c)
dim(S)
round(S[c(1, 2, 21), c(1, 2, 21)], 2)   # within and across the two groups
}
