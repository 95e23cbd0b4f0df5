\name{generate_data}
\alias{generate_data}
\title{Simulate a data set from a mixture model}
\description{Draws a partition and data from a finite (\code{K > 0}) or Pitman-Yor
(\code{K = 0}) mixture model given by a model specification.}
\usage{generate_data(n, K, model = NULL, D = 1, mean_trials = 10)}
\arguments{
  \item{n}{number of observations.}
  \item{K}{number of components; 0 for a Pitman-Yor model.}
  \item{model}{a model specification from \code{\link{specify_model}}, or \code{NULL}
    for \code{specify_model()}.}
  \item{D}{dimension of multivariate data.}
  \item{mean_trials}{mean number of trials of Binomial data.}
}
\value{A list with the simulated data \code{y} and the true labels \code{groups}.}
