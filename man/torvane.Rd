\name{torvane}
\alias{torvane}
\alias{print.torvane}
\title{Fit a Bayesian mixture model by MCMC}
\description{
Fits a mixture model for cluster analysis by Markov chain Monte Carlo: a finite
mixture (\code{K > 0}, Dirichlet prior on the weights) or a Pitman-Yor process mixture
(\code{K = 0}, which lets the data say how many clusters they hold), over the
allocation of observations to components, with component parameters integrated out.
Give it the data, a model from \code{\link{specify_model}} and a sampler from
\code{\link{specify_sampler}}; it returns the stored draws, which
\code{\link{summary.torvane}}, \code{\link{partition_estimate}},
\code{\link{credible_ball}}, \code{\link{plot.torvane}} and
\code{\link{predict.torvane}} turn into an answer. Every random number comes from R's
generator, so a fit repeats bit for bit under \code{\link{set.seed}} on the same build
of the package, whichever BLAS R uses (\code{\link{torvane_numerics}} says what other
builds change, and how exactly a fit computes).
}
\usage{
torvane(data, K, model_spec = NULL, sampler_spec = NULL,
        initial_partition = NULL, n_iter = 1000, burnin = 1000, thin = 1,
        n_updates = 0, step = 0.1, return_atoms = FALSE,
        return_partitions = FALSE, chains = 1)
\method{print}{torvane}(x, ...)
}
\arguments{
  \item{data}{a numeric vector (univariate kernels, no kernel) or a matrix with one
    observation per row (multivariate kernels; two columns of successes and trials
    for the Binomial kernel). Integer and logical values are read as numbers
    (\code{FALSE} = 0, \code{TRUE} = 1). A factor is refused, since its codes are not
    measurements, and so is a data frame: pass \code{as.matrix()} of its numeric
    columns.}
  \item{K}{number of components; 0 selects the Pitman-Yor mixture.}
  \item{model_spec}{a model specification from \code{\link{specify_model}}, or
    \code{NULL} for \code{specify_model()}.}
  \item{sampler_spec}{a sampler specification from \code{\link{specify_sampler}}, or
    \code{NULL} for \code{specify_sampler()}.}
  \item{initial_partition}{optional initial labels, one per observation, 1-based (as
    \code{\link{partitions}} and \code{\link{partition_estimate}} give them). With
    several chains it is every chain's start, or a list of them gives one start per
    chain (\code{NULL} entries start as without it).}
  \item{n_iter}{number of stored iterations.}
  \item{burnin}{number of warm-up iterations.}
  \item{thin}{sweeps per iteration.}
  \item{n_updates}{single-observation moves per sweep; 0 means one per observation.}
  \item{step}{fraction of the run between progress lines; 0 prints none. With several
    chains, any positive value prints a line as each chain ends instead (see Several
    chains).}
  \item{return_atoms}{keep one draw of the weights and component parameters per
    stored iteration.}
  \item{return_partitions}{keep the allocation of every stored iteration.}
  \item{chains}{the number of chains, a positive whole number. 1, the default, gives
    the fit described here; more give an object of class \code{"torvane_chains"} (see
    Several chains).}
  \item{x}{a fit returned by \code{torvane}.}
  \item{...}{ignored.}
}
\details{
\subsection{A fit and what comes back}{
A whole analysis, from the data to clusters with their uncertainty
(\code{vignette("torvane")} runs it with its pictures):
\preformatted{
X <- scale(as.matrix(faithful))  # columns on the scale the prior expects
fit <- torvane(X, K = 0,         # a Pitman-Yor mixture
  model_spec = specify_model("MGaussian", dense = TRUE, alpha0 = 4),
  sampler_spec = specify_sampler(SAM = TRUE),
  return_atoms = TRUE, return_partitions = TRUE)
summary(fit)                     # chain, number of clusters, estimate
est <- partition_estimate(fit)   # one partition that sums up the draws
credible_ball(fit, est)          # 95 \% of the posterior around it
plot(fit, type = "similarity")   # or "trace", "clusters", "density"
predict(fit, X[1:3, ], type = "cluster")  # which cluster rows would join
}
The fit is a list of class \code{"torvane"} (see Value). For each stored iteration it
holds the running log posterior \code{log_p} and, for a Pitman-Yor fit, the number
of clusters \code{K}; the allocation \code{c} of observations to components, of the
last iteration or, with \code{return_partitions = TRUE}, of every stored one; with
\code{return_atoms = TRUE}, the weights and component parameters drawn at each stored
iteration; and in \code{hyperpars} the fixed settings of the model. The partition
estimate, its credible ball, the similarity plot and \code{predict(type = "cluster")}
need the stored partitions, and \code{predict()} and the density plot need the
parameter draws.

Which labels count from 0 and which from 1: \code{c} holds 0-based labels, the fit's
own format, kept as it is; \code{\link{partitions}(fit)} gives the same stored
partitions with 1-based labels (\code{c} + 1), and \code{initial_partition}, the
partition estimates and the labels that the methods take count from 1 too.

\code{print} shows the description and the number of stored iterations;
\code{\link{summary.torvane}}, \code{\link{plot.torvane}} and
\code{\link{predict.torvane}} take a fit further.
}

\subsection{Iterations}{
A fit runs \code{burnin} warm-up iterations and then \code{n_iter} stored ones; an
iteration is \code{thin} sweeps, and a sweep is \code{n_updates} single-observation
moves followed by one update of every sampled hyperparameter. Only stored iterations
reach the result.
}

\subsection{A Pitman-Yor chain that stays in one cluster}{
A Pitman-Yor fit starts with every
observation in one cluster, and its moves of one observation at a time may never leave
it. Where a Pitman-Yor chain without split-and-merge moves held its single starting
cluster at the start and after every iteration, warm-up included, \code{print} and
\code{summary} add a one-line note that says so and advises
\code{specify_sampler(SAM = TRUE)} or an initial partition, to check whether one
cluster is what the posterior holds. A chain that opened a second cluster at any
iteration, a fit with split-and-merge moves and a finite fit get no note.
}

\subsection{Data off the prior's scale}{
A fit whose data lie orders of magnitude off the scale a fixed Gaussian baseline
expects (a column with a variance 100 times below what \code{beta0}, \code{B0} or
\code{sigma2} implies, or a mean ten times farther from \code{mu0} than
\code{lambda0} lets a component's mean lie, or, under \code{B0} or an informative
\code{alpha0}, a column far wider) warns once before the first draw, naming the
columns, since such a prior can merge the groups the data hold: standardise those
columns (\code{scale()}) or give the prior on their scale.
}

\subsection{Input that is refused}{
Input the model cannot hold is refused with an error before any random number is
drawn (so \code{.Random.seed} is left as it was): among others an unknown kernel name,
a \code{model_spec} or \code{sampler_spec} that is not a list, or a list built by hand
that lacks a key \code{specify_model()} or \code{specify_sampler()} would store (the
kernel name is checked first), a flag that is \code{NA} (\code{return_atoms},
\code{return_partitions}, or one of the lists), data of the wrong shape or type, a
count (\code{K}, \code{n_iter}, \code{burnin}, \code{thin}, \code{n_updates}, or a
count of the sampler) that is not a whole number, Poisson or Binomial counts above
4294967295, and data or settings beyond the range a fit computes in: Gaussian data
too spread out for double precision, and for the dense \code{"MGaussian"} kernel a
\code{B0} or \code{mu0} outside its range (\code{\link{torvane_numerics}} gives the
bounds, and \code{B0} in \code{\link{specify_model}} the range).
}

\subsection{Errors and interrupts during a fit}{
A fit whose running log posterior stops being a finite number ends with an error that
names the iteration and the kernel; it never returns traces that are not numbers. A
long fit can be interrupted from R (Ctrl-C): the moves, the hyperparameter updates and
the parameter draws check for an interrupt every few thousand steps, without drawing a
random number, so a fit that is not interrupted repeats exactly.
}

\subsection{Repeating a fit}{
Under the same seed, the same data and settings, a fit repeats bit for bit on the same
build of the package. Another compiler or platform can change the last bits of the
continuous outputs, and a decision that falls that close can then go the other way:
\code{\link{torvane_numerics}} gives what was measured, with the accuracy of the dense
\code{"MGaussian"} kernel and what a draw holds at the limits of double precision.
}
}
\section{Several chains}{
With \code{chains > 1} the chains run through \pkg{future.apply}, wherever the session's
\code{future::plan()} sends work: one after the other in this session unless a plan is
set (\code{plan(sequential)}), on the cores of this machine under
\code{plan(multisession)}, and on other machines under \code{plan(cluster, workers =
hosts)} or a \pkg{future.batchtools} plan (Slurm, SGE, ...). Each chain is one future;
the package starts no process of its own. Every worker needs torvane (the same
version) installed; one that lacks it stops the call with a message that says so.

Random numbers. Before any chain starts, the calling session draws one seed per chain
from its own generator, \code{seeds <- sample.int(.Machine$integer.max, chains)} (distinct
whole numbers), and nothing else. Chain i runs after \code{set.seed(seeds[i])}, on the
session's kinds of generator (\code{RNGkind()}), and draws from nothing else. So the
chains repeat under \code{set.seed()}, and each chain's draws are the same whichever plan
runs it and however many workers there are. Element \code{seeds} of the result holds
them: \code{set.seed(seeds[i])} and a fit with \code{chains = 1} from chain i's start
(below) repeats chain i alone. (Streams of the L'Ecuyer-CMRG generator, which
\pkg{parallel} can space apart, made a chain some 40 to 65 \% slower than the default
Mersenne-Twister, which a non-reversible Pitman-Yor chain calls tens of millions of
times at n = 1e4; a session that sets \code{RNGkind("L'Ecuyer-CMRG")} gets them.) A call
that fails leaves the session's generator as it found it.

Starts. A Pitman-Yor fit's chain 1 starts as a single fit does (all observations in
one cluster); chains 2, 3, ... start from random allocations to k_2 < k_3 < ...
clusters spread geometrically from 2 to twice the prior mean number of clusters of n
observations (at most n; the mean is that of the model's \code{alpha} and \code{delta},
their starting values when sampled), the last chain at the top: with \code{alpha = 1}
and n = 272, 4 chains start from 1, 2, 5 and 13 clusters. Each observation's label is
drawn uniformly from 1..k_i (\code{1 + floor(runif(n) * k_i)}, numbered in order of
appearance), the first draws after chain i's seed. Finite chains each
draw their own random allocation, as a single fit does. A given
\code{initial_partition} is every chain's start; a list gives each chain its own.

