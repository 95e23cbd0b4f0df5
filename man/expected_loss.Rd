\name{expected_loss}
\alias{expected_loss}
\title{Posterior expected loss of given partitions}
\description{The mean, over stored partitions, of the VI or Binder loss of one or more
given partitions.}
\usage{expected_loss(x, partitions, loss = "VI", a = 1)}
\arguments{
  \item{x}{a fit run with \code{return_partitions = TRUE} (or several chains of one,
    pooled), or a numeric matrix with one
    stored partition per row, as for \code{\link{partition_estimate}}.}
  \item{partitions}{a vector of labels (one partition), a numeric matrix with one
    partition per row, or the result of \code{\link{partition_estimate}}; one label per
    item, in any whole numbers.}
  \item{loss}{\code{"VI"} or \code{"binder"}.}
  \item{a}{the weight of the two kinds of mistake, in (0, 2).}
}
\details{The losses and their scaling are those of \code{\link{partition_estimate}}:
the variation of information in natural logarithms (entropies of shares of the n
items), Binder's loss as a count of pairs of items. Each value is computed exactly from
the contingency table of the given partition with every stored partition.}
\value{A numeric vector with one expected loss per given partition.}
\examples{
P <- rbind(c(1, 1, 2, 2), c(1, 1, 1, 2), c(1, 1, 2, 2))
expected_loss(P, c(1, 1, 2, 2))                     # (0 + VI to row 2 + 0) / 3
expected_loss(P, rbind(c(1, 1, 2, 2), c(1, 2, 3, 4)), loss = "binder")
}
