# The finite collapsed Gibbs sweep (Gaussian kernel with unknown variance) against
# bayesm::rnmixGibbs on the same data, model and prior, in one run:
#  - milliseconds per sweep: `reps` rounds, each timing torvane, bayesm (and the
#    baseline build, see below) one after the other, so that the load of the shared
#    machine hits all of them alike; medians over the rounds, and the median of the
#    per-round ratios. bayesm's result is assigned, never printed.
#  - effective samples per second (coda::effectiveSize over the last two thirds of a
#    longer chain, divided by that chain's sweeps times the median ms per sweep) of
#    the largest cluster's size and of the collapsed log posterior of the allocation;
#    for bayesm the latter is computed here from its stored allocations with the
#    formula torvane's trace follows (checked against torvane's trace).
#  - the floor of a collapsed Gibbs move, timed in a bare loop: per observation K
#    Student-t scores in the kernel's cached form and a Gumbel-max draw (K uniforms,
#    2K logarithms).
# BENCH_BASELINE=<library of another torvane build> adds that build's figures: its
# compiled code is loaded beside the current one (a renamed copy of its shared
# library, called through its registered entry point) and timed in the same rounds;
# "same_draws" says whether its log posterior trace is identical, bit for bit.
#
# Model: y ~ N(mu_k, sigma2_k), mu_k | sigma2_k ~ N(mu0, sigma2_k / lambda0),
# sigma2_k ~ IG(alpha0, beta0), Dirichlet(1, ..., 1) weights. bayesm's natural conjugate
# prior mu_k ~ N(Mubar, Sigma_k A^-1), Sigma_k ~ IW(nu, V) is the same with Mubar = mu0,
# A = lambda0, nu = 2 alpha0, V = 2 beta0 (IW(nu, V) in one dimension is IG(nu/2, V/2));
# a = rep(1, K). The prior list's entry is named "A": another name (such as "Amu") is
# silently ignored and bayesm falls back to its default A = 0.01.
#
# Data: 0.3 N(-2, 0.7^2) + 0.4 N(0.5, 1) + 0.3 N(3, 0.5^2), overlapping components.
# Every chain starts from a uniform random allocation.
#
# Run: make bench   (or R_LIBS=<lib> [BENCH_BASELINE=<lib>] Rscript bench/bench_gibbs.R)
# BENCH_QUICK=1 leaves out n = 1e5.
suppressPackageStartupMessages(library(torvane))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
if (!have("coda")) {
  message("bench_gibbs.R: coda is not installed; skipped")
  quit(save = "no")
}
with_bayesm <- have("bayesm")
if (!with_bayesm) message("bench_gibbs.R: bayesm is not installed; running without it")

mu0 <- 0; lambda0 <- 0.1; alpha0 <- 2; beta0 <- 1
reps <- 5
ns <- if (nzchar(Sys.getenv("BENCH_QUICK"))) c(1e3, 1e4) else c(1e3, 1e4, 1e5)
Ks <- c(3, 10)
ess_sweeps <- function(n) c(`1000` = 3000, `10000` = 600, `1e+05` = 150)[[format(n)]]
time_sweeps <- function(n, K) max(4, round(1e6 / (n * K)))

make_data <- function(n) {
  set.seed(1)
  sample(c(rnorm(n * 0.3, -2, 0.7), rnorm(n * 0.4, 0.5, 1), rnorm(n - n * 0.7, 3, 0.5)))
}
largest <- function(parts, K) apply(parts, 1, function(cl) max(tabulate(cl + 1, K)))
ess <- function(x) if (length(unique(x)) < 2) NA_real_ else unname(coda::effectiveSize(x))
tail_part <- function(x) x[seq(floor(length(x) / 3) + 1, length(x))]

