\name{torvane_numerics}
\alias{torvane_numerics}
\title{What a torvane fit computes exactly}
\description{
The numerical guarantees of \code{\link{torvane}}: which builds repeat a fit bit for
bit, the range of data and settings a fit computes in (and refuses beyond), the values
a draw can take at the limits of double precision, and how close the dense
\code{"MGaussian"} kernel holds its scores, its log posterior and its draws to exact
arithmetic, as measured. None of it asks anything of a user who fits data of ordinary
spread on a scale the prior expects; \code{\link{torvane}} says how to fit.
}
\details{
\subsection{Repeating a fit}{
Under the same seed, the same data and settings, a fit repeats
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

\subsection{The range of the data and the settings}{
A fit refuses before any random number is drawn, for the Gaussian kernels, data so
spread out that n times the squared largest distance of an observation (or of the
baseline mean) from the mean of the data, divided by the known variance where there
is one, exceeds 1e300; the
\code{"MGaussian"} kernels (all three covariance forms) apply this to each data
column, with that column's entries of \code{mu0} (and \code{m0} when the baseline is
sampled), and name the column. Data far from zero, with the baseline mean moved alike,
are fitted like the same data near zero: only their spread matters to the arithmetic.
The dense \code{"MGaussian"} kernel also refuses a \code{B0} far below the spread of
the data, or data beyond the reach of \code{mu0} on the scale of \code{B0}: the range
it computes exactly in (\code{B0} in \code{\link{specify_model}} gives it); and with a
sampled baseline a hyperprior that holds the chain beyond that range whatever the data
say, and starting values or hyperparameters beyond what its update computes.
A sampled baseline is truncated to the range (and its \code{lambda0} to
[1e-250, 1e250], its \code{alpha0} to 1e8), and a fit in which a draw or a proposal
fell beyond it (rejected, or for \code{lambda0} drawn again from its truncated
conditional), or a slice of \code{alpha0} was cut at its bound, ends with a warning
that gives how many.
}

\subsection{Draws at the limits of double precision}{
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
}

\subsection{The dense multivariate Gaussian kernel: scores}{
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
within 9.8e-8, and the guard took the member out for 71 of the 2,030,337 it was offered.
}

\subsection{The dense multivariate Gaussian kernel: the log posterior}{
The recorded log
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
Pitman-Yor fit with them takes a fixed \code{alpha0} only up to 1e8.
}

\subsection{The dense multivariate Gaussian kernel: how a component is held}{
A component changes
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
\code{mu0} take none of the recomputations, rotations or double-double scores.
}

\subsection{The dense multivariate Gaussian kernel: stored precision matrices}{
The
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
}

\subsection{The dense multivariate Gaussian kernel: a sampled baseline}{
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
took is amplified along its weakest direction.
}
}
\seealso{\code{\link{torvane}}, \code{\link{specify_model}} (the range of \code{B0}
  and \code{mu0}), \code{\link{posterior_density1}}, \code{\link{posterior_density2}}.}
\examples{
## The same seed, data and settings give the same fit, bit for bit
y <- c(rnorm(50, -2), rnorm(50, 2))
refit <- function() {
  set.seed(3)
  torvane(y, K = 2, n_iter = 50, burnin = 50, step = 0, return_atoms = TRUE)
}
identical(refit(), refit())

## Data beyond what double precision holds are refused before any draw
try(torvane(c(-1e151, 0, 1e151), K = 1, n_iter = 5, burnin = 0, step = 0))
}
