\name{priorK}
\alias{priorK}
\title{Prior of the number of clusters under a Pitman-Yor process}
\description{Computes the prior probability of 1, 2, ..., n clusters among n
observations under a Pitman-Yor process with concentration \code{alpha} and discount
\code{delta} (with \code{delta = 0}, a Dirichlet process).}
\usage{priorK(alpha, delta, n)}
\arguments{
  \item{alpha}{concentration, finite and greater than 0.}
  \item{delta}{discount, in [0, 1).}
  \item{n}{number of observations, from 1 to 2147483647.}
}
\details{The probabilities follow from the sequential (Chinese restaurant) form of the
process, computed exactly in log space: observation i + 1 joins one of k existing
clusters with probability (i - k delta) / (alpha + i) and opens a new one with
probability (k delta + alpha) / (alpha + i). Memory grows linearly with \code{n}; the
time grows with \code{n} times the spread of the distribution (probabilities below
the smallest double are not carried), so large concentrations and discounts near 1
take longest. A long computation can be interrupted.}
\value{An n x 1 matrix whose row k is the prior probability of exactly k clusters;
the rows sum to 1. Probabilities below the smallest positive double are 0.}
\examples{
p <- priorK(1, 0, 5)
p * 120                          # unsigned Stirling numbers: 24, 50, 35, 10, 1
sum(seq_along(p) * p)            # expected number of clusters
plot(priorK(2, 0.5, 200), type = "h", xlab = "clusters", ylab = "prior probability")
}