Progress. With \code{step > 0} a line is printed as each chain ends; the chains' own
percentage lines are not printed. Where \pkg{progressr} is installed and its handlers
are set (\code{progressr::handlers(global = TRUE)}, or the call wrapped in
\code{progressr::with_progress()}), one progress bar runs over all chains' iterations,
fed some hundred times per chain from wherever the chain runs; it takes no random
number.

Faults. A chain that fails stops the call with the chain's number and its error (for
input that every chain refuses, chain 1's); nothing is returned. A warning that chains
give is given once, with the chains' numbers where not all gave it.

The result is a list of class \code{"torvane_chains"}: \code{fits}, the chains' fits
(each a full \code{"torvane"} fit, usable on its own), \code{call}, \code{seeds},
\code{starts} (each chain's start in words), \code{seconds} and \code{cpu_seconds} (each
chain's run time, elapsed and on the processor, where it ran) and
\code{cache}, where the pooled estimate and the diagnostics are kept once computed.
\code{\link{summary.torvane_chains}} gives the label-free diagnostics;
\code{\link{partition_estimate}}, \code{\link{expected_loss}},
\code{\link{credible_ball}}, \code{\link{compute_similarity_matrix}},
\code{predict()} and \code{plot()} (\code{\link{plot.torvane_chains}}) use every stored
draw of every chain.
}
\value{
A list of class \code{"torvane"} with the following elements, in this order; an
element marked as conditional is absent (not \code{NULL}) when its condition does not
hold. Vectors per stored iteration are \code{n_iter} x 1 numeric matrices; counts and
labels are returned as numbers.
\item{log_p}{the running log posterior after each stored iteration: the log
  probability of the allocation given the data with weights and component parameters
  integrated out, plus the log hyperprior densities of the sampled hyperparameters on
  their sampling scales. It holds up to an additive constant that is fixed within a
  fit, so differences between iterations are meaningful and values of different fits
  (or kernels) are not comparable. Always finite.}
\item{n_pred_calls}{the number of predictive-density evaluations made in each stored
  iteration.}
\item{entropy}{the Shannon entropy (natural logarithm) of the component proportions
  of each stored allocation; empty components add nothing.}
\item{K}{Pitman-Yor fits (\code{K = 0}) only: the number of occupied clusters after
  each stored iteration.}
\item{hyperpars}{the fixed settings of the model, for the posterior density functions:
  \code{K}; \code{alpha} unless sampled (a K x 1 matrix of Dirichlet parameters, or
  the Pitman-Yor concentration); \code{delta} unless sampled; \code{kernel}; then by
  kernel \code{D} and \code{dense} (\code{"MGaussian"}), \code{sigma2} (known
  variance), and the baseline values unless \code{hyperpar_baseline} is set (sampled
  baseline values travel in each element of \code{atoms} instead).}
\item{acceptance_rates}{Metropolis-Hastings and split-and-merge samplers only: one row
  per stored iteration, with the columns given in the table below. A rate is the mean
  acceptance probability per move (or per proposal) of the stored iteration; it is
  \code{NA} when the iteration made no move (\code{thin = 0}).}
\item{max_excursions}{present whenever the sampler's \code{reversible} is
  \code{FALSE}: for the non-reversible samplers the longest run of moves in one
  direction in each stored iteration; all zeros for the Gibbs samplers, which do not
  write it.}
\item{c}{with \code{return_partitions}, an \code{n_iter} x n matrix holding the
  allocation of each stored iteration, one per row; otherwise the final allocation as
  an n x 1 matrix. Labels are 0-based, the fit's own format: component indices for
  finite mixtures, cluster labels (not necessarily consecutive) for Pitman-Yor
  mixtures. \code{\link{partitions}(fit)} gives the same partitions with 1-based labels
  (\code{c} + 1), as the estimates, \code{initial_partition} and the methods take
  them.}
\item{atoms}{with \code{return_atoms} only: a list of \code{n_iter} parameter draws,
  one per stored iteration (see below).}
\item{weights}{fits with split-and-merge moves, \code{NUSAMS} and
  \code{return_weights} only: an n x n matrix whose entry \code{[k, l]},
  \code{k > l}, is the share of warm-up iterations that ended with observations k and
  l in one cluster, or one component of a finite fit (plus 1e-5 / \code{burnin} with
  Gibbs local moves, and at most 1 - 1e-5 / \code{burnin} then), from which the pair weights of the stored
  iterations were made; the diagonal and the upper triangle are 0, and so is
  everything when nothing was learnt (weights given in \code{NU_weights}, or no
  warm-up).}
\item{y}{the \code{data} argument itself.}
The attribute \code{"specifics"} describes the model, the priors and the sampler in
words, and the attribute \code{"class"} is \code{"torvane"}. The attribute
\code{"iterations"} holds \code{n_iter}, \code{burnin}, \code{thin} and the number of
single-observation moves per sweep (\code{n_updates}, n for 0). A Pitman-Yor fit also
carries \code{"max_K_warmup"}, the largest number of clusters at the start of the chain
and after each warm-up iteration (which store nothing else), and, with
\code{return_atoms}, \code{"atom_labels"}: for each stored draw, the cluster label (as
in \code{c}) of each of its components, in the order of the draw's entries. None of
these takes a random number.

Elements that depend on the sampler (\code{specify_sampler} flags \code{gibbs},
\code{reversible} and \code{SAM}; \code{informed} changes none of them):
\tabular{lll}{
  \strong{model and sampler} \tab \strong{acceptance_rates} \tab \strong{max_excursions} \cr
  K > 0, Gibbs \tab absent \tab zeros (absent if reversible) \cr
  K > 0, reversible MH \tab 1 column \tab absent \cr
  K > 0, non-reversible MH (default) \tab 1 column \tab longest excursion \cr
  K > 0, Gibbs with SAM \tab 3 columns \tab zeros (absent if reversible) \cr
  K > 0, reversible MH with SAM \tab 4 columns \tab absent \cr
  K > 0, non-reversible MH with SAM \tab 4 columns \tab longest excursion \cr
  K = 0, Gibbs \tab absent \tab zeros (absent if reversible) \cr
  K = 0, Gibbs with SAM \tab 2 columns \tab zeros (absent if reversible) \cr
  K = 0, reversible MH \tab 1 column \tab absent \cr
  K = 0, non-reversible MH \tab 1 column \tab longest excursion \cr
  K = 0, reversible MH with SAM \tab 3 columns \tab absent \cr
  K = 0, non-reversible MH with SAM \tab 3 columns \tab longest excursion \cr
}
With one column, it holds the mean acceptance probability of the iteration's
single-observation moves (a move that proposes nothing counts in the divisor). With
split-and-merge moves, column 1 holds the accepted splits and column 2 the accepted
merges, each divided by the iteration's \code{thin_SAM} x \code{thin} proposals (so
both lie in [0, 1] and add up to at most 1; \code{NA} when \code{thin_SAM} or
\code{thin} is 0), and a third column, with Metropolis-Hastings local moves, the mean
acceptance probability of the local moves. A finite fit's split-and-merge moves add
the accepted reallocations (those that moved at least one observation) as column 3,
counted as the splits and merges are, and the local moves' rate, if any, comes
fourth; \code{summary()} names the columns.

