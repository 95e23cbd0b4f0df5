# Whether this build reads a fit's settings exactly as another commit reads them: a table
# of fits over every kernel class (the partition model, the univariate and multivariate
# Gaussian kernels with known and unknown variances, dense and diagonal, Poisson,
# Binomial and multivariate Bernoulli), finite and Pitman-Yor, under several samplers,
# with fixed and sampled hyperparameters; and a table of settings that a fit refuses,
# among them lists with two faults, whose first fault in reading order must be the one
# named. Each case is run under the same seed by both builds in this one session (the
# other commit built as a package of its own, tools/bench_builds.R) and compared with
# identical(): the whole result (every stored partition, log_p, entropy, hyperpars,
# acceptance rates, atoms and the fit's description) with the warnings it gave, or the
# error message a fit stops with. Not a timing: it prints one line per case and fails
# (exit status 1) on any difference.
#
# Run from the repository: R_LIBS=<build>/lib Rscript bench/check_identical_settings.R main
# (or BENCH_IDENTICAL_TO=main); without a commit, as under `make bench`, it is skipped.
# Under a minute, plus some ten for building the other commit the first time.
suppressPackageStartupMessages(library(torvane))
ref <- commandArgs(TRUE)
if (!length(ref)) ref <- strsplit(trimws(Sys.getenv("BENCH_IDENTICAL_TO")), "[[:space:],]+")[[1]]
ref <- ref[nzchar(ref)]
if (!length(ref)) {
  message("check_identical_settings.R: no commit to compare with (give one, or BENCH_IDENTICAL_TO); skipped")
  quit(save = "no")
}
repo <- tryCatch(system2("git", c("rev-parse", "--show-toplevel"), stdout = TRUE, stderr = FALSE),
                 warning = function(w) character(0), error = function(e) character(0))
if (!length(repo)) stop("check_identical_settings.R: run it from the torvane repository")
source(file.path(repo, "tools", "bench_builds.R"))
others <- suppressMessages(lapply(ref, bench_build))
new <- asNamespace("torvane")

# --- data, one set per data form
set.seed(20)
n <- 48
g <- rep(1:3, length.out = n)
data_sets <- list(
  y = c(-4, 0, 4)[g] + rnorm(n),
  X = cbind(c(-4, 0, 4)[g], c(0, 3, -3)[g], 0) + matrix(rnorm(3 * n), n),
  counts = rpois(n, c(1, 6, 20)[g]),
  binomial = {
    N <- rpois(n, 12) + 1
    cbind(rbinom(n, N, c(0.1, 0.5, 0.9)[g]), N)
  },
  binary = matrix(rbinom(4 * n, 1, rep(c(0.1, 0.5, 0.9)[g], 4)), n))

# --- models: every kernel class, as specify_model() builds them
models <- list(
  partition = list(data = "y", spec = list("partition")),
  "Gaussian, sigma2" = list(data = "y", spec = list("Gaussian", sigma2 = 0.5, mu0 = 0)),
  Gaussian = list(data = "y", spec = list("Gaussian", mu0 = 0, alpha0 = 2, beta0 = 1)),
  "MGaussian, dense" = list(data = "X", spec = list("MGaussian", dense = TRUE, alpha0 = 5, nu0 = 4)),
  "MGaussian, sigma2" = list(data = "X", spec = list("MGaussian", sigma2 = 1)),
  "MGaussian, diagonal" = list(data = "X", spec = list("MGaussian", alpha0 = 2, beta0 = 1)),
  Poisson = list(data = "counts", spec = list("Poisson", alpha0 = 1, beta0 = 0.1)),
  Binomial = list(data = "binomial", spec = list("Binomial", alpha0 = 1, beta0 = 1)),
  MBernoulli = list(data = "binary", spec = list("MBernoulli", alpha0 = 1, beta0 = 1)))
samplers <- list(
  "non-reversible" = list(K = 3, s = list()),
  gibbs = list(K = 3, s = list(gibbs = TRUE)),
  informed = list(K = 3, s = list(reversible = TRUE, informed = TRUE, m = 3, g = 1)),
  "Pitman-Yor gibbs" = list(K = 0, s = list(gibbs = TRUE)),
  "Pitman-Yor SAM" = list(K = 0, s = list(gibbs = TRUE, SAM = TRUE)),
  "Pitman-Yor non-reversible" = list(K = 0, s = list(xi = 1)))

