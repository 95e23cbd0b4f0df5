\name{posterior_density2}
\alias{posterior_density2}
\title{Bivariate posterior predictive density on a grid}
\description{Evaluates the bivariate marginal density of two coordinates given by one
stored parameter draw of a multivariate Gaussian (\code{"MGaussian"}) fit on the grid
formed by two vectors of points.}
\usage{posterior_density2(draw, hyperpars, x_grid, y_grid, d1, d2)}
\arguments{
  \item{draw}{one element of the \code{atoms} list of a fit.}
  \item{hyperpars}{the \code{hyperpars} element of the same fit.}
  \item{x_grid, y_grid}{numeric vectors of evaluation points of coordinates \code{d1}
    and \code{d2}.}
  \item{d1, d2}{the two coordinates (0-based). They must differ for the unstructured
    covariance.}
}
\details{Each component contributes its weight times the bivariate Normal density of
the two coordinates; a Pitman-Yor draw (\code{hyperpars$K = 0}) adds its last weight
times the bivariate prior predictive density of a new cluster. A component stored
with an infinite variance in either coordinate, or with an infinite mean, adds nothing;
values at the edges of double precision give the limits described in
\code{\link{posterior_density1}}, never \code{NaN}. Only draws of \code{"MGaussian"}
fits have this density: a \code{hyperpars} of another kernel, or without the entry
\code{"dense"} that such a fit records, is refused with an error, as are coordinates
beyond the rows of the draw's \code{mu}. Summed over one grid
(times its spacing) the result gives the density of \code{\link{posterior_density1}}
for the other coordinate.}
\value{A matrix with one row per point of \code{x_grid} and one column per point of
\code{y_grid}; entry (i, j) is the density at (\code{x_grid[i]}, \code{y_grid[j]}).}
\examples{
# a hand-built draw with unstructured covariance: two components in 2 dimensions
draw <- list(w = c(0.6, 0.4), mu = matrix(c(-1, -1, 1.5, 1), 2),
             Prec = array(c(2, 1, 1, 2, 1, 0, 0, 4), c(2, 2, 2)))
hp <- list(K = 2, kernel = "MGaussian", D = 2, dense = TRUE)
g <- seq(-4, 4, by = 0.1)
f <- posterior_density2(draw, hp, g, g, 0, 1)
contour(g, g, f)
sum(f) * 0.1^2   # close to 1
}
