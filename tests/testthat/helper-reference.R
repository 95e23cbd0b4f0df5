# Reference fits: short fits of every finite kernel with every finite sampler, with the
# hyperparameters fixed and sampled, longer Gibbs fits at K = 3 and 10, and short
# Pitman-Yor fits of a few kernels with every sampler. Their results were recorded once
# (fixtures/reference-fits.rds, written by fixtures/make-reference-fits.R) and later
# builds must reproduce them under the same seeds: bit for bit in the project's own
# runs, where speed-ups of the moves may not change a single draw, and elsewhere as
# reference_mismatch() below says.

reference_data <- function() {
  set.seed(20240611)
  n <- 60
  g <- sample(3, n, replace = TRUE)
  y <- c(-2, 0.5, 3)[g] + rnorm(n, 0, c(0.7, 1, 0.5)[g])
  counts <- rpois(n, c(1, 4, 12)[g])
  trials <- counts + rpois(n, 3)
  bern <- matrix(rbinom(n * 4, 1, rep(c(0.15, 0.5, 0.85)[g], 4)), n)
  X <- matrix(c(-2, 0.5, 3)[g] + rnorm(n * 3), n)
  X[, 2] <- X[, 2] + 0.5 * X[, 1]
  list(y = y, counts = counts, binom = cbind(counts, trials), bern = bern, X = X)
}

# The model of each kernel, with its hyperparameters fixed or sampled.
reference_models <- function(K, sampled) {
  a <- if (sampled) list(hyperpar_alpha = TRUE, hyperpar_baseline = TRUE) else list(alpha = seq(0.5, 2, length.out = K))
  m <- function(...) do.call(specify_model, c(list(...), a))
  list(
    gauss2 = list("y", m("Gaussian", mu0 = 0.3, lambda0 = 0.2, alpha0 = 2, beta0 = 1)),
    gauss1 = list("y", m("Gaussian", sigma2 = 0.6, mu0 = 0.3, lambda0 = 0.2)),
    poisson = list("counts", m("Poisson", alpha0 = 2, beta0 = 0.5)),
    binomial = list("binom", m("Binomial", alpha0 = 1.5, beta0 = 0.7)),
    mbern = list("bern", m("MBernoulli", alpha0 = 0.6, beta0 = 0.9)),
    partition = list("y", m("partition")),
    mgauss = list("X", m("MGaussian", dense = TRUE, mu0 = c(0, 0.2, 0.5), lambda0 = 0.3, alpha0 = 5, B0 = diag(3), nu0 = 5, Psi0 = diag(3))),
    mgauss1 = list("X", m("MGaussian", sigma2 = 0.8, mu0 = c(0, 0.2, 0.5), lambda0 = 0.3)),
    mgauss2 = list("X", m("MGaussian", mu0 = c(0, 0.2, 0.5), lambda0 = 0.3, alpha0 = 2, beta0 = 1))
  )
}

reference_samplers <- list(
  gibbs = specify_sampler(gibbs = TRUE),
  reversible = specify_sampler(reversible = TRUE),
  nonreversible = specify_sampler(xi = 3),
  informed_rev_sqrt = specify_sampler(reversible = TRUE, informed = TRUE, m = 5, g = 0),
  informed_rev_metropolis = specify_sampler(reversible = TRUE, informed = TRUE, m = 4, g = 1),
  informed_nonrev_barker = specify_sampler(informed = TRUE, m = 4, g = 2, xi = 2),
  persistence = specify_sampler(s = 2)
)

