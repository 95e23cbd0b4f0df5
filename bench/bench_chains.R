# Several chains: the wall time of four chains under plan(multisession, workers = 4)
# against one chain alone, and what pooling the chains and their diagnostics cost
# beside the chains themselves.
#
# Two fits, 2,000 iterations each (1,000 warm-up, 1,000 stored), the default
# (non-reversible) sampler, partitions stored: a univariate Pitman-Yor fit at n = 1e4
# (the three groups of bench_pitman_yor.R, Gaussian kernel with unknown variance,
# alpha = 1) and a dense multivariate Gaussian Pitman-Yor fit at n = 2,000 in D = 5
# (three groups). One chain runs alone in this session, then four chains under
# plan(multisession, workers = 4), whose workers have loaded torvane beforehand (a
# worker's start is the plan's cost, paid once per session). The four chains' own
# time is the sum of their run times as each worker measured it.
#
# Pooling and diagnostics, timed apart in this session on the four chains: the pooled
# view of the chains (every stored iteration in one fit), the label-free traces of log
# posterior and clusters with their R-hat and ESS, and, from the stored partitions,
# the partition estimate of all chains pooled, each draw's VI distance to it, and each
# chain's own estimate with its credible ball (what summary() computes once).
#
# The machine is shared: wall times move with its load (the one-minute load average
# when the four chains start is printed beside them), so each line is the median of
# `BENCH_REPS` runs (3 by default). Beside the wall times: the slowest chain's own run
# time among the four (what the wall time cannot go below), and the four chains' CPU
# time, which the percentages of pooling and diagnostics are taken of.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_chains.R)
suppressPackageStartupMessages(library(torvane))

reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))

set.seed(1)
n1 <- 1e4
y <- c(rnorm(n1 * 0.3, -2, 0.7), rnorm(n1 * 0.4, 0.5, 1), rnorm(n1 - n1 * 0.7, 3, 0.5))
n5 <- 2000
g <- sample(3, n5, replace = TRUE)
X <- matrix(rnorm(n5 * 5), n5) + c(-3, 0, 3)[g]
cases <- list(
  list(name = "univariate, n = 1e4", data = y,
       model = specify_model("Gaussian", alpha = 1, mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)),
  list(name = "dense D = 5, n = 2,000", data = X,
       model = specify_model("MGaussian", dense = TRUE, alpha = 1, alpha0 = 7, lambda0 = 0.1))
)

fit_case <- function(case, chains)
  torvane(case$data, 0, model_spec = case$model, n_iter = 1000, burnin = 1000, step = 0,
          return_partitions = TRUE, chains = chains)

elapsed <- function(expr) system.time(expr)[["elapsed"]]
load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

# Pooling and diagnostics of chains x, piece by piece (seconds).
diagnostics_times <- function(x) {
  fits <- x$fits
  pooled <- NULL
  pool <- elapsed(pooled <- torvane:::chains_pooled(x))
  traces <- elapsed(torvane:::trace_diagnostics(torvane:::fit_traces(fits)))
  estimate <- NULL
  pooled_estimate <- elapsed(estimate <- torvane:::default_estimate(pooled))
  vi <- elapsed(torvane:::fit_traces(fits, estimate$labels))
  own <- elapsed(for (f in fits) credible_ball(f, torvane:::default_estimate(f)))
  c(pool = pool, traces = traces, estimate = pooled_estimate, vi = vi, own = own)
}

invisible(posterior::rhat(matrix(rnorm(40), 10)))  # the posterior package loaded once

rows <- list()
for (case in cases) {
  runs <- NULL
  for (r in seq_len(reps)) {
    future::plan(future::sequential)
    set.seed(r)
    one <- system.time(fit_case(case, 1))
    future::plan(future::multisession, workers = 4)
    invisible(torvane(y[1:20], 0, n_iter = 1, burnin = 0, step = 0, chains = 4))  # workers load torvane
    load <- load_average()
    set.seed(r)
    four <- elapsed(x <- fit_case(case, 4))
    future::plan(future::sequential)
    runs <- rbind(runs, c(one_wall = one[["elapsed"]], one_cpu = one[["user.self"]] + one[["sys.self"]],
                          four_wall = four, slowest_chain = max(x$seconds), chains_cpu = sum(x$cpu_seconds),
                          load = load, diagnostics_times(x)))
  }
  m <- apply(runs, 2, stats::median)
  rows[[case$name]] <- data.frame(
    fit = case$name, load = m[["load"]], one_chain_s = m[["one_wall"]], four_chains_s = m[["four_wall"]],
    ratio = stats::median(runs[, "four_wall"] / runs[, "one_wall"]),
    slowest_chain_s = m[["slowest_chain"]], chains_cpu_s = m[["chains_cpu"]],
    pool_pct = 100 * m[["pool"]] / m[["chains_cpu"]], traces_pct = 100 * m[["traces"]] / m[["chains_cpu"]],
    estimate_vi_pct = 100 * (m[["estimate"]] + m[["vi"]]) / m[["chains_cpu"]],
    own_estimates_pct = 100 * m[["own"]] / m[["chains_cpu"]])
  cat(sprintf("%s: one chain %.1f s CPU; pooled fit %.2f s, traces with R-hat and ESS %.3f s, pooled estimate %.1f s, VI traces %.2f s, the chains' own estimates and balls %.1f s\n",
              case$name, m[["one_cpu"]], m[["pool"]], m[["traces"]], m[["estimate"]], m[["vi"]], m[["own"]]))
}
out <- do.call(rbind, rows)
rownames(out) <- NULL
print(format(out, digits = 3), row.names = FALSE)
