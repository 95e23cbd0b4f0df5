\name{posterior_density1}
\alias{posterior_density1}
\title{Posterior predictive density on a grid}
\description{Evaluates the mixture density given by one stored parameter draw of a fit
on a grid of points, for one coordinate of the data.}
\usage{posterior_density1(draw, hyperpars, grid, dim)}
\arguments{
  \item{draw}{one element of the \code{atoms} list of a fit.}
  \item{hyperpars}{the \code{hyperpars} element of the same fit.}
  \item{grid}{numeric vector of evaluation points.}
  \item{dim}{the coordinate of multivariate data (0-based).}
}
\value{A one-column matrix with one density value per grid point.}
