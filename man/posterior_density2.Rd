\name{posterior_density2}
\alias{posterior_density2}
\title{Bivariate posterior predictive density on a grid}
\description{Evaluates the bivariate marginal density of two coordinates given by one
stored parameter draw of a fit on the grid formed by two vectors of points.}
\usage{posterior_density2(draw, hyperpars, x_grid, y_grid, d1, d2)}
\arguments{
  \item{draw}{one element of the \code{atoms} list of a fit.}
  \item{hyperpars}{the \code{hyperpars} element of the same fit.}
  \item{x_grid, y_grid}{numeric vectors of evaluation points.}
  \item{d1, d2}{the two coordinates (0-based).}
}
\value{A matrix with one row per point of \code{x_grid} and one column per point of
\code{y_grid}.}
