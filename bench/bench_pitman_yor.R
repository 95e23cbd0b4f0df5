# Pitman-Yor (Dirichlet process) mixtures: milliseconds per sweep and effective
# samples per second of the number of clusters for each torvane sampler, next to
# bayesm::rDPGibbs and BNPmix::PYdensity (methods "MAR", "SLI", "ICS") on the same
# data: a three-group univariate Gaussian mixture, Gaussian kernel with unknown
# variance (Normal-Inverse-Gamma baseline mu0 = 0, lambda0 = 0.1, alpha0 = 2,
# beta0 = 1), alpha = 1, discount 0.
#
# Every chain starts with all observations in one cluster and runs `sweeps` warm-up
# sweeps, then `sweeps` more whose number of clusters enters coda::effectiveSize.
# Per-sweep times leave out a sampler's set-up: torvane's non-reversible samplers draw
# n (n - 1) / 2 direction bits before the first sweep, timed apart ("setup_s"). ESS
# per second divides the effective size by the time of the kept sweeps. bayesm samples
# alpha and its baseline hyperparameters (no option fixes them) under its own priors,
# so its number of clusters follows another posterior; BNPmix is given the same model
# with fixed hyperparameters. Timings on a shared machine are noisy: each line is the
# median of 3 runs (1 at n = 1e5); the costliest samplers run fewer sweeps at large n.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_pitman_yor.R [n ...])
suppressPackageStartupMessages({
  library(torvane)
  library(coda)
})
have_bayesm <- requireNamespace("bayesm", quietly = TRUE)
have_bnpmix <- requireNamespace("BNPmix", quietly = TRUE)
if (!have_bayesm) message("bayesm is not installed: its lines are skipped")
if (!have_bnpmix) message("BNPmix is not installed: its lines are skipped")

args <- commandArgs(TRUE)
ns <- if (length(args)) as.numeric(args) else c(1e3, 1e4, 1e5)

model <- specify_model("Gaussian", alpha = 1, delta = 0, mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)
samplers <- list(
  gibbs = specify_sampler(gibbs = TRUE),
  reversible = specify_sampler(reversible = TRUE),
  non_reversible = specify_sampler(),
  informed_reversible = specify_sampler(reversible = TRUE, informed = TRUE),
  informed_non_reversible = specify_sampler(informed = TRUE)
)

ess <- function(k) {
  if (length(unique(k)) < 2) return(NA_real_)
  unname(effectiveSize(mcmc(k)))
}

# One timed run: f(total) returns the trace of the number of clusters of `total`
# sweeps; the first half is warm-up.
timed <- function(f, sweeps, setup = 0) {
  t <- system.time(k <- f(2 * sweeps))[["elapsed"]]
  ms <- 1000 * (t - setup) / (2 * sweeps)
  keep <- k[-seq_len(sweeps)]
  e <- ess(keep)
  c(ms = ms, ess = e, ess_s = e / (ms * sweeps / 1000), K = mean(keep))
}

run_row <- function(name, n, f, sweeps, setup = 0) {
  reps <- if (n >= 1e5) 1 else 3
  r <- replicate(reps, timed(f, sweeps, setup))
  med <- apply(r, 1, median)
  data.frame(n = n, sampler = name, sweeps = sweeps, setup_s = setup, ms_per_sweep = med[["ms"]],
             ess_K = med[["ess"]], ess_K_per_s = med[["ess_s"]], mean_K = med[["K"]])
}

set.seed(1)
rows <- list()
for (n in ns) {
  y <- c(rnorm(n * 0.3, -2, 0.7), rnorm(n * 0.4, 0.5, 1), rnorm(n - n * 0.7, 3, 0.5))
  sweeps <- if (n <= 1e3) 2000 else if (n <= 1e4) 600 else 200
  for (nm in names(samplers)) {
    s <- samplers[[nm]]
    S <- if (grepl("informed", nm) && n >= 1e4) sweeps / 4 else sweeps
    setup <- system.time(torvane(y, 0, model_spec = model, sampler_spec = s, n_iter = 0, burnin = 0,
                                 step = 0))[["elapsed"]]
    f <- function(S) as.vector(torvane(y, 0, model_spec = model, sampler_spec = s, n_iter = S, burnin = 0,
                                       step = 0)$K)
    rows[[length(rows) + 1]] <- run_row(paste0("torvane_", nm), n, f, S, setup)
  }
  if (have_bnpmix) {
    for (m in c("MAR", "SLI", "ICS")) {
      S <- if (m == "MAR") max(5, round(sweeps / c(5, 20, 40)[match(n, c(1e3, 1e4, 1e5), 3)])) else sweeps
      f <- function(S) {
        invisible(capture.output(res <- BNPmix::PYdensity(
          y, mcmc = list(niter = S, nburn = 0, method = m, hyper = FALSE),
          prior = list(strength = 1, discount = 0, m0 = 0, k0 = 0.1, a0 = 2, b0 = 1),
          output = list(grid = c(0, 1)))))
        apply(res$clust, 1, function(r) length(unique(r)))
      }
      rows[[length(rows) + 1]] <- run_row(paste0("BNPmix_", m), n, f, S)
    }
  }
  if (have_bayesm) {
    S <- max(10, round(sweeps / 10))
    f <- function(S) {
      invisible(capture.output(out <- bayesm::rDPGibbs(
        Prior = list(Prioralpha = list(Istarmin = 1, Istarmax = 10, power = 0.8)),
        Data = list(y = matrix(y)), Mcmc = list(R = S, keep = 1, maxuniq = 200))))
      as.vector(out$Istardraw)
    }
    rows[[length(rows) + 1]] <- run_row("bayesm_rDPGibbs", n, f, S)
  }
}
res <- do.call(rbind, rows)
cat("Pitman-Yor mixtures, Gaussian kernel with unknown variance, alpha = 1, delta = 0\n")
print(format(res, digits = 3), row.names = FALSE)
