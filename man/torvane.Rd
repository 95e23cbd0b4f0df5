\name{torvane}
\alias{torvane}
\alias{print.torvane}
\title{Fit a Bayesian mixture model by MCMC}
\description{
Fits a finite mixture (\code{K > 0}, Dirichlet prior on the weights) or a Pitman-Yor
process mixture (\code{K = 0}) to the data by Markov chain Monte Carlo over the
allocation of observations to components, with component parameters integrated out.
Every random number comes from R's generator, so a fit repeats bit for bit under
\code{\link{set.seed}} on the same build of the package, whichever BLAS R uses (see
Details for what other builds change).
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
  \item{initial_partition}{optional initial labels, one per observation, 1-based. With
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
A fit runs \code{burnin} warm-up iterations and then \code{n_iter} stored ones; an
iteration is \code{thin} sweeps, and a sweep is \code{n_updates} single-observation
moves followed by one update of every sampled hyperparameter. Only stored iterations
reach the result.

Input the model cannot hold is refused with an error before any random number is
drawn (so \code{.Random.seed} is left as it was): among others an unknown kernel name,
a \code{model_spec} or \code{sampler_spec} that is not a list, or a list built by hand
that lacks a key \code{specify_model()} or \code{specify_sampler()} would store (the
kernel name is checked first), a flag that is \code{NA} (\code{return_atoms},
\code{return_partitions}, or one of the lists), data of the wrong shape or type, a
count (\code{K}, \code{n_iter}, \code{burnin}, \code{thin}, \code{n_updates}, or a
count of the sampler) that is not a whole number, Poisson or Binomial counts above
4294967295,
and, for the Gaussian kernels, data so spread out that n times the squared largest
distance of an observation (or of the baseline mean) from the mean of the data,
divided by the known variance where there is one, exceeds 1e300; the
\code{"MGaussian"} kernels (all three covariance forms) apply this to each data
column, with that column's entries of \code{mu0} (and \code{m0} when the baseline is
sampled), and name the column. Data far from zero, with the baseline mean moved alike,
are fitted like the same data near zero: only their spread matters to the arithmetic.
The dense \code{"MGaussian"} kernel also refuses a \code{B0} or \code{mu0} outside the
range it computes exactly in (see \code{B0} in \code{\link{specify_model}}), and with
a sampled baseline a hyperprior that holds the chain beyond that range whatever the data
say, and starting values or hyperparameters beyond what its update computes.

A fit whose data lie orders of magnitude off the scale a fixed Gaussian baseline
expects (a column with a variance 100 times below what \code{beta0}, \code{B0} or
\code{sigma2} implies, or a mean ten times farther from \code{mu0} than
\code{lambda0} lets a component's mean lie, or, under \code{B0} or an informative
\code{alpha0}, a column far wider) warns once before the first draw, naming the
columns, since such a prior can merge the groups the data hold: standardise those
columns (\code{scale()}) or give the prior on their scale.

\code{print} shows the description and the number of stored iterations;
\code{\link{summary.torvane}}, \code{\link{plot.torvane}} and
\code{\link{predict.torvane}} take a fit further. A Pitman-Yor fit starts with every
observation in one cluster, and its moves of one observation at a time may never leave
it. Where a Pitman-Yor chain without split-and-merge moves held its single starting
cluster at the start and after every iteration, warm-up included, \code{print} and
\code{summary} add a one-line note that says so and advises
\code{specify_sampler(SAM = TRUE)} or an initial partition, to check whether one
cluster is what the posterior holds. A chain that opened a second cluster at any
iteration, a fit with split-and-merge moves and a finite fit get no note.

A fit whose running log posterior stops being a finite number ends with an error that
names the iteration and the kernel; it never returns traces that are not numbers. A
long fit can be interrupted from R (Ctrl-C): the moves, the hyperparameter updates and
the parameter draws check for an interrupt every few thousand steps, without drawing a
random number, so a fit that is not interrupted repeats exactly.

What repeats exactly: under the same seed, the same data and settings, a fit repeats
bit for bit on the same build of the package (compiler, flags and platform), whichever
BLAS and LAPACK R uses: no fit calls into them, its input checks included (the
package's reference fits repeat bit
for bit with OpenBLAS, on 1, 2 or 8 threads, in place of the reference BLAS). Another
compiler or platform can change the last bits of the continuous outputs
(\code{log_p}, \code{atoms}, \code{acceptance_rates} and \code{entropy}): arm64
compilers and Apple's clang, for instance, contract \code{a*b + c} into fused
multiply-adds. In every comparison made so far (the reference fits built with fused
multiply-adds, with OpenBLAS and without, and built with \code{-O3 -march=native})
the allocations, counts and accept/reject decisions stayed the same, and the
continuous outputs moved by at most 2.84e-13 of their largest entries. A decision that
falls that close could still go one way on one build and the other way on another,
and the two fits would part from there.
}
\section{Several chains}{
With \code{chains > 1} the chains run through \pkg{future.apply}, wherever the session's
\code{future::plan()} sends work: one after the other in this session unless a plan is
set (\code{plan(sequential)}), on the cores of this machine under
\code{plan(multisession)}, and on other machines under \code{plan(cluster, workers =
hosts)} or a \pkg{future.batchtools} plan (Slurm, SGE, ...). Each chain is one future;
the package starts no process of its own. Every worker needs torvane (the same
version) installed; one that lacks it stops the call with a message that says so.

Random numbers. Before any chain starts, the calling session takes one integer from its
own generator, \code{s <- sample.int(.Machine$integer.max, 1)}, and nothing else. Chain
1 runs on the L'Ecuyer-CMRG stream that \code{set.seed(s, kind = "L'Ecuyer-CMRG")} sets
(with the session's normal and sample kinds), and chain i on the stream that
\code{parallel::nextRNGStream()} reaches from it in i - 1 steps; a chain draws from its
own stream only. So the chains repeat under \code{set.seed()}, and each chain's draws
are the same whichever plan runs it and however many workers there are. Element
\code{seeds} of the result holds the streams: assigning \code{seeds[[i]]} to
\code{.Random.seed} and fitting with \code{chains = 1} from chain i's start repeats chain
i alone. A call that fails leaves the session's generator as it found it.

Starts. A Pitman-Yor fit's chain 1 starts as a single fit does (all observations in
one cluster); chains 2, 3, ... start from random allocations to k_2 < k_3 < ...
clusters spread geometrically from 2 to twice the prior mean number of clusters of n
observations (at most n; the mean is that of the model's \code{alpha} and \code{delta},
their starting values when sampled), the last chain at the top: with \code{alpha = 1}
and n = 272, 4 chains start from 1, 2, 5 and 13 clusters. Each observation's label is
drawn uniformly from 1..k_i, the first draws of chain i's stream. Finite chains each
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
  an n x 1 matrix. Labels are 0-based: component indices for finite mixtures, cluster
  labels (not necessarily consecutive) for Pitman-Yor mixtures.}
