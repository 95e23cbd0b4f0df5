\name{specify_model}
\alias{specify_model}
\title{Model specification list}
\description{
Builds the named list that selects the kernel of a mixture model and holds its prior
and hyperprior settings. Only the keys that the chosen kernel and flags call for are
stored; apart from the kernel name and the form of each argument (a flag is
\code{TRUE} or \code{FALSE}, never \code{NA}; a number is a single number) nothing is
validated here (the fit checks the values it uses). Called without arguments it
returns the model a fit uses when \code{model_spec} is \code{NULL}.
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
  \item{alpha}{Dirichlet parameters of a finite mixture (one per component: a single
    value is not recycled), or the concentration of a Pitman-Yor process. For
    \code{NULL} see Details.}
  \item{delta}{Pitman-Yor discount.}
  \item{hyperpar_alpha, hyperpar_delta}{place a hyperprior on \code{alpha} or
    \code{delta}.}
  \item{a0, b0}{hyperprior of \code{alpha}: Gamma(a0, b0) for finite mixtures, uniform
    on (a0, b0) for Pitman-Yor mixtures.}
  \item{lwr_bound, upr_bound}{uniform hyperprior of \code{delta}.}
  \item{mu0, lambda0}{baseline mean of the component means and its precision scaling.}
  \item{sigma2}{known variance (known spherical covariance \code{sigma2} times the
    identity for \code{"MGaussian"} with \code{dense = FALSE}). \code{NULL} means an
    unknown variance (one per column for \code{"MGaussian"}) with the baseline
    \code{alpha0}, \code{beta0}; ignored with \code{dense = TRUE}.}
  \item{alpha0, beta0}{the two parameters of the baseline distribution (Gamma,
    Inverse-Gamma or Beta by kernel; Wishart degrees of freedom for dense
    \code{"MGaussian"}, where a fit raises a value below D by D: see Details). A fixed
    dense \code{alpha0} is taken at any size for which the terms of the log posterior
    that grow with it (nu times -0.5 log det B_k, and lgamma(nu / 2), over up to K or n
    components) stay in double range, and refused by name beyond it (about 2e302 for
    \code{iris} with K = 3); its scores take the differences of log-gamma values at
    alpha0 / 2 from Stirling's series, without cancellation. A Pitman-Yor fit with
    split-and-merge moves takes it up to 1e8, as a sampled one is truncated there:
    those moves weigh a proposal by differences of the components' log marginal
    likelihoods, terms of size alpha0 log(alpha0) whose rounding passes 1e-6 nats
    beyond it.}
  \item{dense}{\code{"MGaussian"} only: unstructured (\code{TRUE}) or diagonal/spherical
    covariance. The default, \code{FALSE}, gives the diagonal covariance (or the
    spherical one when \code{sigma2} is given).}
  \item{B0}{Wishart scale matrix of the component precisions (dense \code{"MGaussian"}).
    A fit holds it, and every component's \code{B0} plus scatter, exactly within a range
    of two bounds. First, (trace(B0) + the trace of the data's scatter matrix about their
    mean) times trace(B0^-1) must not exceed 1e50. That bounds, within a factor of D^2,
    the ratio of the largest eigenvalue of \code{B0} plus that scatter to the smallest
    eigenvalue of \code{B0}: a \code{B0} on the scale of the data's covariance, or many
    orders of magnitude below it, lies well inside. For \code{B0 = b I} the bound is
    exceeded where b falls below about D times the trace of the data's scatter matrix
    times 1e-50 (with 100 rows of unit spread in 3 dimensions, \code{b = 2e-47} runs and
    \code{1e-48} is refused; \code{1e-47} runs for most such samples, those whose
    scatter's trace stays below 333). Where the columns' units lie far apart (1e25, say),
    a \code{B0} on the scale of each column's variance exceeds it, its own condition
    number being their ratio squared, and no \code{B0} within the bound suits every
    column: as trace(B0^-1) is at least the inverse of the smallest eigenvalue of
    \code{B0}, every \code{B0} within it has its eigenvalues at least 1e-50 times the
    trace of the data's scatter matrix, above the variance of the columns of small
    units. Rescale the columns to comparable units (divide each by its standard
    deviation, say); the error says so. A \code{B0 = c I} that passes (c the mean of
    the columns' variances, say) costs the fit: it swamps the columns of small variance,
    so that no component can show their structure. On 100 rows whose first column holds
    two groups, N(0, 1) and N(8, 1), beside a column of noise in units 1e30 larger and a
    third N(0, 1), a Gibbs fit with K = 2 and that \code{B0} finds no groups (adjusted
    Rand index 0.00), where the columns divided by their standard deviations, with
    \code{B0 = I}, give 1.00.
    Second, the data must lie within a reach of 1e100 of \code{mu0} on
    the scale of \code{B0}: the sum over the columns of the largest distance of a row
    from \code{mu0} times the square root of that diagonal entry of B0^-1 (rows some
    1e100 standard deviations of \code{B0} from \code{mu0}: a \code{mu0} far from the
    data, or rows that coincide in some column, where the first bound does not hold
    their spread against \code{B0}). Input beyond either bound is refused before any
    random number is drawn, with an error that names \code{B0} or \code{mu0} and says
    what to change; there the log posterior and the scores would be off by up to
    thousands of nats, or not numbers. With \code{hyperpar_baseline = TRUE} the sampled
    \code{mu0} and \code{B0} are truncated to the range: a draw of \code{mu0} or a
    proposal of \code{B0} beyond it is rejected, so the fit samples the posterior
    truncated to the range, and a fit in which that happened ends with a warning that
    gives how many were rejected. The hyperprior of \code{B0} is refused where it holds
    \code{B0} beyond the range whatever the data say (see \code{nu0, Psi0}); a
    hyperprior merely centred beyond it runs where the data decide.}
  \item{hyperpar_baseline}{place hyperpriors on the baseline parameters.}
  \item{m0, V0}{Normal hyperprior of \code{mu0}. For dense \code{"MGaussian"},
    \code{V0} must lie within [1e-300, 1e300] and the starting \code{mu0} within
    1e300 \code{V0} of \code{m0} in each column (the update of \code{mu0} takes
    1 / V0 and (m0 - mu0) / V0), and the starting \code{mu0} where the log density
    -|mu0 - m0|^2 / (2 V0) is a double. With all rows in one component (a partition
    every chain can visit) the data hold \code{mu0} as a Student t about their mean,
    whose scale grows as 1 / sqrt(lambda0), and leave \code{lambda0} its prior
    Gamma(L1, L2); so \code{mu0}'s posterior far from the data along m0 - mean goes as
    d^-(2 L1 + D) exp(-(|m0 - mean| - d)^2 / (2 V0)) at a distance d from them (more
    components hold it tighter): where f = V0 (2 L1 + D) / |m0 - mean|^2 is below 1/4
    it has a mode near \code{m0} and a trough where the pulls of the data and of the
    prior balance. A chain whose draws of \code{mu0} stay below the trough stays by the
    data, which decide where \code{mu0} goes; from one draw beyond it the chain climbs
    to the mode. The hyperprior is refused where that mode lies beyond the reach of the
    range at the starting \code{B0} and the draws of \code{mu0} by the data reach the
    trough, to 1e-6 of their law: with \code{lambda0} down to its start or to where
    Gamma(L1, L2) puts 1e-6 of its mass below, the prior's pull and the spread of the
    components' means included. That tail is heavy: with the default \code{L1 = 0.1},
    \code{lambda0} reaches 6e-60 and the draws some 1e30 times the data's spread, so
    that \code{m0} 1e110 from 20 unit rows is refused for \code{V0} below about 1e140;
    the error gives the smallest \code{V0} that runs. Elsewhere it runs, and the data
    decide where the chain goes (\code{m0} 1e110 from the data with f = 1e-4, or 1e101
    with \code{V0 = 1e300}, say); a chain that meets the range is truncated to it, and
    the fit warns.}
  \item{L1, L2}{Gamma hyperprior of \code{lambda0}. For dense \code{"MGaussian"} a
    sampled \code{lambda0} is truncated to [1e-250, 1e250] (a draw beyond is drawn
    again from its conditional truncated to the range, and counted), where its update
    stays in double range; its
    starting value must lie there, \code{L1} must not exceed 1e300 and \code{L2} times
    the starting value 1e300, and a hyperprior that holds \code{lambda0} beyond that
    range whatever the data say is refused: the data can only pull \code{lambda0}
    below Gamma(L1 + D S / 2, L2) (S the number of components: K, or up to n for a
    Pitman-Yor fit), refused where that law puts less than 1e-6 of its mass above
    1e-250 (\code{L2 = 1e300}, say), and refused where Gamma(L1, L2), which
    \code{lambda0} follows far above the data's own scale of it, puts less than 1e-6 of
    its mass below 1e250.}
  \item{A1, A2}{Gamma hyperprior of \code{alpha0} (of \code{alpha0 - D} for dense
    \code{"MGaussian"}, whose sampled \code{alpha0} is truncated to at most 1e8: beyond
    it the target of its slice moves, which sums log-gamma values of alpha0 / 2 over
    the components and takes their differences, loses digits, some eps alpha0
    log(alpha0) nats per component (1e-5 at 1e9); a slice move whose interval reaches
    beyond is counted and the fit warns). There the starting \code{alpha0} must not
    exceed 1e8, \code{A1} and \code{A2} 1e300. Far above the data's scale the data and
    the Wishart prior of \code{B0} hold \code{alpha0} down like alpha0^(-D nu0 / 2), so
    a hyperprior is refused only where Gamma(A1 - D nu0 / 2, A2) puts less than 1e-6 of
    its mass below 1e8 - D (\code{A1 = 1e10}, say): a flat one (\code{A2 = 1e-100})
    runs. A start within a slice width of 1e8 has the first slice moves reach beyond
    it whatever the posterior: where every move that did came while \code{alpha0} came
    down from such a start, the warning advises a start further below 1e8 (alpha0 - D
    below 1e8 exp(-s), s the sampler's \code{scale}); elsewhere \code{A1} and
    \code{A2} that keep \code{alpha0} below it.}
  \item{B1, B2}{Gamma hyperprior of \code{beta0}.}
  \item{nu0, Psi0}{Wishart hyperprior of \code{B0}; with \code{hyperpar_baseline = TRUE} and
    \code{dense = TRUE}, \code{nu0} must exceed the dimension minus one and not exceed
    1e150 (the update of B0 squares numbers of its size), and tr(Psi0 B0^-1) at the
    starting \code{B0} must not exceed 1e306. Given S component precisions (S = K, or
    up to n for a Pitman-Yor fit), B0^-1 has the law
    |W|^((m - D - 1) / 2) exp(-tr(Psi0 W) / 2 - tr(P W^-1) / 2), m = nu0 - S alpha0,
    P their sum: the data can only pull \code{B0} down. Where m > D - 1 (with the
    starting \code{alpha0}; a \code{B0} that far below the data drives \code{alpha0}
    down, which only raises m) the law at P = 0, B0^-1 ~ Wishart(m, Psi0^-1), is proper,
    and the hyperprior is refused where its centre \code{B0 = Psi0 / m} lies beyond the
    range of \code{B0} (\code{Psi0 = 1e-60 I} with \code{nu0 = 60} on unit data in two
    dimensions, say). Elsewhere the data decide where \code{B0} goes, whatever
    \code{Psi0}: \code{nu0 = 1.5} runs with any \code{Psi0}.}
}
\details{
The default baseline (\code{mu0} = 0.1 for \code{"Gaussian"} and 0 in every column for
\code{"MGaussian"}, \code{lambda0} = 0.01, \code{beta0} = 0.01, \code{B0} = I) suits
data of unit spread near zero, and on data orders of magnitude
off that scale it can hide every group (\code{iris} in metres gives one cluster), so
a fit with a fixed baseline warns there, naming the columns: standardise the data
(\code{scale()}) or give the baseline on their scale.

\subsection{Values taken by the \code{NULL} arguments}{
A fit (\code{\link{torvane}}) reads the list and gives the arguments left \code{NULL}
these values; \code{hyperpars} of the fit records them when they are fixed. Kernels
not named in a line do not use the argument.
\tabular{lll}{
  \bold{argument} \tab \bold{kernel} \tab \bold{value} \cr
  \code{alpha} \tab every kernel, finite mixture (\code{K > 0}) \tab 1 for each of the K
    components (Dirichlet(1, ..., 1)) \cr
  \tab every kernel, Pitman-Yor (\code{K = 0}) \tab 1 \cr
  \code{mu0} \tab \code{"Gaussian"} \tab 0.1 \cr
  \tab \code{"MGaussian"} (all three covariance forms) \tab D zeros (D = number of
    data columns) \cr
  \code{sigma2} \tab \code{"Gaussian"}, \code{"MGaussian"} with \code{dense = FALSE}
    \tab unknown variance(s), as above \cr
  \code{B0} \tab \code{"MGaussian"}, \code{dense = TRUE} \tab the D x D identity \cr
  \code{m0} \tab \code{"Gaussian"} \tab 0 \cr
  \tab \code{"MGaussian"} \tab D zeros \cr
  \code{Psi0} \tab \code{"MGaussian"}, \code{dense = TRUE} \tab the D x D identity
}
\code{m0} and \code{Psi0} are read only with \code{hyperpar_baseline = TRUE}. With
\code{hyperpar_alpha = TRUE} the value of \code{alpha} is where its sampling starts (a
finite mixture then samples one value shared by all components, starting from the
first); with \code{hyperpar_baseline = TRUE} the values of \code{mu0},
\code{lambda0}, \code{alpha0}, \code{beta0} and \code{B0} are where the sampling of
the baseline starts.

One default that is not \code{NULL} is not used as given: for \code{"MGaussian"} with
\code{dense = TRUE} a fit raises every \code{alpha0} below D by D, with a warning,
and uses a value of D or more as given. So the default 0.01 gives D + 0.01 (4.01 for
four columns), and \code{alpha0 = 2.5} with three columns gives 5.5, not 2.5. The
value so raised must then exceed D - 1 (D where the baseline is sampled), so that a
value given at or below -1 (at or below 0) is refused. Give \code{alpha0} of at least
D yourself to avoid the warning.
}
\subsection{In generate_data}{
\code{\link{generate_data}} gives the \code{NULL} arguments the same values, with
these differences:
\itemize{
  \item with \code{hyperpar_baseline = TRUE} it draws \code{mu0}, \code{lambda0},
    \code{alpha0}, \code{beta0} (and, for dense \code{"MGaussian"}, \code{B0}) from
    their hyperpriors, so the values given or taken for them play no part; with
    \code{hyperpar_alpha = TRUE} it draws \code{alpha} (or a shared Dirichlet
    parameter) likewise;
  \item a given \code{alpha} of a finite mixture sets the number of components,
    whatever its \code{K}; a fit refuses an \code{alpha} whose length is not \code{K};
  \item for \code{"MGaussian"} with \code{dense = FALSE} a \code{mu0} longer than D
    is used by its first D entries, where a fit refuses it;
  \item with \code{dense = TRUE} and a fixed baseline, \code{alpha0} equal to D is an
    error, where a fit uses it as given (both raise a value below D by D, as above, so
    that a value given at or below 0 is an error, where a fit refuses one at or below
    -1).
}
}
}
\value{A named list (a model specification) for \code{\link{torvane}} and
\code{\link{generate_data}}.}
\examples{
names(specify_model())
names(specify_model("Poisson", hyperpar_baseline = TRUE))
try(specify_model("gaussian"))  # refused: the names are case-sensitive

## The values a fit gives to NULL arguments, as its record shows
X <- as.matrix(iris[, 1:4])
fit <- torvane(X, K = 2, model_spec = specify_model("MGaussian", dense = TRUE, alpha0 = 6),
               n_iter = 5, burnin = 0, step = 0)
fit$hyperpars[c("alpha", "mu0", "B0")]
}
