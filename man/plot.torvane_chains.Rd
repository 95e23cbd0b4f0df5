\name{plot.torvane_chains}
\alias{plot.torvane_chains}
\alias{predict.torvane_chains}
\title{Plots and predictions of several chains}
\description{The traces of chains from \code{\link{torvane}(..., chains = )} over each
other, their rank histograms, and the plots and predictions of a fit from every stored
draw of every chain.}
\usage{
\method{plot}{torvane_chains}(x, type = c("trace", "rank", "similarity", "clusters", "density"),
     estimate = NULL, ...)
\method{predict}{torvane_chains}(object, newdata, ...)
}
\arguments{
  \item{x, object}{chains from \code{\link{torvane}} with \code{chains > 1}.}
  \item{type}{what to draw (below); \code{"trace"} by default.}
  \item{estimate}{the partition to order or colour by, as for
    \code{\link{plot.torvane}}; \code{NULL} takes the partition estimate of all chains
    pooled (the one \code{\link{summary.torvane_chains}} shows).}
  \item{newdata}{the new observations, as for \code{\link{predict.torvane}}.}
  \item{...}{for \code{plot}, further graphical arguments (and, for the types a fit
    has, those of \code{\link{plot.torvane}}); \code{bins}, the number of bins of a rank
    histogram (20). For \code{predict}, the arguments of \code{\link{predict.torvane}}
    (\code{type}, \code{estimate}, ...).}
}
\details{
\describe{
  \item{\code{"trace"}}{one panel per label-free trace (the log posterior, the number
    of clusters or occupied components, the VI distance to the pooled estimate; see
    \code{\link{summary.torvane_chains}}), each chain in its own colour.}
  \item{\code{"rank"}}{the rank histograms of Vehtari et al. (2021): the draws of all
    chains are ranked together (tied draws share their mean rank), and each chain's
    ranks are drawn as a histogram, one row of panels per trace and one column per
    chain, with a dashed line at the height of a flat histogram. Chains that sample one
    distribution give flat histograms alike; a chain whose histogram leans to one side
    sits higher or lower than the others. Ties pile into one bin in every chain alike.}
  \item{\code{"similarity"}, \code{"clusters"}, \code{"density"}}{as
    \code{\link{plot.torvane}} draws them, from every stored partition and parameter
    draw of every chain.}
}
\code{predict} is \code{\link{predict.torvane}} on every stored draw of every chain,
with the pooled estimate for \code{type = "cluster"} unless \code{estimate} is given.
}
\value{\code{plot}: \code{x}, invisibly. \code{predict}: as \code{\link{predict.torvane}}.}
\references{Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and \enc{Bürkner}{Buerkner},
P.-C. (2021). Rank-normalization, folding, and localization: an improved R-hat for
assessing convergence of MCMC. \emph{Bayesian Analysis} 16, 667--718.}
\seealso{\code{\link{summary.torvane_chains}}, \code{\link{plot.torvane}},
  \code{\link{predict.torvane}}}
\examples{
set.seed(1)
y <- c(rnorm(40, -2, 0.6), rnorm(40, 2, 0.6))
model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)
chains <- torvane(y, K = 0, model_spec = model, n_iter = 300, burnin = 100, step = 0,
                  return_atoms = TRUE, return_partitions = TRUE, chains = 3)
plot(chains)                    # traces
plot(chains, type = "rank")     # rank histograms per chain and trace
plot(chains, type = "density")  # from the draws of all three chains
predict(chains, c(-2, 0, 2), type = "cluster")
}
