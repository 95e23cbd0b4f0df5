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
  \item{type}{what to draw (below); \code{"trace"} by default; a unique abbreviation
    will do.}
  \item{estimate}{the partition to order or colour by: a result of
    \code{\link{partition_estimate}} or one label per observation; \code{NULL} takes
    \code{partition_estimate(x)} as \code{\link{summary.torvane}} does (computed once
    per fit and kept).}
  \item{dims}{for \code{"density"} with two or more data columns, the two columns
    (1-based) whose joint density is drawn.}
  \item{grid}{for \code{"density"}: the points of the curve (one column), or a list of
    two vectors of points of the two columns in \code{dims}; \code{NULL} spans the
    data.}
  \item{...}{graphical arguments for the main plot, which win over the plot's own:
    \code{main}, \code{xlab}, \code{ylab} (for \code{"trace"}, one or two: the
    panels' labels), \code{col} (the clusters' colours for \code{"clusters"}, the
    colour ramp for \code{"similarity"}, the curve's or contours' colour for
    \code{"density"}, the traces' colour for \code{"trace"}) and the like.}
}
\details{
\describe{
  \item{\code{"trace"}}{the log posterior and the number of clusters (Pitman-Yor fits)
    or of occupied components (finite fits with stored partitions) over the stored
    iterations; a finite fit without stored partitions shows the entropy of the
    allocation instead. A log posterior constant up to rounding (see
    \code{\link{summary.torvane}}) is drawn flat and said to be constant.}
  \item{\code{"similarity"}}{the co-clustering probabilities of
    \code{\link{compute_similarity_matrix}} as a heat map (white 0, dark blue 1, every
    colour within the sRGB gamut so that the ramp and its key are smooth), rows and
    columns ordered by the clusters of the estimate, which lines mark, and within a
    cluster by their mean co-clustering with its members, the firmest first. Needs
    stored partitions. Above 2,000 observations it draws a sample of 1,000 rows,
    stratified by the estimated clusters (each cluster its share, and at least 25 or
    all of its rows), evenly spaced within each cluster; the plot says so. Only the
    sample's matrix is formed, so that the picture takes the same time and memory at
    any n. A sample keeps what the picture is for: which observations sit firmly in
    their cluster and which waver, and between which clusters; the cluster-by-cluster
    mean co-clustering, the other small summary, would average exactly those away.}
  \item{\code{"clusters"}}{the data coloured by the estimate: for one column a
    histogram of the data stacked by cluster above a strip chart per cluster, for two a
    scatter plot (the Binomial kernel's successes and trials among them), for more a
    scatter plot matrix; the binary data of the \code{"MBernoulli"} kernel as an
    image with rows grouped and labelled by cluster and a key. Counts (Poisson,
    Binomial) get bins centred on whole numbers and their points spread off them, so
    that points at one count do not hide each other. Above 5,000 rows (1,000 for the
    binary image) the points are a stratified sample, said on the plot; the histogram
    holds all the data. The partition model has no data: its plot shows the sizes of
    the estimated clusters.}
  \item{\code{"density"}}{the posterior predictive density, averaged over the stored
    parameter draws (\code{return_atoms = TRUE}) by \code{\link{posterior_density1}},
    with the pointwise 5 \% and 95 \% quantiles over the draws as a band: a curve for
    the Gaussian kernels and one-column \code{"MGaussian"} data, over a rug of the
    data (above 5,000 rows, a histogram of them); probabilities at the counts for the
    Poisson kernel, beside the share of the data at each count. For two or more
    columns, the mean joint density of the columns \code{dims} by
    \code{\link{posterior_density2}} (their marginal, as the title says), with lines
    at the levels whose regions enclose 50, 90 and 99 \% of its mass on the grid,
    labelled, over the data (above 5,000 rows, an even sample of them). The Binomial,
    multivariate Bernoulli and partition models have no density plot
    (\code{\link{predict.torvane}} gives the probabilities of given rows). The
    densities are sized before they are computed: a grid times draws table (one
    column) or grid (two columns) larger than the session allows is refused with its
    size (see \code{\link{compute_similarity_matrix}}).}
}
What a type needs and the fit lacks is refused with an error that names the argument
of \code{\link{torvane}} that provides it. The device's layout and margins are left as
they were. No plot draws a random number: samples and the spread of points are
deterministic, so a plot repeats exactly and leaves the session's random number
stream as it was.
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
