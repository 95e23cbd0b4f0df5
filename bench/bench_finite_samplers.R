# Finite-mixture allocation samplers side by side: milliseconds per sweep and effective
# samples per second (coda::effectiveSize) of the largest cluster's size and of the
# log-posterior trace, for the Gibbs, reversible, non-reversible and informed samplers,
# next to bayesm::rnmixGibbs (the same model: Normal-Inverse-Gamma components, symmetric
# Dirichlet weights) in the same run.
#
# Data: two overlapping Gaussians, 0.5 N(-1, 1) + 0.5 N(1, 1), and three separated ones,
# N(-6, 1), N(0, 1), N(6, 1) in equal parts; n = 1e3, 1e4, 1e5; K = 2 and 10; every
# chain starts from a uniform random allocation. The first third of each chain is
# warm-up and left out of the effective sample sizes; the time counts every sweep.
#
# The stored partitions needed for the largest cluster's size would take n x sweeps
# entries at once, so each chain runs in blocks of `block` iterations, every block
# starting from the last partition of the one before (a non-reversible chain then
# redraws its direction bits, which its refreshment does about once per sweep anyway).
# Timings are elapsed seconds on a shared machine: repeat runs and take medians.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_finite_samplers.R)
# BENCH_QUICK=1 runs n = 1e3 and 1e4 only.
suppressPackageStartupMessages(library(torvane))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
if (!have("coda")) {
  message("bench_finite_samplers.R: coda is not installed; skipped")
  quit(save = "no")
}
with_bayesm <- have("bayesm")
if (!with_bayesm) message("bench_finite_samplers.R: bayesm is not installed; running without it")

mu0 <- 0; lambda0 <- 0.1; alpha0 <- 2; beta0 <- 1
samplers <- list(
  gibbs = specify_sampler(gibbs = TRUE),
  reversible = specify_sampler(reversible = TRUE),
  non_reversible = specify_sampler(),
  informed_rev = specify_sampler(reversible = TRUE, informed = TRUE),
  informed_nonrev = specify_sampler(informed = TRUE)
)

largest <- function(parts, K) apply(parts, 1, function(cl) max(tabulate(cl + 1, K)))
ess <- function(x) if (length(unique(x)) < 2) NA_real_ else unname(coda::effectiveSize(x))

run_torvane <- function(y, K, sampler, sweeps, block) {
  model <- specify_model("Gaussian", alpha = rep(1, K), mu0 = mu0, lambda0 = lambda0, alpha0 = alpha0, beta0 = beta0)
  size <- numeric(0)
  log_p <- numeric(0)
  start <- NULL
  elapsed <- 0
  done <- 0
  while (done < sweeps) {
    b <- min(block, sweeps - done)
    t <- system.time(fit <- torvane(y, K, model_spec = model, sampler_spec = sampler, initial_partition = start,
                                    n_iter = b, burnin = 0, step = 0, return_partitions = TRUE))[["elapsed"]]
    elapsed <- elapsed + t
    size <- c(size, largest(fit$c, K))
    log_p <- c(log_p, as.vector(fit$log_p))
    start <- fit$c[b, ] + 1
    done <- done + b
  }
  keep <- seq(floor(sweeps / 3) + 1, sweeps)
  c(ms = 1000 * elapsed / sweeps, ess_size = ess(size[keep]) / elapsed, ess_lp = ess(log_p[keep]) / elapsed)
}

run_bayesm <- function(y, K, sweeps) {
  prior <- list(ncomp = K, Mubar = matrix(mu0), A = matrix(lambda0), nu = 2 * alpha0, V = matrix(2 * beta0),
                a = rep(1, K))
  t <- system.time(invisible(capture.output(
    out <- bayesm::rnmixGibbs(Data = list(y = matrix(y)), Prior = prior, Mcmc = list(R = sweeps, keep = 1, nprint = 0))
  )))[["elapsed"]]
  size <- largest(out$nmix$zdraw - 1, K)
  keep <- seq(floor(sweeps / 3) + 1, sweeps)
  c(ms = 1000 * t / sweeps, ess_size = ess(size[keep]) / t, ess_lp = NA)
}

datasets <- list(
  overlapping = function(n) c(rnorm(n / 2, -1, 1), rnorm(n - n / 2, 1, 1)),
  separated = function(n) { m <- floor(n / 3); c(rnorm(m, -6, 1), rnorm(m, 0, 1), rnorm(n - 2 * m, 6, 1)) }
)
ns <- if (nzchar(Sys.getenv("BENCH_QUICK"))) c(1e3, 1e4) else c(1e3, 1e4, 1e5)
sweeps_for <- function(n) c(`1000` = 1500, `10000` = 450, `1e+05` = 150)[[format(n)]]

rows <- list()
for (dname in names(datasets)) for (n in ns) {
  set.seed(2024)
  y <- sample(datasets[[dname]](n))
  for (K in c(2, 10)) {
    S <- sweeps_for(n)
    for (sname in names(samplers)) {
      set.seed(7)
      r <- run_torvane(y, K, samplers[[sname]], S, block = 50)
      rows[[length(rows) + 1]] <- data.frame(data = dname, n = n, K = K, sampler = sname, t(r))
    }
    if (with_bayesm) {
      set.seed(7)
      r <- run_bayesm(y, K, S)
      rows[[length(rows) + 1]] <- data.frame(data = dname, n = n, K = K, sampler = "bayesm", t(r))
    }
  }
}
res <- do.call(rbind, rows)
gibbs_ms <- with(res[res$sampler == "gibbs", ], setNames(ms, paste(data, n, K)))
res$vs_gibbs <- res$ms / gibbs_ms[paste(res$data, res$n, res$K)]
names(res)[names(res) == "ms"] <- "ms_per_sweep"
names(res)[names(res) == "ess_size"] <- "ess_s_largest"
names(res)[names(res) == "ess_lp"] <- "ess_s_log_p"
cat("Finite Gaussian mixture (unknown variance): ms per sweep, effective samples per second\n")
cat("(vs_gibbs: time per sweep relative to the Gibbs sweep; bayesm has no log-posterior trace)\n")
print(format(res, digits = 3), row.names = FALSE)
