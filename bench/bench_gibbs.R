# The finite collapsed Gibbs sweep (Gaussian kernel with unknown variance) against
# bayesm::rnmixGibbs on the same data, model and prior, in one run:
#  - milliseconds per sweep (median of `reps` timed runs; bayesm's result is assigned,
#    never printed),
#  - effective samples per second (coda::effectiveSize over the last two thirds of a
#    longer chain, divided by that chain's elapsed time) of the largest cluster's size
#    and of the collapsed log posterior of the allocation, which for bayesm is computed
#    here from its stored allocations with the same formula torvane's trace follows,
#  - the floor of a collapsed Gibbs move: K Student-t scores in the kernel's cached form
#    plus a Gumbel-max draw (K uniforms, 2K logarithms) per observation, in a bare loop.
# With BENCH_BASELINE=<library of another torvane build> the same torvane figures are
# also taken from that build (in a child R process) and the two traces compared: the
# speed-up must not change a single draw ("same_draws").
#
# Model: y ~ N(mu_k, sigma2_k), mu_k | sigma2_k ~ N(mu0, sigma2_k / lambda0),
# sigma2_k ~ IG(alpha0, beta0), Dirichlet(1, ..., 1) weights. bayesm's natural conjugate
# prior mu_k ~ N(Mubar, Sigma_k A^-1), Sigma_k ~ IW(nu, V) is the same with Mubar = mu0,
# A = lambda0, nu = 2 alpha0, V = 2 beta0 (IW(nu, V) in one dimension is IG(nu/2, V/2));
# a = rep(1, K). The prior list's entry is named "A": any other name is silently ignored
# and bayesm falls back to its default A = 0.01.
#
# Data: 0.3 N(-2, 0.7^2) + 0.4 N(0.5, 1) + 0.3 N(3, 0.5^2), overlapping components.
# Timings are elapsed seconds on a shared machine: they are noisy, repeat the run.
#
# Run: make bench   (or R_LIBS=<lib> [BENCH_BASELINE=<lib>] Rscript bench/bench_gibbs.R)
# BENCH_QUICK=1 leaves out n = 1e5.
suppressPackageStartupMessages(library(torvane))
role <- Sys.getenv("BENCH_ROLE")  # "baseline" in the child process
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
if (!have("coda")) {
  message("bench_gibbs.R: coda is not installed; skipped")
  quit(save = "no")
}
with_bayesm <- role == "" && have("bayesm")
if (role == "" && !with_bayesm) message("bench_gibbs.R: bayesm is not installed; running without it")

mu0 <- 0; lambda0 <- 0.1; alpha0 <- 2; beta0 <- 1
reps <- 3
ns <- if (nzchar(Sys.getenv("BENCH_QUICK"))) c(1e3, 1e4) else c(1e3, 1e4, 1e5)
Ks <- c(3, 10)
ess_sweeps <- function(n) c(`1000` = 3000, `10000` = 600, `1e+05` = 150)[[format(n)]]
time_sweeps <- function(n, K) max(5, round(2e6 / (n * K)))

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
    s1 <- numeric(K); s2 <- numeric(K)
    occ <- nk > 0
    s1[occ] <- rowsum(yc, cl)[, 1]
    s2[occ] <- rowsum(yc^2, cl)[, 1]
    n <- nk[occ]
    mean_k <- s1[occ] / n
    ss <- s2[occ] - n * mean_k^2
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
med_ms <- function(f, sweeps) {
  t <- replicate(reps, system.time(f(sweeps))[["elapsed"]])
  1000 * median(t) / sweeps
}

# torvane: ms per sweep, then a longer chain (in blocks of stored partitions, each
# starting from the last partition of the one before: with fixed hyperparameters the
# allocation is the whole state, so this is one chain) for the effective sample sizes.
run_torvane <- function(y, K) {
  n <- length(y)
  model <- model_for(K)
  ms <- med_ms(function(s) torvane(y, K, model_spec = model, sampler_spec = gibbs, n_iter = s, burnin = 0,
                                   step = 0), time_sweeps(n, K))
  S <- ess_sweeps(n)
  block <- max(10, min(S, round(2e6 / n)))
  size <- numeric(0); lp <- numeric(0); lp_check <- numeric(0)
  start <- NULL; elapsed <- 0; done <- 0
  set.seed(7)
  while (done < S) {
    b <- min(block, S - done)
    elapsed <- elapsed + system.time(fit <- torvane(y, K, model_spec = model, sampler_spec = gibbs,
                                                    initial_partition = start, n_iter = b, burnin = 0,
                                                    step = 0, return_partitions = TRUE))[["elapsed"]]
    size <- c(size, largest(fit$c, K))
    lp <- c(lp, as.vector(fit$log_p))
    if (done == 0) lp_check <- log_post_allocation(fit$c[1:min(b, 5), , drop = FALSE], y, K) - fit$log_p[1:min(b, 5)]
    start <- fit$c[b, ] + 1
    done <- done + b
  }
  # the R formula must follow torvane's trace up to a constant
  stopifnot(diff(range(lp_check)) < 1e-6 * max(1, abs(lp_check[1])))
  list(ms = ms, ess_size = ess(tail_part(size)) / elapsed, ess_lp = ess(tail_part(lp)) / elapsed, trace = lp)
}