Each element of \code{atoms} is a named list drawn afresh from the full conditionals
after the stored iteration (so a fit that returns the atoms follows a different random
stream from its first stored iteration on). With k components in the draw (K for a
finite mixture, the number of occupied clusters for a Pitman-Yor mixture) it holds, in
this order:
\describe{
  \item{\code{w}}{the weights: k x 1 for a finite mixture; (k + 1) x 1 for a
    Pitman-Yor mixture, the last entry being the weight of all unoccupied
    components.}
  \item{component parameters}{by kernel: \code{"Gaussian"} with known variance
    \code{mu} (k x 1); \code{"Gaussian"} \code{mu} and \code{sigma2} (k x 1 each);
    \code{"Poisson"} \code{lambda} (k x 1); \code{"Binomial"} \code{theta} (k x 1);
    \code{"MBernoulli"} \code{theta} (D x k); \code{"MGaussian"} \code{mu} (D x k)
    and, with \code{dense}, \code{Prec} (D x D x k precision matrices) or, without
    \code{dense} and \code{sigma2}, \code{sigma2} (D x k variances); the partition
    model has none. Entry j belongs to component j of \code{c} for finite mixtures
    (label j - 1), and to the j-th occupied slot for Pitman-Yor mixtures, whose
    cluster label in \code{c} is entry j of \code{attr(fit, "atom_labels")[[s]]}
    for draw s.}
  \item{\code{alpha}}{only when \code{hyperpar_alpha} is set.}
  \item{\code{delta}}{Pitman-Yor mixtures, only when \code{hyperpar_delta} is set.}
  \item{baseline values}{only when \code{hyperpar_baseline} is set (not for the
    partition model): \code{mu0}, \code{lambda0} (known variance);
    \code{mu0}, \code{lambda0}, \code{alpha0}, \code{beta0} (\code{"Gaussian"}, and
    \code{"MGaussian"} without \code{dense}, where \code{mu0} is D x 1);
    \code{alpha0}, \code{beta0} (counts); \code{mu0}, \code{lambda0}, \code{alpha0},
    \code{B0} (dense \code{"MGaussian"}).}
}
Under a vague baseline a draw of an empty component can lie beyond the range of double
precision, and a component of identical observations can have no spread that double
precision resolves: \code{\link{torvane_numerics}} gives the values such draws take
(never \code{NaN}).
}
\seealso{\code{vignette("torvane")} for a whole analysis;
  \code{\link{specify_model}}, \code{\link{specify_sampler}},
  \code{\link{summary.torvane}}, \code{\link{summary.torvane_chains}}, \code{\link{plot.torvane}},
  \code{\link{predict.torvane}}, \code{\link{partition_estimate}},
  \code{\link{credible_ball}}, \code{\link{compute_similarity_matrix}},
  \code{\link{posterior_density1}}; \code{\link{torvane_numerics}} for what a fit
  computes exactly.}
