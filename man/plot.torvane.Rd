\name{plot.torvane}
\alias{plot.torvane}
\title{Plots of a fit}
\description{Draws, in base graphics, the traces of a fit, its co-clustering
matrix, the data coloured by the partition estimate, or the posterior predictive
density.}
\usage{
\method{plot}{torvane}(x, type = c("trace", "similarity", "clusters", "density"),
     estimate = NULL, dims = c(1, 2), grid = NULL, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{torvane}}.}
  \item{type}{what to draw (below); \code{"trace"} by default.}
  \item{estimate}{the partition to order or colour by: a result of
    \code{\link{partition_estimate}} or one label per observation; \code{NULL} takes
    \code{partition_estimate(x)} as \code{\link{summary.torvane}} does.}
  \item{dims}{for \code{"density"} with two or more data columns, the two columns
    (1-based) whose joint density is drawn.}
  \item{grid}{for \code{"density"}: the points of the curve (one column), or a list of
    two vectors of points of the two columns in \code{dims}; \code{NULL} spans the
    data.}
  \item{...}{further graphical arguments for the main plot.}
}
\details{
\describe{
  \item{\code{"trace"}}{the log posterior and the number of clusters (Pitman-Yor fits)
    or of occupied components (finite fits with stored partitions) over the stored
    iterations; a finite fit without stored partitions shows the entropy of the
    allocation instead.}
  \item{\code{"similarity"}}{the co-clustering probabilities of
    \code{\link{compute_similarity_matrix}} as a heat map (white 0, dark blue 1), rows
    and columns ordered by the clusters of the estimate, which lines mark. Needs stored
    partitions.}
  \item{\code{"clusters"}}{the data coloured by the estimate: a strip chart per cluster
    for one column, a scatter plot for two (the Binomial kernel's successes and
    trials among them), a scatter plot matrix for more; the binary data of the
    \code{"MBernoulli"} kernel as an image with rows grouped by cluster.}
  \item{\code{"density"}}{the posterior predictive density, averaged over the stored
    parameter draws (\code{return_atoms = TRUE}) by \code{\link{posterior_density1}},
    with the pointwise 5 \% and 95 \% quantiles over the draws as a band: a curve for
    the Gaussian kernels and one-column \code{"MGaussian"} data, probabilities at the
    counts for the Poisson kernel; for two or more columns, contours of the mean joint
    density of the columns \code{dims} by \code{\link{posterior_density2}}, over the
    data (no band). The Binomial, multivariate Bernoulli and partition models have no
    density plot (\code{\link{predict.torvane}} gives the probabilities of given
    rows).}
}
What a type needs and the fit lacks is refused with an error that names the argument
of \code{\link{torvane}} that provides it. The device's layout and margins are left as
they were.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{summary.torvane}}, \code{\link{predict.torvane}}}
\examples{
set.seed(1)
X <- scale(as.matrix(faithful))
fit <- torvane(X, K = 0,
               model_spec = specify_model("MGaussian", dense = TRUE, alpha0 = 4),
               sampler_spec = specify_sampler(SAM = TRUE),
               n_iter = 200, burnin = 100, step = 0,
               return_atoms = TRUE, return_partitions = TRUE)
plot(fit)                        # traces
plot(fit, type = "similarity")
plot(fit, type = "clusters")
plot(fit, type = "density")

y <- c(rnorm(50, -2), rnorm(50, 2))
fit1 <- torvane(y, K = 3, sampler_spec = specify_sampler(gibbs = TRUE),
                n_iter = 200, burnin = 100, step = 0, return_atoms = TRUE)
plot(fit1, type = "density")     # with its 90 \% band
}