run_bayesm <- function(y, K) {
  n <- length(y)
  prior <- list(ncomp = K, a = rep(1, K), Mubar = matrix(mu0), A = matrix(lambda0), nu = 2 * alpha0,
                V = matrix(2 * beta0))
  run <- function(s) invisible(capture.output(res <- bayesm::rnmixGibbs(
    Data = list(y = matrix(y)), Prior = prior, Mcmc = list(R = s, keep = 1, nprint = 0))))
  ms <- med_ms(run, max(5, round(time_sweeps(n, K) / 2)))
  S <- ess_sweeps(n)
  set.seed(7)
  elapsed <- system.time(invisible(capture.output(out <- bayesm::rnmixGibbs(
    Data = list(y = matrix(y)), Prior = prior, Mcmc = list(R = S, keep = 1, nprint = 0)))))[["elapsed"]]
  parts <- out$nmix$zdraw - 1
  size <- largest(parts, K)
  lp <- log_post_allocation(parts, y, K)
  list(ms = ms, ess_size = ess(tail_part(size)) / elapsed, ess_lp = ess(tail_part(lp)) / elapsed)
}

# The floor: per move one index draw, K Student-t predictive scores in the kernel's
# cached form (a constant per component, one log per score) and the Gumbel-max draw.
floor_ms <- function(n, K) {
  if (!have("Rcpp")) return(NA_real_)
  if (!exists("gibbs_floor")) Rcpp::cppFunction('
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
    }', env = globalenv())
  med_ms(function(s) gibbs_floor(n, K, s), time_sweeps(n, K))
}

torvane_rows <- function() {
  out <- list()
  for (n in ns) {
    y <- make_data(n)
    for (K in Ks) out[[paste(n, K)]] <- run_torvane(y, K)
  }
  out
}

if (role == "baseline") {
  saveRDS(torvane_rows(), Sys.getenv("BENCH_OUT"))
  quit(save = "no")
}

baseline <- NULL
base_lib <- Sys.getenv("BENCH_BASELINE")
if (nzchar(base_lib)) {
  out <- tempfile(fileext = ".rds")
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                    env = c(paste0("R_LIBS=", base_lib), "BENCH_ROLE=baseline", paste0("BENCH_OUT=", out),
                            paste0("BENCH_QUICK=", Sys.getenv("BENCH_QUICK"))))
  if (status == 0) baseline <- readRDS(out) else message("bench_gibbs.R: the baseline run failed")
}

now <- torvane_rows()
rows <- list()
for (n in ns) {
  y <- make_data(n)
  for (K in Ks) {
    key <- paste(n, K)
    tv <- now[[key]]
    bm <- if (with_bayesm) run_bayesm(y, K) else list(ms = NA, ess_size = NA, ess_lp = NA)
    b <- baseline[[key]]
    rows[[key]] <- data.frame(
      n = n, K = K, torvane_ms = tv$ms, bayesm_ms = bm$ms, bayesm_vs_torvane = bm$ms / tv$ms,
      floor_ms = floor_ms(n, K),
      ess_s_largest = tv$ess_size, bayesm_ess_s_largest = bm$ess_size,
      ess_s_log_p = tv$ess_lp, bayesm_ess_s_log_p = bm$ess_lp,
      before_ms = if (is.null(b)) NA else b$ms, before_vs_now = if (is.null(b)) NA else b$ms / tv$ms,
      before_ess_s_log_p = if (is.null(b)) NA else b$ess_lp,
      same_draws = if (is.null(b)) NA else identical(b$trace, tv$trace))
  }
}
res <- do.call(rbind, rows)
cat(sprintf("Finite Gibbs sweep, Gaussian kernel with unknown variance: ms per sweep (median of %d runs),\n", reps))
cat("effective samples per second of the largest cluster's size and of the log posterior;\n")
cat("bayesm_vs_torvane > 1: torvane is faster. before_*: the BENCH_BASELINE build.\n")
print(format(res, digits = 3), row.names = FALSE)
