\name{predict.torvane}
\alias{predict.torvane}
\title{Predictive densities, cluster probabilities and classes of new rows}
\description{For new observations (or, without \code{newdata}, the data of the fit), the
posterior predictive density, the posterior probability of joining each cluster of the
partition estimate, or the most probable of those clusters, averaged over the stored
parameter draws of a fit.}
\usage{
\method{predict}{torvane}(object, newdata, type = c("density", "cluster", "class"),
        estimate = NULL, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{torvane}} run with \code{return_atoms = TRUE}
    (and \code{return_partitions = TRUE} for \code{type = "cluster"}).}
  \item{newdata}{the new observations, in the form of the fitted data: a vector (or
    one-column matrix) for the univariate kernels, a matrix or data frame with as many
    columns as the data for \code{"MGaussian"} and \code{"MBernoulli"} (0 and 1), two
    columns of successes and trials for \code{"Binomial"}; counts must be whole
    numbers from 0. Missing or infinite values are refused. Missing or \code{NULL}:
    the data of the fit (element \code{y}), as \code{predict.lm} gives the fitted
    values. Rows of none give an empty result.}
  \item{type}{\code{"density"} (the default), \code{"cluster"} or \code{"class"}; a
    unique abbreviation will do.}
  \item{estimate}{for \code{"cluster"} and \code{"class"}: the partition whose
    clusters are predicted, a result of \code{\link{partition_estimate}} or one label
    per observation (numbers or a factor); \code{NULL} takes
    \code{partition_estimate(object)} as \code{\link{summary.torvane}} does.}
  \item{...}{not used.}
}
\details{
Each stored draw s (an element of \code{atoms}) holds weights w_k and component
parameters theta_k; a Pitman-Yor draw has one weight more, that of the clusters not yet
opened, whose density is the prior predictive density of the baseline. The densities
are those \code{\link{posterior_density1}} and \code{\link{posterior_density2}} take,
computed by the same compiled code, here with all columns of a row at once: Normal
(from the precision's Cholesky factor for unstructured covariances), multivariate t,
products of Normal or Student-t densities, Poisson, negative binomial, Binomial,
beta-binomial, products of Bernoulli probabilities. Baseline values come from
\code{hyperpars} when fixed and from the draw when sampled.

\code{"density"} gives, for each new row x, the mean over the draws of
sum_k w_k f(x | theta_k): a density for continuous data, a probability for counts and
binary data. For one column it equals the mean over the draws of
\code{posterior_density1}, for two that of \code{posterior_density2} at the row.

\code{"cluster"} gives, for each new row x and each estimated cluster j,
\deqn{P(x \to j) = \frac{1}{S} \sum_s \sum_k p_{sk}(x) \frac{n_{skj}}{n_{sk}},}{P(x -> j) = mean over the draws s of sum_k p_sk(x) n_skj / n_sk,}
where p_sk(x) is proportional to w_k f(x | theta_k) over the components of draw s (the
new cluster of a Pitman-Yor draw included), n_sk is the number of observations in
component k in the stored partition of the same iteration and n_skj the number of them
in estimated cluster j: the probability that x joins a component, shared among the
estimated clusters of that component's members. No relabelling is needed. Component k
of a finite draw is label k - 1 of \code{c}; in a Pitman-Yor fit the labels of each
draw's components are recorded in \code{attr(object, "atom_labels")} (see
\code{\link{torvane}}). The probability of joining a component that holds no
observation (an empty component of a finite mixture, or a new cluster of a Pitman-Yor
mixture) belongs to no estimated cluster: it is returned as the attribute
\code{"unassigned"}, and each row's probabilities and its unassigned share add up to 1.
A row of density 0 under every component of some draw (which only draws at the edges
of double precision give) has \code{NA} probabilities.

\code{"class"} gives, for each row, the estimated cluster of the largest probability
(the first of equal ones), or \code{NA} where the unassigned share is larger: such a
row is more probably a cluster of its own than a member of any estimated cluster. This
is the \code{classification} beside mclust's \code{z}.

Estimated clusters are named by the labels of \code{estimate} (sorted): the columns of
\code{"cluster"} and the values of \code{"class"}, which is a factor when
\code{estimate} is one. The default estimate numbers its clusters 1, 2, ... by
decreasing size. It is computed once for a fit's stored partitions and kept for the
session, so that \code{summary}, \code{plot} and \code{predict} of one fit share it.

The result is sized before it is asked for: rows times clusters that would take more
than the session allows (see \code{\link{compute_similarity_matrix}}) are refused with
the size, asking for fewer rows at a time. The work grows as rows x draws x
components; the stored partitions are read in blocks, a few per draw.

A fit without stored draws is refused naming \code{return_atoms}, \code{"cluster"}
without stored partitions naming \code{return_partitions}, new rows of the wrong width
with the number of columns expected, and the partition model (\code{"partition"}),
which has no density.
}
\value{\code{"density"}: a numeric vector, one value per row. \code{"cluster"}: a
matrix with one row per row and one column per estimated cluster, with the attribute
\code{"unassigned"} (one share per row). \code{"class"}: one estimated cluster (or
\code{NA}) per row.}
\seealso{\code{\link{summary.torvane}}, \code{\link{posterior_density1}},
  \code{\link{partition_estimate}}}
\examples{
set.seed(1)
y <- c(rnorm(40, -2, 0.6), rnorm(40, 2, 0.6))
model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)
fit <- torvane(y, K = 0, model_spec = model,
               sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
               n_iter = 300, burnin = 100, step = 0,
               return_atoms = TRUE, return_partitions = TRUE)
grid <- seq(-6, 6, by = 0.01)
sum(predict(fit, grid)) * 0.01           # close to 1
p <- predict(fit, c(-2, 0, 2, 10), type = "cluster")
p                                        # 10 is far from both clusters
rowSums(p) + attr(p, "unassigned")       # 1
predict(fit, c(-2, 0, 2, 10), type = "class")  # NA: more probably a new cluster
table(predict(fit, type = "class"))      # the data of the fit

## Multivariate data, standardised as the fit saw them
X <- scale(as.matrix(iris[, 1:4]))
fit2 <- torvane(X, K = 0,
                model_spec = specify_model("MGaussian", dense = TRUE, alpha0 = 6),
                sampler_spec = specify_sampler(SAM = TRUE),
                n_iter = 200, burnin = 100, step = 0,
                return_atoms = TRUE, return_partitions = TRUE)
new <- scale(rbind(c(5.0, 3.4, 1.5, 0.2), c(6.5, 3.0, 5.5, 2.0)),
             center = attr(X, "scaled:center"), scale = attr(X, "scaled:scale"))
predict(fit2, new)
predict(fit2, new, type = "cluster")
}
