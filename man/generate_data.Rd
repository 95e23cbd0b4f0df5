\name{generate_data}
\alias{generate_data}
\title{Simulate a data set from a mixture model}
\description{Draws a partition and data from a finite (\code{K > 0}) or Pitman-Yor
(\code{K = 0}) mixture model given by a model specification, with the true group of
every observation.}
\usage{generate_data(n, K, model = NULL, D = 1, mean_trials = 10)}
\arguments{
  \item{n}{number of observations.}
  \item{K}{number of components; 0 for a Pitman-Yor model. A given \code{alpha} vector
    sets the number of components of a finite model instead.}
  \item{model}{a model specification from \code{\link{specify_model}} (or a list with
    the same keys), or \code{NULL} for a Gaussian kernel with unknown variances.}
  \item{D}{dimension of \code{"MGaussian"} and \code{"MBernoulli"} data.}
  \item{mean_trials}{mean of the Poisson number of trials of each \code{"Binomial"}
    observation.}
}
\details{In this order the function draws the concentration and the discount when
they carry a hyperprior, a partition of the n observations (a Pitman-Yor urn, or
component weights from a Dirichlet distribution and a component per observation), the
baseline parameters when they carry a hyperprior (the same hyperpriors the fit uses),
and then, group by group, the group's parameters from the baseline followed by its
observations. The data come sorted by group. The same seed gives the same data set.

Settings missing from \code{model} take the values of a fit (see
\code{\link{specify_model}}, which lists them by kernel and says where they differ
here). A dense
\code{alpha0} below D is raised by D with a warning; one equal to D is an error.
Values outside the model's domain (non-positive shapes, rates, variances or
concentrations, a discount outside [0, 1), scale matrices that are not symmetric
positive definite) stop with an error naming the setting.}
\value{A list with the simulated data \code{y} (only for the kernels \code{"Gaussian"}
and \code{"Poisson"}: an n x 1 matrix; \code{"Binomial"}: an n x 2 matrix of successes
and trials; \code{"MBernoulli"}: an n x D matrix of 0 and 1; \code{"MGaussian"}: an n x
D matrix) and the labels \code{groups}, an n x 1 matrix of group numbers 1, 2, ... in
contiguous blocks.}
\examples{
set.seed(3)
sim <- generate_data(100, 0, specify_model("Gaussian", alpha = 1, mu0 = 0, lambda0 = 0.05,
                                           alpha0 = 3, beta0 = 1))
table(sim$groups)
sim2 <- generate_data(50, 3, specify_model("MGaussian", dense = TRUE, alpha0 = 5), D = 2)
head(sim2$y)
}