# log p(allocation | y) up to a constant: Dirichlet-multinomial prior of the sizes plus
# the Normal-Inverse-Gamma marginal likelihood of every occupied component.
log_post_allocation <- function(parts, y, K) {
  yc <- y - mean(y)  # a shift leaves every spread, and the constant, unchanged
  m0 <- mu0 - mean(y)
  apply(parts, 1, function(cl) {
    nk <- tabulate(cl + 1, K)
    occ <- nk > 0
    n <- nk[occ]
    mean_k <- rowsum(yc, cl)[, 1] / n
    ss <- rowsum(yc^2, cl)[, 1] - n * mean_k^2
    ln <- lambda0 + n
    an <- alpha0 + n / 2
    bn <- beta0 + 0.5 * (ss + lambda0 * n / ln * (mean_k - m0)^2)
    sum(lgamma(1 + nk)) +
      sum(lgamma(an) - lgamma(alpha0) + alpha0 * log(beta0) - an * log(bn) + 0.5 * log(lambda0 / ln))
  })
}

gibbs <- specify_sampler(gibbs = TRUE)
model_for <- function(K) specify_model("Gaussian", alpha = rep(1, K), mu0 = mu0, lambda0 = lambda0,
                                       alpha0 = alpha0, beta0 = beta0)

# The baseline build's fit, called through its own entry point (the arguments of
# torvane(), in order).
baseline_fit <- NULL
base_lib <- Sys.getenv("BENCH_BASELINE")
if (nzchar(base_lib)) {
  so <- file.path(base_lib, "torvane", "libs", "torvane.so")
  copy <- file.path(tempdir(), "torvane_baseline.so")
  if (file.exists(so) && file.copy(so, copy, overwrite = TRUE)) {
    entry <- getNativeSymbolInfo("_torvane_torvane", dyn.load(copy))
    baseline_fit <- function(y, K, model, sampler, init, n_iter, partitions)
      .Call(entry, y, K, model, sampler, init, n_iter, 0, 1, 0, 0, FALSE, partitions)
  } else {
    message("bench_gibbs.R: no torvane build in ", base_lib, "; running without a baseline")
  }
}
current_fit <- function(y, K, model, sampler, init, n_iter, partitions)
  torvane(y, K, model_spec = model, sampler_spec = sampler, initial_partition = init, n_iter = n_iter, burnin = 0,
          step = 0, return_partitions = partitions)

run_bayesm <- function(y, K, sweeps) {
  prior <- list(ncomp = K, a = rep(1, K), Mubar = matrix(mu0), A = matrix(lambda0), nu = 2 * alpha0,
                V = matrix(2 * beta0))
  invisible(capture.output(res <- bayesm::rnmixGibbs(Data = list(y = matrix(y)), Prior = prior,
                                                     Mcmc = list(R = sweeps, keep = 1, nprint = 0))))
  res
}

