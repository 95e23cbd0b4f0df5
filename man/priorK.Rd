\name{priorK}
\alias{priorK}
\title{Prior of the number of clusters under a Pitman-Yor process}
\description{Computes the prior probability of 1, 2, ..., n clusters among n
observations under a Pitman-Yor process.}
\usage{priorK(alpha, delta, n)}
\arguments{
  \item{alpha}{concentration, greater than 0.}
  \item{delta}{discount, in [0, 1).}
  \item{n}{number of observations, at least 1.}
}
\value{An n x 1 matrix whose row k is the prior probability of k clusters.}
