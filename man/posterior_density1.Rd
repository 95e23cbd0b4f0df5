\name{posterior_density1}
\alias{posterior_density1}
\title{Posterior predictive density on a grid}
\description{Evaluates the mixture density given by one stored parameter draw of a fit
on a grid of points, for one coordinate of the data.}
\usage{posterior_density1(draw, hyperpars, grid, dim)}
\arguments{
  \item{draw}{one element of the \code{atoms} list of a fit (\code{return_atoms =
    TRUE}): the weights \code{w} and the component parameters.}
  \item{hyperpars}{the \code{hyperpars} element of the same fit.}
  \item{grid}{numeric vector of evaluation points.}
  \item{dim}{the coordinate of multivariate Gaussian data (0-based); ignored by the
    other kernels.}
}
\details{For a finite mixture (\code{hyperpars$K > 0}) the density at x is the sum of
the weights times the component densities: Normal for the \code{"Gaussian"} kernel and
for each coordinate of the \code{"MGaussian"} kernel (the coordinate's variance taken
from the inverse of each precision matrix when the covariance is unstructured), and
Poisson for the \code{"Poisson"} kernel. A Pitman-Yor draw (\code{K = 0}) has one
weight more than components; it belongs to a new cluster, whose density is the prior
predictive density of the baseline (Normal, Student-t or negative binomial). Baseline
values are taken from \code{hyperpars} when they are fixed and from the draw when they
were sampled. The other kernels have no density here and give 1 at every point.
A point that no component can produce has density 0, and so has a negative count
under the Poisson kernel. Values at the edges of double precision give the limits of
the densities, never \code{NaN}. A component stored with an infinite variance (a
precision drawn for an empty component under a very diffuse prior can underflow to 0)
or a Poisson component with an infinite rate adds nothing: its density is 0
everywhere. A component with a variance of 0 (a fit stores the smallest normal double
instead, but a hand-built draw may hold 0) is a point mass: its density is \code{Inf} at its mean and
0 elsewhere. The new cluster of a Pitman-Yor draw likewise has density 0 everywhere
when \code{lambda0} is 0 (or so small that its reciprocal overflows), and is a point
mass at \code{mu0} when \code{beta0} (or the scale of \code{B0}) is too small to give
it any spread; under the Poisson kernel it has density 0 when \code{beta0} is 0 and
puts all its mass at the count 0 when \code{alpha0} is 0 or \code{beta0} infinite.
For the \code{"MGaussian"} kernel \code{dim} must be a row of the draw's \code{mu}.}
\value{A one-column matrix with one density value per grid point.}
\examples{
set.seed(2)
y <- c(rnorm(50, -2), rnorm(50, 2))
fit <- torvane(y, K = 2, model_spec = specify_model("Gaussian", sigma2 = 1),
               sampler_spec = specify_sampler(gibbs = TRUE), n_iter = 200, burnin = 100,
               step = 0, return_atoms = TRUE)
grid <- seq(-5, 5, by = 0.1)
dens <- sapply(fit$atoms, function(a) posterior_density1(a, fit$hyperpars, grid, 0))
plot(grid, rowMeans(dens), type = "l", ylab = "posterior mean density")
# a hand-built Pitman-Yor draw: two components and the weight of a new cluster
draw <- list(w = c(0.5, 0.4, 0.1), mu = c(-1, 1))
hp <- list(K = 0, kernel = "Gaussian", sigma2 = 0.5, mu0 = 0, lambda0 = 0.1)
posterior_density1(draw, hp, c(-1, 0, 1), 0)
}