quietly <- function(code) {
  warnings <- character(0)
  out <- NULL
  invisible(utils::capture.output(
    out <- withCallingHandlers(tryCatch(code, error = function(e) list(error = conditionMessage(e))),
                               warning = function(w) {
                                 warnings <<- c(warnings, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })))
  list(result = out, warnings = warnings)
}

fit_with <- function(ns, data, K, model, sampler, seed, atoms) {
  set.seed(seed)
  quietly({
    f <- ns$torvane(data, K, model, sampler, n_iter = 30, burnin = 10, return_partitions = TRUE,
                    return_atoms = atoms)
    # the whole result but the data it was given, and its class (the package's name)
    f <- unclass(f)
    f$y <- NULL
    f
  })
}

n_cases <- 0
bad <- character(0)
compare <- function(label, run) {
  a <- run(new)
  for (b in others) {
    same <- identical(a, run(b$ns))
    line <- sprintf("%-62s vs %s", label, b$commit)
    what <- if (!is.null(a$result$error)) paste0(" (stops: ", substr(a$result$error, 1, 70), "...)")
            else if (length(a$warnings)) paste0(" (warns: ", substr(a$warnings[1], 1, 50), "...)") else ""
    cat(sprintf("%s: %s%s\n", line, if (same) "identical" else "DIFFERENT", what))
    if (!same) bad <<- c(bad, line)
  }
  n_cases <<- n_cases + 1
}

# --- the fits
for (mn in names(models)) for (sn in names(samplers)) for (sampled in c(FALSE, TRUE)) {
  m <- models[[mn]]
  smp <- samplers[[sn]]
  spec <- c(m$spec, list(hyperpar_baseline = sampled, hyperpar_alpha = sampled,
                         hyperpar_delta = sampled && smp$K == 0))
  if (sampled && smp$K == 0) spec <- c(spec, list(alpha = 1, a0 = 0.1, b0 = 10, delta = 0.2))
  seed <- 2000 + n_cases
  atoms <- n_cases %% 2 == 0
  compare(sprintf("%-20s %-26s %s", mn, sn, if (sampled) "sampled" else "fixed"), function(ns)
    fit_with(ns, data_sets[[m$data]], smp$K, do.call(ns$specify_model, spec), do.call(ns$specify_sampler, smp$s),
             seed, atoms))
}
# Gaussian data far off the prior's scale, which the fit warns of (and a dense alpha0
# below D, which it raises with a warning)
warned <- list(
  list("Gaussian, data far from mu0", "y", function(y) y + 1e4, list("Gaussian")),
  list("Gaussian, sigma2, data far narrower", "y", function(y) y * 1e-4, list("Gaussian", sigma2 = 1)),
  list("MGaussian, dense, data in other units", "X", function(X) X * 1e4, list("MGaussian", dense = TRUE)),
  list("MGaussian, dense, 'B0' 1e250 I", "X", identity, list("MGaussian", dense = TRUE, alpha0 = 5,
                                                             B0 = diag(3) * 1e250)),
  list("MGaussian, diagonal, data far narrower", "X", function(X) X * 1e-4, list("MGaussian", alpha0 = 5,
                                                                                   beta0 = 5)),
  list("MGaussian, dense, alpha0 below D", "X", identity, list("MGaussian", dense = TRUE, alpha0 = 2)))
for (w in warned) {
  compare(w[[1]], function(ns)
    fit_with(ns, w[[3]](data_sets[[w[[2]]]]), 3, do.call(ns$specify_model, w[[4]]), ns$specify_sampler(), 1, FALSE))
}

# --- settings a fit refuses: the model list from specify_model() with its arguments,
# then the elements set after it (`set`), so that a value it would refuse itself
# reaches the fit; the sampler list likewise
case <- function(label, data, K, model, set = NULL, sampler = NULL, sampler_set = NULL, data_set = NULL)
  list(label = label, data = data, K = K, model = model, set = set, sampler = sampler, sampler_set = sampler_set,
       data_set = data_set)
refusals <- list(
  # the common settings
  case("'kernel' not one string", "y", 3, list("Gaussian"), list(kernel = c("a", "b"))),
  case("unknown kernel", "y", 3, list("Gaussian"), list(kernel = "gaussian")),
  case("'hyperpar_alpha' NA", "y", 3, list("Gaussian"), list(hyperpar_alpha = NA)),
  case("'alpha' of the wrong length", "y", 3, list("Gaussian", alpha = c(1, 1))),
  case("'alpha' not positive", "y", 3, list("Gaussian", alpha = c(1, 0, 1))),
  case("'a0' not positive, alpha sampled", "y", 3, list("Gaussian", hyperpar_alpha = TRUE, a0 = 0)),
  case("Pitman-Yor 'delta' 1", "y", 0, list("Gaussian"), list(delta = 1)),
  case("Pitman-Yor 'alpha' below -delta", "y", 0, list("Gaussian", alpha = -0.5, delta = 0.2)),
  case("Pitman-Yor 'alpha' outside (a0, b0)", "y", 0, list("Gaussian", alpha = 20, hyperpar_alpha = TRUE)),
  case("bounds of delta reversed", "y", 0, list("Gaussian", hyperpar_delta = TRUE, lwr_bound = 0.6,
                                                 upr_bound = 0.5)),
  case("'delta' outside its bounds", "y", 0, list("Gaussian", hyperpar_delta = TRUE, delta = 0.9,
                                                   upr_bound = 0.5)),
  case("'a0' below -lwr_bound", "y", 0, list("Gaussian", alpha = 1, hyperpar_alpha = TRUE,
                                              hyperpar_delta = TRUE, delta = 0.5, lwr_bound = 0.2, a0 = -0.5)),
  case("'alpha' below -lwr_bound", "y", 0, list("Gaussian", alpha = -0.3, delta = 0.5,
                                                 hyperpar_delta = TRUE, lwr_bound = 0.2)),
  # the sampler settings
  case("'xi' beyond n", "y", 3, list("Gaussian"), sampler = list(xi = 1e3)),
  case("'s' negative", "y", 3, list("Gaussian"), sampler = list(s = -1)),
  case("'scale' 0, alpha sampled", "y", 3, list("Gaussian", hyperpar_alpha = TRUE), sampler = list(scale = 0)),
  case("'NU_weights' too small", "y", 0, list("Gaussian"),
       sampler = list(SAM = TRUE, NUSAMS = TRUE, NU_weights = matrix(0, 3, 3))),
  case("'NU_weights' not finite", "y", 0, list("Gaussian"),
       sampler = list(SAM = TRUE, NUSAMS = TRUE, NU_weights = matrix(NaN, n, n))),
  case("'NU_weights' missing", "y", 0, list("Gaussian"), sampler = list(SAM = TRUE),
       sampler_set = list(NUSAMS = TRUE)),
  # univariate Gaussian
  case("Gaussian, two-column data", "X", 3, list("Gaussian")),
  case("Gaussian, data not finite", "y", 3, list("Gaussian"), data_set = list(i = 5, v = Inf)),
  case("Gaussian, 'mu0' NA", "y", 3, list("Gaussian", mu0 = NA)),
  case("Gaussian, 'lambda0' 0", "y", 3, list("Gaussian", lambda0 = 0)),
  case("Gaussian, 'sigma2' negative", "y", 3, list("Gaussian", sigma2 = -1)),
  case("Gaussian, 'alpha0' 0", "y", 3, list("Gaussian", alpha0 = 0)),
  case("Gaussian, 'beta0' Inf", "y", 3, list("Gaussian", beta0 = Inf)),
  case("Gaussian, sampled, 'm0' Inf", "y", 3, list("Gaussian", hyperpar_baseline = TRUE, m0 = Inf)),
  case("Gaussian, sampled, 'V0' 0", "y", 3, list("Gaussian", hyperpar_baseline = TRUE, V0 = 0)),
  case("Gaussian, sampled, 'B2' 0", "y", 3, list("Gaussian", hyperpar_baseline = TRUE, B2 = 0)),
  case("Gaussian, sigma2, sampled, 'L1' 0", "y", 3, list("Gaussian", sigma2 = 1, hyperpar_baseline = TRUE, L1 = 0)),
  case("Gaussian, data too spread out", "y", 3, list("Gaussian"), data_set = list(i = 1, v = 1e160)),
  case("Gaussian, 'mu0' too far", "y", 3, list("Gaussian", mu0 = 1e200)),
  case("Gaussian, sigma2, 'm0' too far", "y", 3, list("Gaussian", sigma2 = 1e-10, hyperpar_baseline = TRUE,
                                                      m0 = 1e160)),
  # multivariate Gaussian
  case("MGaussian, vector data", "y", 3, list("MGaussian")),
  case("MGaussian, data not finite", "X", 3, list("MGaussian"), data_set = list(i = 7, v = NA)),
  case("MGaussian, 'mu0' of length 2", "X", 3, list("MGaussian", mu0 = c(0, 0))),
  case("MGaussian, dense, 'B0' 2 x 2", "X", 3, list("MGaussian", dense = TRUE, B0 = diag(2))),
  case("MGaussian, dense, 'B0' not symmetric", "X", 3, list("MGaussian", dense = TRUE),
       list(B0 = matrix(c(1, 0.5, 0, 0, 1, 0, 0, 0, 1), 3))),
  case("MGaussian, dense, 'B0' not positive definite", "X", 3, list("MGaussian", dense = TRUE,
                                                                    B0 = diag(c(1, -1, 1)))),
  case("MGaussian, dense, 'B0' 1e308 I", "X", 3, list("MGaussian", dense = TRUE,
                                                                     B0 = diag(3) * 1e308)),
  case("MGaussian, dense, 'alpha0' NaN", "X", 3, list("MGaussian", dense = TRUE), list(alpha0 = NaN)),
  case("MGaussian, dense, sampled, 'alpha0' D", "X", 3, list("MGaussian", dense = TRUE, hyperpar_baseline = TRUE,
                                                             alpha0 = 3, nu0 = 4)),
  case("MGaussian, dense, sampled, 'Psi0' not PD", "X", 3, list("MGaussian", dense = TRUE, hyperpar_baseline = TRUE,
                                                                alpha0 = 5, nu0 = 4, Psi0 = -diag(3))),
  case("MGaussian, dense, sampled, 'nu0' 1", "X", 3, list("MGaussian", dense = TRUE, hyperpar_baseline = TRUE,
                                                          alpha0 = 5, nu0 = 1)),
  case("MGaussian, dense, sampled, 'm0' of length 2", "X", 3, list("MGaussian", dense = TRUE,
                                                                   hyperpar_baseline = TRUE, alpha0 = 5, nu0 = 4,
                                                                   m0 = c(0, 0))),
  case("MGaussian, dense, Pitman-Yor SAM, 'alpha0' 1e9", "X", 0, list("MGaussian", dense = TRUE, alpha0 = 1e9),
       sampler = list(gibbs = TRUE, SAM = TRUE)),
  case("MGaussian, dense, 'mu0' far beyond the range", "X", 3, list("MGaussian", dense = TRUE, mu0 = rep(1e120, 3),
                                                                    B0 = diag(3) * 1e-200)),
  case("MGaussian, sigma2 0", "X", 3, list("MGaussian", sigma2 = 0)),
  case("MGaussian, diagonal, 'beta0' 0", "X", 3, list("MGaussian", beta0 = 0)),
  case("MGaussian, diagonal, sampled, 'A2' 0", "X", 3, list("MGaussian", hyperpar_baseline = TRUE, A2 = 0)),
  case("MGaussian, diagonal, sampled, 'm0' NaN", "X", 3, list("MGaussian", hyperpar_baseline = TRUE,
                                                              m0 = c(0, NaN, 0))),
  case("MGaussian, diagonal, column too spread out", "X", 3, list("MGaussian"), data_set = list(i = n + 2, v = 1e160)),
  # counts and binary data
  case("Poisson, negative count", "counts", 3, list("Poisson"), data_set = list(i = 3, v = -1)),
  case("Poisson, fraction", "counts", 3, list("Poisson"), data_set = list(i = 3, v = 1.5)),
  case("Poisson, two-column data", "binomial", 3, list("Poisson")),
  case("Poisson, 'alpha0' 0", "counts", 3, list("Poisson", alpha0 = 0)),
  case("Poisson, sampled, 'A1' 0", "counts", 3, list("Poisson", hyperpar_baseline = TRUE, A1 = 0)),
  case("Binomial, one column", "y", 3, list("Binomial")),
  case("Binomial, more successes than trials", "binomial", 3, list("Binomial"), data_set = list(i = 2, v = 1e3)),
  case("Binomial, not a count", "binomial", 3, list("Binomial"), data_set = list(i = n + 1, v = NA)),
  case("Binomial, sampled, 'B1' 0", "binomial", 3, list("Binomial", hyperpar_baseline = TRUE, B1 = 0)),
  case("MBernoulli, a 2", "binary", 3, list("MBernoulli"), data_set = list(i = 9, v = 2)),
  case("MBernoulli, vector data", "counts", 3, list("MBernoulli")),
  case("MBernoulli, 'beta0' -1", "binary", 3, list("MBernoulli", beta0 = -1)),
  # two faults: the first in reading order is the one named
  case("data not finite and 'alpha' negative", "y", 3, list("Gaussian", alpha = c(-1, 1, 1)),
       data_set = list(i = 2, v = NaN)),
  case("'alpha' negative and 'mu0' NA", "y", 3, list("Gaussian", alpha = c(-1, 1, 1), mu0 = NA)),
  case("'xi' beyond n and 'lambda0' 0", "y", 3, list("Gaussian", lambda0 = 0), sampler = list(xi = 1e3)),
  case("'lambda0' 0 and 'scale' 0", "y", 3, list("Gaussian", lambda0 = 0, hyperpar_alpha = TRUE),
       sampler = list(scale = 0)),
  case("'mu0' NA and 'B0' not PD (dense)", "X", 3, list("MGaussian", dense = TRUE, mu0 = c(0, NA, 0),
                                                        B0 = -diag(3))),
  case("'B0' not PD and 'alpha0' NaN (dense)", "X", 3, list("MGaussian", dense = TRUE, B0 = -diag(3)),
       list(alpha0 = NaN)),
  case("'m0' of length 2 and 'Psi0' not PD (dense)", "X", 3,
       list("MGaussian", dense = TRUE, hyperpar_baseline = TRUE, alpha0 = 5, nu0 = 4, m0 = c(0, 0),
            Psi0 = -diag(3))),
  case("'mu0' of length 2 and data spread out", "X", 3, list("MGaussian", mu0 = c(0, 0)),
       data_set = list(i = 1, v = 1e160)),
  case("'sigma2' 0 and 'alpha' of the wrong length", "y", 3, list("Gaussian", sigma2 = 0, alpha = c(1, 1))),
  case("'beta0' 0 and 'alpha0' 0 (Poisson)", "counts", 3, list("Poisson", alpha0 = 0, beta0 = 0)),
  case("'V0' 0 and 'B2' 0 and 'lambda0' 0", "X", 3, list("MGaussian", hyperpar_baseline = TRUE, V0 = 0, B2 = 0,
                                                        lambda0 = 0)))

for (r in refusals) {
  data <- data_sets[[r$data]]
  if (!is.null(r$data_set)) data[r$data_set$i] <- r$data_set$v
  compare(r$label, function(ns) {
    model <- do.call(ns$specify_model, r$model)
    for (k in names(r$set)) model[k] <- list(r$set[[k]])
    sampler <- do.call(ns$specify_sampler, if (is.null(r$sampler)) list() else r$sampler)
    for (k in names(r$sampler_set)) sampler[k] <- list(r$sampler_set[[k]])
    fit_with(ns, data, r$K, model, sampler, 1, FALSE)
  })
}

# --- simulated data, which shares the refusal of a scale matrix that is not positive
# definite with the fit: the draws of every kernel, and the matrices it refuses
simulated <- list(
  list("simulate partition", 1, list("partition")),
  list("simulate Gaussian", 1, list("Gaussian")),
  list("simulate Gaussian, sigma2", 1, list("Gaussian", sigma2 = 0.5)),
  list("simulate MGaussian, dense", 3, list("MGaussian", dense = TRUE, alpha0 = 5)),
  list("simulate MGaussian, diagonal", 3, list("MGaussian")),
  list("simulate Poisson", 1, list("Poisson")),
  list("simulate Binomial", 1, list("Binomial")),
  list("simulate MBernoulli", 4, list("MBernoulli")),
  list("simulate, 'B0' not positive definite", 3, list("MGaussian", dense = TRUE, alpha0 = 5,
                                                       B0 = diag(c(1, -1, 1)))),
  list("simulate, sampled, 'Psi0' not positive definite", 3, list("MGaussian", dense = TRUE, alpha0 = 5, nu0 = 4,
                                                                  hyperpar_baseline = TRUE, Psi0 = -diag(3))))
for (r in simulated) {
  compare(r[[1]], function(ns) {
    set.seed(7)
    quietly(ns$generate_data(40, 3, do.call(ns$specify_model, r[[3]]), D = r[[2]]))
  })
}

cat(sprintf("\n%d cases, each compared with %s: %d identical, %d different\n", n_cases,
            paste(ref, collapse = " and "), n_cases * length(others) - length(bad), length(bad)))
if (length(bad)) quit(save = "no", status = 1)