# Every case: a name and a function that runs the fit and returns what must repeat.
reference_cases <- function() {
  d <- reference_data()
  keep <- c("c", "log_p", "n_pred_calls", "entropy", "acceptance_rates", "max_excursions", "atoms",
            "partitions")
  cases <- list()
  add <- function(name, data, K, model, sampler, seed, ...) {
    args <- list(...)
    force(data); force(K); force(model); force(sampler); force(seed)
    cases[[name]] <<- function() {
      set.seed(seed)
      fit <- do.call(torvane, c(list(data, K, model_spec = model, sampler_spec = sampler, step = 0), args))
      unclass(fit)[intersect(keep, names(fit))]
    }
  }
  seed <- 0
  for (sampled in c(FALSE, TRUE)) {
    models <- reference_models(3, sampled)
    for (kn in names(models)) for (sn in names(reference_samplers)) {
      seed <- seed + 1
      add(paste(kn, sn, if (sampled) "sampled" else "fixed", sep = "/"), d[[models[[kn]][[1]]]], 3,
          models[[kn]][[2]], reference_samplers[[sn]], seed, n_iter = 8, burnin = 4, thin = 2,
          return_atoms = sampled, return_partitions = !sampled)
    }
  }
  # Longer Gibbs chains: many close calls between the two best candidates.
  for (K in c(3, 10)) for (sampled in c(FALSE, TRUE)) {
    models <- reference_models(K, sampled)
    for (kn in names(models)) {
      seed <- seed + 1
      add(paste(kn, "gibbs-long", K, if (sampled) "sampled" else "fixed", sep = "/"), d[[models[[kn]][[1]]]], K,
          models[[kn]][[2]], reference_samplers$gibbs, seed, n_iter = 100, burnin = 0, n_updates = 300)
    }
  }
  # A single component, and moves fewer than observations.
  add("gauss2/gibbs/K1", d$y, 1, reference_models(1, TRUE)$gauss2[[2]], reference_samplers$gibbs, 99,
      n_iter = 5, burnin = 2)
  add("poisson/nonreversible/K1", d$counts, 1, reference_models(1, FALSE)$poisson[[2]],
      reference_samplers$nonreversible, 98, n_iter = 5, burnin = 2)
  # The dense kernel in six dimensions with its parameter draws, hyperparameters fixed:
  # products of matrices larger than 4 x 4, which a BLAS would take (finite and Pitman-Yor).
  X6 <- local({
    set.seed(20261215)
    matrix(rnorm(60 * 6), 60) + outer(rep(1:3, 20), c(3, -2, 0, 1, 0, 2))
  })
  m6 <- function(a) specify_model("MGaussian", dense = TRUE, mu0 = rep(0, 6), lambda0 = 0.3, alpha0 = 8,
                                  B0 = diag(6), alpha = a)
  add("mgauss/gibbs/D6-atoms", X6, 3, m6(c(1, 1, 1)), reference_samplers$gibbs, 97, n_iter = 8, burnin = 4,
      return_atoms = TRUE)
  add("py/mgauss/informed_nonrev_barker/D6-atoms", X6, 0, m6(1), reference_samplers$informed_nonrev_barker, 96,
      n_iter = 8, burnin = 4, return_atoms = TRUE)
  # Pitman-Yor fits (K = 0): they share the categorical draws and the kernels.
  for (sampled in c(FALSE, TRUE)) {
    models <- reference_py_models(sampled)
    for (kn in names(models)) for (sn in names(reference_samplers)) {
      if (sn == "persistence") next
      seed <- seed + 1
      add(paste("py", kn, sn, if (sampled) "sampled" else "fixed", sep = "/"), d[[models[[kn]][[1]]]], 0,
          models[[kn]][[2]], reference_samplers[[sn]], seed, n_iter = 8, burnin = 4, thin = 2,
          return_atoms = sampled, return_partitions = !sampled)
    }
  }
  cases
}

# Pitman-Yor models of a few kernels, with the concentration and discount (and the
# kernels' baseline hyperparameters) fixed or sampled.
reference_py_models <- function(sampled) {
  a <- if (sampled) {
    list(alpha = 1, delta = 0.3, hyperpar_alpha = TRUE, hyperpar_delta = TRUE, a0 = 0.2, b0 = 5, lwr_bound = 0.05,
         upr_bound = 0.7, hyperpar_baseline = TRUE)
  } else {
    list(alpha = 0.8, delta = 0.25)
  }
  m <- function(...) do.call(specify_model, c(list(...), a))
  list(
    gauss2 = list("y", m("Gaussian", mu0 = 0.3, lambda0 = 0.2, alpha0 = 2, beta0 = 1)),
    poisson = list("counts", m("Poisson", alpha0 = 2, beta0 = 0.5)),
    mbern = list("bern", m("MBernoulli", alpha0 = 0.6, beta0 = 0.9)),
    partition = list("y", m("partition")),
    mgauss = list("X", m("MGaussian", dense = TRUE, mu0 = c(0, 0.2, 0.5), lambda0 = 0.3, alpha0 = 5, B0 = diag(3), nu0 = 5, Psi0 = diag(3)))
  )
}

