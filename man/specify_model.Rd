\name{specify_model}
\alias{specify_model}
\title{Model specification list}
\description{
Builds the named list that selects the kernel of a mixture model and holds its prior
and hyperprior settings. Only the keys that the chosen kernel and flags call for are
stored; apart from the kernel name nothing is validated here (the fit checks the
values it uses). Called without arguments it returns the model a fit uses when
\code{model_spec} is \code{NULL}.
}
\usage{
specify_model(kernel = "Gaussian", alpha = NULL, delta = 0,
              hyperpar_alpha = FALSE, hyperpar_delta = FALSE,
              a0 = 0.01, b0 = 15, lwr_bound = 0, upr_bound = 1,
              mu0 = NULL, lambda0 = 0.01, sigma2 = NULL,
              alpha0 = 0.01, beta0 = 0.01, dense = FALSE, B0 = NULL,
              hyperpar_baseline = FALSE, m0 = NULL, V0 = 10,
              L1 = 0.1, L2 = 0.1, A1 = 0.1, A2 = 0.1, B1 = 0.1, B2 = 0.1,
              nu0 = 0.1, Psi0 = NULL)
}
\arguments{
  \item{kernel}{\code{"Gaussian"}, \code{"MGaussian"}, \code{"Poisson"},
    \code{"Binomial"}, \code{"MBernoulli"}, or \code{"partition"} for the model
    without likelihood (a prior on partitions). Names are compared exactly, letter case
    included; any other name is an error, here and in \code{\link{torvane}} for a list
    built by hand.}
  \item{alpha}{Dirichlet parameter(s) of a finite mixture, or the concentration of a
    Pitman-Yor process.}
  \item{delta}{Pitman-Yor discount.}
  \item{hyperpar_alpha, hyperpar_delta}{place a hyperprior on \code{alpha} or
    \code{delta}.}
  \item{a0, b0}{hyperprior of \code{alpha}: Gamma(a0, b0) for finite mixtures, uniform
    on (a0, b0) for Pitman-Yor mixtures.}
  \item{lwr_bound, upr_bound}{uniform hyperprior of \code{delta}.}
  \item{mu0, lambda0}{baseline mean of the component means and its precision scaling.}
  \item{sigma2}{known variance (known spherical covariance for \code{"MGaussian"}).}
  \item{alpha0, beta0}{the two parameters of the baseline distribution (Gamma,
    Inverse-Gamma or Beta by kernel; Wishart degrees of freedom for dense
    \code{"MGaussian"}).}
  \item{dense}{\code{"MGaussian"} only: unstructured (\code{TRUE}) or diagonal/spherical
    covariance.}
  \item{B0}{Wishart scale matrix of the component precisions (dense \code{"MGaussian"}).}
  \item{hyperpar_baseline}{place hyperpriors on the baseline parameters.}
  \item{m0, V0}{Normal hyperprior of \code{mu0}.}
  \item{L1, L2}{Gamma hyperprior of \code{lambda0}.}
  \item{A1, A2}{Gamma hyperprior of \code{alpha0}.}
  \item{B1, B2}{Gamma hyperprior of \code{beta0}.}
  \item{nu0, Psi0}{Wishart hyperprior of \code{B0}; with \code{hyperpar_baseline = TRUE} and \code{dense = TRUE}, \code{nu0} must exceed the dimension minus one.}
}
\value{A named list (a model specification) for \code{\link{torvane}} and
\code{\link{generate_data}}.}
\examples{
names(specify_model())
names(specify_model("Poisson", hyperpar_baseline = TRUE))
try(specify_model("gaussian"))  # refused: the names are case-sensitive
}