\examples{
## A whole analysis, with a short chain
X <- scale(as.matrix(faithful))
set.seed(1)
fit <- torvane(X, K = 0,
               model_spec = specify_model("MGaussian", dense = TRUE, alpha0 = 4),
               sampler_spec = specify_sampler(SAM = TRUE), n_iter = 200, burnin = 100,
               step = 0, return_atoms = TRUE, return_partitions = TRUE)
summary(fit)
est <- partition_estimate(fit)
credible_ball(fit, est)
plot(fit, type = "similarity")
predict(fit, X[1:3, ], type = "cluster")

## What a fit holds
set.seed(1)
y <- c(rnorm(40, -2), rnorm(40, 2))
fit <- torvane(y, K = 3, sampler_spec = specify_sampler(gibbs = TRUE),
               n_iter = 200, burnin = 100, step = 0, return_atoms = TRUE)
fit
names(fit)              # no acceptance_rates for the Gibbs sampler
table(fit$c)
fit$atoms[[200]]        # weights, means and variances of the last stored draw
plot(fit$log_p, type = "l", xlab = "stored iteration", ylab = "log posterior")

# sampled concentration and baseline; all stored allocations
counts <- c(rpois(30, 2), rpois(30, 12))
fit <- torvane(counts, K = 2,
               model_spec = specify_model("Poisson", hyperpar_alpha = TRUE,
                                          hyperpar_baseline = TRUE),
               sampler_spec = specify_sampler(gibbs = TRUE), n_iter = 100,
               burnin = 100, step = 0, return_atoms = TRUE, return_partitions = TRUE)
dim(fit$c)
fit$atoms[[100]][c("lambda", "alpha", "alpha0", "beta0")]

# four chains, one after the other in this session (no plan set)
X <- scale(as.matrix(faithful))
chains <- torvane(X, K = 0, model_spec = specify_model("MGaussian", dense = TRUE, alpha0 = 4),
                  sampler_spec = specify_sampler(SAM = TRUE), n_iter = 300, burnin = 200,
                  step = 0, return_partitions = TRUE, chains = 4)
chains
\dontrun{
# the same chains, draw for draw, on four cores of this machine
future::plan(future::multisession, workers = 4)
# or on two other machines, each with torvane installed
future::plan(future::cluster, workers = c("node1", "node2"))
# or through a scheduler (package future.batchtools)
future::plan(future.batchtools::batchtools_slurm)
progressr::handlers(global = TRUE)   # one progress bar over all chains
chains <- torvane(X, K = 0, model_spec = specify_model("MGaussian", dense = TRUE, alpha0 = 4),
                  sampler_spec = specify_sampler(SAM = TRUE), n_iter = 2000, burnin = 1000,
                  return_partitions = TRUE, chains = 4)
future::plan(future::sequential)
}
}
