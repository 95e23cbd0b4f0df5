\name{specify_sampler}
\alias{specify_sampler}
\title{Sampler specification list}
\description{
Builds the named list that chooses the allocation sampler of a fit and its tuning
values. Called without arguments it returns the sampler a fit uses when
\code{sampler_spec} is \code{NULL} (the non-reversible Metropolis-Hastings sampler).
}
\usage{
specify_sampler(reversible = FALSE, informed = FALSE, gibbs = FALSE,
                SAM = FALSE, NUSAMS = FALSE, xi = 0.5, s = 0, m = 20, g = 0,
                n_restricted_steps = 0, thin_SAM = 1, NU_weights = NULL,
                return_weights = FALSE, slice_max_iter = 10, scale = 0.5)
}
\arguments{
  \item{reversible}{reversible (\code{TRUE}) or non-reversible Metropolis-Hastings moves.}
  \item{informed}{informed random-neighbourhood proposals.}
  \item{gibbs}{Gibbs allocation moves.}
  \item{SAM}{split-and-merge moves: each sweep makes \code{thin_SAM} split-merge
    proposals before its local moves (Gibbs moves when \code{gibbs} is set, else
    reversible or non-reversible Metropolis-Hastings moves, informed or not). A proposal
    draws a pair of observations. In a Pitman-Yor fit (\code{K = 0}) it splits their
    cluster in two or merges their two clusters. In a finite fit (\code{K > 0}) the
    number of components stays \code{K}: a pair in one component splits part of it
    into an empty component (none when no component is empty); a pair in two components
    either merges them, leaving one empty, or deals their members out again between
    the two (a reallocation). Either way the fit samples the same posterior as without
    the moves. Single-observation moves carry a group from one component to another
    only one member at a time, through states the posterior finds unlikely, so a
    finite chain can stay for thousands of iterations with a group split over two
    components while another holds two groups; the moves carry the whole group at
    once. Use them for finite fits when chains from different seeds (or starts) end
    at different partitions or at clearly different log posteriors (\code{log_p}).
    On \code{banknote}, \code{MASS::crabs} and \code{iris} with their true number of
    groups (2,000 warm-up and 2,000 stored iterations, five seeds), chains without
    them left one or two seeds 4 to 57 nats below the others in 6 of 18 cells; with
    one proposal per sweep every seed reached one log posterior, and the partition
    estimates lay within 0.05 ARI of one another (on \code{iris}, where a few flowers
    could go either way, within 0.15 from 2,000 draws and 0.06 from 10,000, as without
    the moves). One proposal per sweep costs 1.35 to 4.5 times the time per iteration:
    a proposal costs about as much as two to four sweeps of single-observation moves
    over the members of its two components, so most when K is small
    (\code{bench/bench_finite_split_merge.R}). Raise \code{thin_SAM} when the moves
    are accepted rarely and chains still disagree.}
  \item{NUSAMS}{non-uniform selection of the split-and-merge pair (with \code{SAM}):
    warm-up proposals draw their pair of observations uniformly; the proposals of the
    stored iterations draw it from fixed pair weights, learnt in the warm-up or given
    in \code{NU_weights}. Learnt weights are proportional to
    \code{sqrt(f (1 - f))}, \code{f} being the share of warm-up iterations that ended
    with the pair in one cluster, or one component of a finite fit (after Gibbs local
    moves every pair keeps a small weight; after Metropolis-Hastings local moves a pair
    together in none or all of them is never drawn); without warm-up, or when no pair has a weight, pairs stay
    uniform. The weights take 12 bytes per pair of observations (n (n - 1) / 2 pairs,
    600 MB at n = 10^4, and 16 more bytes per pair while they are turned into a
    sampling table) and each warm-up iteration counts every pair, so NUSAMS serves at
    most 92,682 observations, refuses at the start of a fit a table larger than the
    machine's physical memory, and suits a few thousand observations.}
  \item{xi}{refreshment rate per full data scan of the non-reversible sampler.}
  \item{s}{rate of the modified non-reversible sampler of finite mixtures.}
  \item{m}{largest neighbourhood size of the informed proposals. \code{m = 0} is
    accepted and gives an empty neighbourhood: every informed move then ends without a
    proposal, so an informed chain never moves from its initial allocation.}
  \item{g}{balancing function: 0 square root, 1 Metropolis, other values Barker.}
  \item{n_restricted_steps}{restricted Gibbs scans per split-and-merge proposal; 0
    proposes the split drawn by placing the observations one by one.}
  \item{thin_SAM}{split-and-merge proposals per sweep; 0 makes none (the split and
    merge rates are then \code{NA}).}
  \item{NU_weights}{with \code{NUSAMS}, optional user pair weights: an n x n matrix
    (n rows and at least n - 1 columns) whose entry \code{[k, l]}, \code{k > l}, is
    the log weight of the pair of observations k and l; only the entries below the
    diagonal are read, and they must be finite. In a Pitman-Yor fit the weights of the
    pairs that share a cluster in the initial partition are loaded (all pairs when the
    fit starts with one cluster, as it does without \code{initial_partition}); the
    others get the log weight 0 (1e-5 with Gibbs local moves). A finite fit loads every
    pair's weight: its random start says nothing about the pairs. \code{NULL}: learn the weights
    in the warm-up.}
  \item{return_weights}{with \code{NUSAMS}: the fit returns the element
    \code{weights} (see \code{\link{torvane}}), the pair frequencies learnt in the
    warm-up; an n x n matrix, so at most 65,535 observations.}
  \item{slice_max_iter}{largest number of stepping-out steps of the slice sampler.}
  \item{scale}{step width of the slice sampler.}
}
\details{
Each flag (\code{reversible}, \code{informed}, \code{gibbs}, \code{SAM},
\code{NUSAMS}, \code{return_weights}) must be \code{TRUE} or \code{FALSE}: \code{NA}
is an error, here and in \code{\link{torvane}} for a list built by hand. A list built
by hand should hold the keys that \code{specify_sampler} would store for its flags:
\code{\link{torvane}} names a missing key that it needs, and its list, before the
chain runs.
}
\value{A named list (a sampler specification) for \code{\link{torvane}}.}
\examples{
names(specify_sampler(gibbs = TRUE))
}