# How closely recorded draws must repeat. The Makefile's test targets (and so CI) set
# TORVANE_EXACT_DRAWS=1: there the package is built on the machine, compiler and BLAS
# the fixtures were recorded with, and every draw must repeat bit for bit (all 226
# cases; no fit calls into R's BLAS or LAPACK, and with OpenBLAS in place of the
# reference BLAS, on 1, 2 or 8 threads, every case repeats bit for bit). A user's
# `R CMD check` does not set it, and there the last bits may move: arm64 compilers and
# Apple's clang contract a*b + c into fused multiply-adds. Measured with R's flags plus
# -ffp-contract=fast -mfma (with OpenBLAS and without), and with -O3 -march=native,
# every partition, count and excursion of the reference fits stayed the same, so no
# accept/reject decision changed; what moved are the continuous outputs: the log
# posterior, the parameter draws, the acceptance rates (averages of acceptance
# probabilities, not counts of decisions) and the entropies (sums of p log p: one unit
# in the last place), by at most 2.84e-13 of a vector's or matrix's largest entry (the
# dense kernel's sampled baseline, which carries a difference from draw to draw).
# Outside the project's runs, then, the discrete outputs must
# repeat exactly and the continuous ones within draw_tolerance = 1e-8 of each vector's
# or matrix's largest entry: some 35,000 times the largest movement measured, while
# a draw taken from another random number moves by a good part of its spread, and a
# changed formula by far more than the last few digits.
exact_draws <- function() identical(Sys.getenv("TORVANE_EXACT_DRAWS"), "1")
draw_tolerance <- 1e-8
continuous_outputs <- c("log_p", "atoms", "entropy", "acceptance_rates")

# Largest difference between two numeric structures of the same shape, relative to the
# largest entry of each vector or matrix; Inf where shapes, names or the places of
# non-finite values differ.
max_rel_diff <- function(x, y) {
  if (is.list(x)) {
    if (!is.list(y) || length(x) != length(y) || !identical(names(x), names(y))) return(Inf)
    return(max(0, unlist(Map(max_rel_diff, x, y))))
  }
  if (!is.numeric(x) || !is.numeric(y) || !identical(dim(x), dim(y)) || length(x) != length(y)) return(Inf)
  ok <- is.finite(x)
  if (!identical(ok, is.finite(y)) || !identical(x[!ok], y[!ok])) return(Inf)
  if (!any(ok)) return(0)
  scale <- max(abs(x[ok]), abs(y[ok]))
  if (scale == 0) return(0)
  max(abs(x[ok] - y[ok])) / scale
}

# The outputs of a fit that do not repeat its recorded ones, with how far the continuous
# ones moved: character(0) when the fit repeats them. `exact` asks for every output bit
# for bit; otherwise continuous_outputs may move within draw_tolerance.
reference_mismatch <- function(out, ref, exact = exact_draws()) {
  if (!identical(names(out), names(ref)))
    return(sprintf("outputs %s where %s were recorded", paste(names(out), collapse = ", "),
                   paste(names(ref), collapse = ", ")))
  bad <- character(0)
  for (f in names(ref)) {
    if (identical(out[[f]], ref[[f]])) next
    if (exact || !f %in% continuous_outputs) {
      bad <- c(bad, paste(f, if (exact) "(not bit for bit)" else "(exact output)"))
    } else {
      d <- max_rel_diff(out[[f]], ref[[f]])
      if (!(d <= draw_tolerance)) bad <- c(bad, sprintf("%s (moved by %.3g of its largest entry)", f, d))
    }
  }
  bad
}
