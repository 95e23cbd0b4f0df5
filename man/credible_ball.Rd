\name{credible_ball}
\alias{credible_ball}
\alias{print.torvane_credible_ball}
\title{Credible ball around a partition estimate}
\description{The smallest ball around an estimate, in the VI or Binder distance, that
holds a given share of the stored partitions, with the partitions that bound it
(Wade and Ghahramani, 2018).}
\usage{
credible_ball(x, estimate, level = 0.95, loss = "VI")
\method{print}{torvane_credible_ball}(x, ...)
}
\arguments{
  \item{x}{a fit run with \code{return_partitions = TRUE} (or several chains of one,
    pooled), or a numeric matrix with one
    stored partition per row, as for \code{\link{partition_estimate}}. For the print
    method, the result of \code{credible_ball}.}
  \item{estimate}{the centre: the result of \code{\link{partition_estimate}} or a
    vector of labels, one per item.}
  \item{level}{the share of the stored partitions the ball must hold, in (0, 1).}
  \item{loss}{the distance: \code{"VI"} or \code{"binder"}, at a = 1 (see
    \code{\link{partition_estimate}} for their scaling).}
  \item{...}{not used.}
}
\details{The radius is the smallest distance d such that at least \code{level} of the
stored partitions lie within d of the estimate. Among the stored partitions in the
ball, the horizontal bound holds those farthest from the estimate; the upper vertical
bound, those with the fewest clusters (towards the partition with one cluster, the top
of the partition lattice) and among them the farthest; the lower vertical bound, those
with the most clusters and among them the farthest.}
\value{An object of class \code{"torvane_credible_ball"}, a list with
\item{radius}{the radius.}
\item{level, loss}{as given.}
\item{horizontal, upper, lower}{the bounds, each a list with \code{partitions} (an
  integer matrix, one distinct partition per row, labelled 1..k by decreasing cluster
  size), \code{draws} (for each row, the first stored partition equal to it),
  \code{distance} (its distance from the estimate) and \code{n_clusters} (the number of
  clusters of each row).}
\item{distances}{the distance of each stored partition from the estimate.}
}
\references{Wade, S. and Ghahramani, Z. (2018). Bayesian cluster analysis: point
estimation and credible balls. \emph{Bayesian Analysis} 13, 559--626.}
\seealso{\code{\link{partition_estimate}}.}
\examples{
set.seed(1)
y <- c(rnorm(20, -2, 0.5), rnorm(20, 2, 0.5))
model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 0.5)
fit <- torvane(y, K = 0, model_spec = model,
               sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
               n_iter = 300, burnin = 200, step = 0, return_partitions = TRUE)
est <- partition_estimate(fit)
ball <- credible_ball(fit, est)
ball
ball$upper$partitions          # the coarsest partitions in the ball
}
