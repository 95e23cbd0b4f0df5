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
\code{alpha0} below D is raised by D with a warning; one equal to D is an error. A
dense \code{alpha0} drawn from its hyperprior (D plus a Gamma(\code{A1}, \code{A2})
draw) is always used, even when the draw is too small to change D in double precision.
Values outside the model's domain (non-positive shapes, rates, variances or
concentrations, a discount outside [0, 1), scale matrices that are not symmetric
positive definite) stop with an error naming the setting.

\subsection{Values beyond double range}{
Vague baselines and hyperpriors reach component parameters beyond double range now
and then: a Gaussian variance 1/tau with tau ~ Gamma(\code{alpha0}, \code{beta0})
that overflows, or a Poisson rate too large for an unsigned 32-bit count. The
simulated values then really cannot be represented, and the call stops with an error
that says so and what to change. Where the offending parameters were drawn from
hyperpriors (\code{hyperpar_baseline = TRUE}) the message shows the values drawn and
names the hyperprior arguments to move; otherwise it names the fixed ones.

How often the defaults of \code{\link{specify_model}} stop, measured over 1000 calls
(seeds 1 to 1000) with \code{n = 100}, \code{K = 0} (\code{alpha = 1}) and, for
\code{"MGaussian"}, \code{D = 2}:
\tabular{lll}{
  \bold{model} \tab \bold{stops} \tab \bold{stops with other hyperpriors} \cr
  \code{"Gaussian"} (unknown variance) \tab 5 \tab \cr
  \code{"Gaussian"}, \code{hyperpar_baseline = TRUE} \tab 448 \tab 1 with \code{A1 = L1 = 1};
    0 with \code{A1 = L1 = 2} \cr
  \code{"MGaussian"}, diagonal \tab 9 \tab \cr
  \code{"MGaussian"}, diagonal, \code{hyperpar_baseline = TRUE} \tab 489 \tab 0 with \code{A1 = L1 = 1} \cr
  \code{"MGaussian"}, \code{dense = TRUE} (\code{alpha0} raised to D + 0.01) \tab 0 \tab \cr
  \code{"MGaussian"}, \code{dense = TRUE}, \code{hyperpar_baseline = TRUE}, \code{nu0 = 2}
    or \code{nu0 = 1.05} \tab 0 \tab \cr
  \code{"Poisson"} \tab 0 \tab \cr
  \code{"Poisson"}, \code{hyperpar_baseline = TRUE} \tab 48 \tab 0 with \code{B1 = 1}
}
More groups (larger \code{n} or \code{alpha}) mean more draws and more stops. What to
change:
\itemize{
  \item Fixed baseline: a larger \code{alpha0} (such as 1 or more) for the Gaussian
    kernels, where \code{alpha0 = 0.01} puts much of the precisions' mass near 0; for
    \code{"Poisson"}, a smaller \code{alpha0} or a larger \code{beta0}.
  \item Sampled baseline: the default shapes \code{A1 = B1 = L1 = 0.1} pile the draws of
    \code{alpha0}, \code{beta0} and \code{lambda0} up at 0. For the Gaussian kernels
    an \code{alpha0} or \code{lambda0} near 0 is what overflows: use \code{A1} and
    \code{L1} of 1 or more (or smaller rates \code{A2}, \code{L2}); a large
    \code{beta0} also spreads the variances (a larger \code{B2} pulls it down). For
    \code{"Poisson"} a \code{beta0} near 0 gives huge rates: use \code{B1} of 1 or
    more (or a smaller \code{B2}), or pull \code{alpha0} down with a smaller
    \code{A1} or a larger \code{A2}.
  \item Dense \code{"MGaussian"} with a sampled baseline: \code{nu0} must exceed
    D - 1, so its default 0.1 serves only D = 1; give it. A \code{nu0} just above
    D - 1 draws nearly singular \code{inv(B0)}, i.e. huge covariances and data of
    huge magnitude: in the calls above the largest absolute value of a data set
    exceeded 5e8 in half of them and 3e22 in one in ten with \code{nu0 = 1.05}, against
    260 and 1e6 with \code{nu0 = 2}; a larger
    \code{nu0} or a smaller \code{Psi0} keeps them moderate, and a larger \code{L1}
    keeps \code{lambda0} away from 0.
}
}}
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