# The floor: per move one index draw, K Student-t predictive scores in the kernel's
# cached form (a constant per component, one log per score) and the Gumbel-max draw.
gibbs_floor <- NULL
if (have("Rcpp")) {
  Rcpp::cppFunction('
    double gibbs_floor(int n, int K, int sweeps) {
      std::vector<double> c(K), a(K), b(K), l(K), m(K), w(K);
      for (int k = 0; k < K; ++k) { c[k] = -0.1 * k; a[k] = 2.0 + k; b[k] = 1.0 + k; l[k] = 3.0 + k; m[k] = 0.1 * k; }
      double acc = 0.0;
      for (int s = 0; s < sweeps; ++s) {
        for (int u = 0; u < n; ++u) {
          const double x = R::runif(0.0, n) * 1e-3;
          for (int k = 0; k < K; ++k) {
            const double d = 1.0 / l[k] + 1.0, e = x - m[k];
            w[k] = c[k] - (a[k] + 0.5) * std::log(0.5 * e * e / d / b[k] + 1.0);
          }
          int best = 0; double top = -INFINITY;
          for (int k = 0; k < K; ++k) {
            const double z = w[k] - std::log(-std::log(R::runif(0.0, 1.0)));
            if (z > top) { top = z; best = k; }
          }
          acc += best;
        }
      }
      return acc;
    }', env = environment())
}

# Effective samples of a torvane build's chain: stored partitions in blocks (each
# starting from the last partition of the one before: with fixed hyperparameters the
# allocation is the whole state, so this is one chain).
torvane_chain <- function(fit, y, K, S) {
  model <- model_for(K)
  block <- max(10, min(S, round(2e6 / length(y))))
  size <- numeric(0); lp <- numeric(0); start <- NULL; done <- 0
  set.seed(7)
  while (done < S) {
    b <- min(block, S - done)
    res <- fit(y, K, model, gibbs, start, b, TRUE)
    size <- c(size, largest(res$c, K))
    lp <- c(lp, as.vector(res$log_p))
    if (done == 0) check <- log_post_allocation(res$c[1:min(b, 5), , drop = FALSE], y, K) - res$log_p[1:min(b, 5)]
    start <- res$c[b, ] + 1
    done <- done + b
  }
  # the R formula must follow torvane's trace up to a constant
  stopifnot(diff(range(check)) < 1e-6 * max(1, abs(check[1])))
  list(size = size, lp = lp)
}

rows <- list()
for (n in ns) {
  y <- make_data(n)
  for (K in Ks) {
    model <- model_for(K)
    S_t <- time_sweeps(n, K)
    S_b <- max(4, round(S_t / 2))
    ms <- list(now = numeric(0), before = numeric(0), bayesm = numeric(0))
    for (r in seq_len(reps)) {
      set.seed(r)
      ms$now[r] <- 1000 * system.time(current_fit(y, K, model, gibbs, NULL, S_t, FALSE))[["elapsed"]] / S_t
      if (!is.null(baseline_fit)) {
        set.seed(r)
        ms$before[r] <- 1000 * system.time(baseline_fit(y, K, model, gibbs, NULL, S_t, FALSE))[["elapsed"]] / S_t
      }
      if (with_bayesm) ms$bayesm[r] <- 1000 * system.time(run_bayesm(y, K, S_b))[["elapsed"]] / S_b
    }
    S <- ess_sweeps(n)
    ch <- torvane_chain(current_fit, y, K, S)
    tv_ms <- median(ms$now)
    row <- data.frame(n = n, K = K, torvane_ms = tv_ms, bayesm_ms = NA, bayesm_vs_torvane = NA,
                      ess_s_largest = ess(tail_part(ch$size)) / (S * tv_ms / 1000), bayesm_ess_s_largest = NA,
                      ess_s_log_p = ess(tail_part(ch$lp)) / (S * tv_ms / 1000), bayesm_ess_s_log_p = NA,
                      floor_ms = NA, before_ms = NA, before_vs_now = NA, same_draws = NA)
    if (with_bayesm) {
      bm_ms <- median(ms$bayesm)
      set.seed(7)
      out <- run_bayesm(y, K, S)
      parts <- out$nmix$zdraw - 1
      row$bayesm_ms <- bm_ms
      row$bayesm_vs_torvane <- median(ms$bayesm / ms$now)
      row$bayesm_ess_s_largest <- ess(tail_part(largest(parts, K))) / (S * bm_ms / 1000)
      row$bayesm_ess_s_log_p <- ess(tail_part(log_post_allocation(parts, y, K))) / (S * bm_ms / 1000)
    }
    if (!is.null(gibbs_floor))
      row$floor_ms <- median(replicate(reps, 1000 * system.time(gibbs_floor(n, K, S_t))[["elapsed"]] / S_t))
    if (!is.null(baseline_fit)) {
      row$before_ms <- median(ms$before)
      row$before_vs_now <- median(ms$before / ms$now)
      set.seed(11)
      a <- baseline_fit(y, K, model, gibbs, NULL, 20, FALSE)$log_p
      set.seed(11)
      b <- current_fit(y, K, model, gibbs, NULL, 20, FALSE)$log_p
      row$same_draws <- identical(a, b)
    }
    rows[[length(rows) + 1]] <- row
  }
}
res <- do.call(rbind, rows)
cat(sprintf("Finite Gibbs sweep, Gaussian kernel with unknown variance: ms per sweep (medians of %d rounds),\n",
            reps))
cat("effective samples per second of the largest cluster's size and of the log posterior.\n")
cat("bayesm_vs_torvane, before_vs_now: medians of the per-round time ratios (> 1: torvane, or the current\n",
    "build, is faster). before_*: the BENCH_BASELINE build.\n", sep = "")
print(format(res, digits = 3), row.names = FALSE)
