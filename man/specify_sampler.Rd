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
  \item{SAM}{split-and-merge moves (Pitman-Yor fits).}
  \item{NUSAMS}{non-uniform selection of the split-and-merge pair.}
  \item{xi}{refreshment rate per full data scan of the non-reversible sampler.}
  \item{s}{rate of the modified non-reversible sampler of finite mixtures.}
  \item{m}{largest neighbourhood size of the informed proposals.}
  \item{g}{balancing function: 0 square root, 1 Metropolis, other values Barker.}
  \item{n_restricted_steps}{restricted Gibbs scans per split-and-merge proposal.}
  \item{thin_SAM}{split-and-merge moves per sweep.}
  \item{NU_weights}{n x n matrix of pair weights.}
  \item{return_weights}{return the pair weights estimated during warm-up.}
  \item{slice_max_iter}{largest number of stepping-out steps of the slice sampler.}
  \item{scale}{step width of the slice sampler.}
}
\value{A named list (a sampler specification) for \code{\link{torvane}}.}
\examples{
names(specify_sampler(gibbs = TRUE))
}