\item{atoms}{with \code{return_atoms} only: a list of \code{n_iter} parameter draws,
  one per stored iteration (see below).}
\item{weights}{Pitman-Yor fits with split-and-merge moves, \code{NUSAMS} and
  \code{return_weights} only: an n x n matrix whose entry \code{[k, l]},
  \code{k > l}, is the share of warm-up iterations that ended with observations k and
  l in one cluster (plus 1e-5 / \code{burnin} with Gibbs local moves, and at most
  1 - 1e-5 / \code{burnin} then), from which the pair weights of the stored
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
acceptance probability of the local moves.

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
An empty component of a finite mixture gets its parameters from the prior. Under a
vague baseline (a small \code{alpha0}) such a draw can lie beyond the range of double
precision: a variance \code{sigma2} is then \code{Inf} and its mean \code{mu}
\code{-Inf} or \code{Inf}, a Poisson rate can be exactly 0 (or \code{Inf}), and a
success probability exactly 0 or 1. At the other end, a component of identical
observations (repeated values or rows) has no spread of its own: under a sampled
baseline of \code{"Gaussian"} with unknown variance, or of \code{"MGaussian"} without
\code{dense}, the posterior of \code{beta0} then piles up near 0, beyond what double
precision can resolve. The \code{"MGaussian"} kernels store a sampled \code{beta0} or
\code{lambda0}, and every kernel stores a variance \code{sigma2}, that would fall
below the smallest positive normal double (\code{.Machine$double.xmin}, about
2.2e-308) as that value, and the chain goes on from there: a draw that holds it marks
a spread too small to represent, not an estimate of it. (\code{"Gaussian"} moves its
\code{beta0} on the log scale, which reaches the smallest subnormal doubles, down to
about 4.9e-324.) Draws are never \code{NaN}, and no variance is 0.

The dense \code{"MGaussian"} kernel keeps every score a move uses within 1e-6 of its
exact value (rational arithmetic on the stored doubles), relative to
\code{max(1, abs(score))}, at any spread of the data, any distance from \code{mu0}
and any \code{alpha0} it accepts. In an audit of every score the moves took (24.1
million scores of 349 fits on rows near a line or a plane, groups far apart,
\code{iris} and fuzzed hard data, \code{alpha0} from 1e2 to 1e12 fixed or sampled,
n up to 1e4; \code{bench/exact/} of the sources), scores against another component
were within 1.2e-7 of exact, with the observation taken out 2.2e-12, against empty
components and new clusters 3.2e-12, and in the restricted scans of split-and-merge
moves 3.1e-11; an independent check found scores with the observation taken out up
to 2.2e-9 on ordinary rows 1e96.7 from \code{mu0} on the scale of \code{B0} = 1e-30
diag(1, ..., 1e-10) in 8 dimensions. A member's score against its own component
taken without taking it out (by Sherman-Morrison on the component's factor) carries
the factor's error multiplied by about ((nu - 1)/2)(1/g - 1), g the share of the
component's scale matrix the member would leave (at least 1e-3) and nu =
\code{alpha0} plus the component's size, and is used only where a bound keeps it
within 1e-6. Each component tracks a bound on its factor's relative error in any
direction: (2D + 3) times the precision lost when the factor was built, plus the
rounding of the scatter it was built from, multiplied at each update by that
update's growth factor. Where the bound does not keep the score within 1e-6, the
factor's error is measured against the component's statistics; where that does not
either, the factor is built again; and where even a factor just built cannot vouch
for the score, the component is built from its rows in double-double arithmetic and
the member is taken out. From nu = 1e7 on, log g is taken as log1p(-a q), and the
differences of log-gamma values at \code{alpha0} / 2 that every score takes come from
Stirling's series, without cancellation. In the audit every in-place score was
within 9.8e-8, and the guard took the member out for 71 of the 2,030,337 it was offered. The recorded log
posterior is formed after every sweep from the components as they stand; over 1,500
fits with spreads and offsets up to 1e12 and up to 8 dimensions, it and one computed
from scratch on the same partition were within 1.4e-9 of the exact log posterior,
relative to \code{max(1, abs(log_p))}, at every sweep. Its terms nu (-0.5 log det
B_k) and lgamma(nu / 2) grow as alpha0 log(alpha0) and carry their rounding: on
\code{iris} a finite fit's log posterior, as large, stays within 4e-13 of itself
relative to \code{abs(log_p)} up to \code{alpha0 = 1e12}; in nats that is up to 3e-5 at
\code{alpha0 = 1e8} and 0.26 at 1e12 (three chains of 200 sweeps, with \code{B0 = I} or
\code{alpha0} times the covariance), while in a Pitman-Yor fit, where they cancel against the
empty component's, it was off by 1e-8 of \code{abs(log_p)} at 1e8, 8e-7 at 1e10 and
2e-4 at 1e12; with \code{alpha0} sampled (truncated at 1e8) on near-coinciding rows,
within 5e-9. Split-and-merge moves weigh a proposal by those differences, so a
Pitman-Yor fit with them takes a fixed \code{alpha0} only up to 1e8. A component changes
only when its membership does: a move that takes back the one just before it (a
rejected proposal, a Gibbs draw of an observation's own component) restores it bit
for bit, and members that leave and come back by another route leave
at most its last bits changed. A component's mean is held relative to one of its
own rows, so that data far from zero (1e12 away with unit spread, say) keep every
digit of their spread, and its offset from \code{mu0} is kept apart from the factor of
\code{B0} plus its scatter, so that a component far from \code{mu0} on the scale of
\code{B0} scores and weighs its rows without subtracting large numbers from each
other; a score whose double computation cannot vouch for its digits (a row far from
\code{mu0} along the component's offset) is taken again in double-double arithmetic
(about 32 digits). When an observation leaves a component and takes most of it in
some direction (its share of the scale matrix, against what it leaves there, above
some 4e6), the component's mean and scatter are recomputed from its members. Where the
scatter is so much larger than \code{B0} in some directions that \code{B0} plus the
scatter, formed in double precision, would lose more than that (rows of groups some
3e3 standard deviations apart and more, or a few rows whose squared spread is some 5e6
times \code{B0} and more; the units of the coordinates do not matter), the component
is held instead by a square-root factor built from its rows and moved by plane
rotations in double-double arithmetic, so that a component mixing groups some 1e12 of
their spreads apart keeps the spread within the groups to the digits the rows hold:
O(D^3) operations per move instead of O(D^2); a removal that would take out most of a
direction there is rebuilt from the rows. Fits on data of ordinary spread near
\code{mu0} take none of the recomputations, rotations or double-double scores. The
precision matrices \code{Prec}
drawn for a component held by its rows can have directions whose precision is 0 in double precision;
\code{\link{posterior_density1}} and \code{\link{posterior_density2}} give such a
component the limit of an unbounded covariance.

Such directions also arise where \code{B0} is small beside the spread of the data, as
the default identity is for data on a scale of 1e6 and more. A component of fewer rows
than coordinates (an outlier on its own, say) spans only some directions, and in the
others its precision comes from \code{B0} alone; where its rows lie some 1e8 times the
scale of \code{B0} (the square root of its diagonal) from \code{mu0} or from each
other, the precision along the rows is lost beside that of \code{B0}, and the stored
\code{Prec} can come out not numerically positive definite: \code{eigen()} finds an
eigenvalue at or below 0. The densities handle it as above. To avoid it, give \code{B0} on the scale
of the data (for instance the squared spread of the coordinates times the identity), or
rescale the data.

A sampled baseline (\code{hyperpar_baseline = TRUE}) holds the drawn \code{B0} by a
square root in double-double arithmetic, taken from the update's own factors (a sampled
\code{B0} takes the data's offset from \code{mu0} along one direction, with condition
numbers of 1e17 and more, which no matrix or factor in double precision keeps), builds
the components from it, and draws each component's parameters, in its update and in the
stored draws, from the factors the component holds, never forming \code{B0} plus a
scatter; the conditionals of \code{mu0}, \code{lambda0} and \code{B0} come from the
stacked factors of the drawn precisions, each draw's offset from \code{mu0} kept apart
from \code{mu0}. Measured against exact arithmetic: over 310 sampled-baseline fits on
hard data each score the moves took was within 2.9e-11 of exact, relative to
\code{max(1, abs(score))}, and given the drawn atoms the parameters of every baseline
conditional were within 4e-13 of exact (the mean of \code{mu0} within 1e-18 of its
conditional standard deviation), up to 1e13 from \code{mu0} on the scale of
\code{B0} and with any \code{V0}; the factors the atoms were drawn with were within
7.7e-11 in every direction, of exact given the statistics each component holds and of
the component rebuilt exactly from its rows alike. With \code{B0} fixed a component held
by its rows, or whose whitened offset from \code{mu0} (the norm of
sqrt(c_k) L_k' (ybar_k - mu0)) exceeds 1e4, takes the factor it holds, as above; every
other component's draws take a factor built afresh from its running statistics: within
1.1e-10 of exact
given those statistics, and, against the component rebuilt from its rows, within 3.4e-11
on data of ordinary spread but up to 2.8e-8 on hard data (rows 1e7 to 1e12 from zero, a
component some 1e3 of its spread from \code{mu0}), where the rounding its running mean
took is amplified along its weakest direction. A \code{B0} far below the spread of the data, or data beyond the
reach of \code{mu0} on the scale of \code{B0}, is refused before any random number is
drawn (\code{\link{specify_model}} gives the range), and so is a hyperprior that holds
the chain beyond it whatever the data say; a sampled baseline is truncated to the
range (and its \code{lambda0} to [1e-250, 1e250], its \code{alpha0} to 1e8), and a fit
in which a draw or a proposal fell beyond it (rejected, or for \code{lambda0} drawn
again from its truncated conditional), or a slice of \code{alpha0} was cut at its
bound, ends with a warning that gives how many.
}
\seealso{\code{\link{specify_model}}, \code{\link{specify_sampler}},
  \code{\link{summary.torvane}}, \code{\link{summary.torvane_chains}}, \code{\link{plot.torvane}},
  \code{\link{predict.torvane}}, \code{\link{partition_estimate}},
  \code{\link{compute_similarity_matrix}}, \code{\link{posterior_density1}}}
\examples{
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
