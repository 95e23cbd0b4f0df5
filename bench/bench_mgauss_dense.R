# Milliseconds per Gibbs sweep of the multivariate Gaussian kernel with unknown
# unstructured covariance (Normal-Wishart) at n = 1e4 and D = 2, 5, 10, next to
# bayesm::rnmixGibbs (finite mixture) and BNPmix::PYdensity with its location-scale
# kernel (Pitman-Yor, marginal sampler) on the same data and prior, and next to D^2
# times a sweep of the univariate kernel with unknown variance (the per-candidate
# cost of a packed factor is O(D^2)). Effective samples per second of the log
# posterior trace come from coda::effectiveSize.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_mgauss_dense.R)
# Timings on a shared machine are noisy: each figure is the median of `reps` runs.
suppressPackageStartupMessages({
  library(torvane)
  library(bayesm)
  library(coda)
})
have_bnpmix <- requireNamespace("BNPmix", quietly = TRUE)
if (!have_bnpmix) message("BNPmix is not installed: its column is left out.")

reps <- 3
med_ms <- function(f, sweeps) {
  t <- replicate(reps, system.time(f(sweeps))[["elapsed"]])
  1000 * median(t) / sweeps
}
gibbs <- specify_sampler(gibbs = TRUE)

set.seed(1)
n <- 1e4
K <- 5
rows <- list()
for (D in c(2, 5, 10)) {
  centres <- matrix(rnorm(3 * D, 0, 3), 3)
  R <- chol(0.5 * diag(D) + 0.5)  # correlated coordinates
  g <- sample(3, n, replace = TRUE)
  X <- centres[g, ] + matrix(rnorm(n * D), n) %*% R
  mu0 <- colMeans(X)
  lambda0 <- 0.1
  alpha0 <- D + 2
  B0 <- diag(D)
  model <- specify_model("MGaussian", dense = TRUE, alpha = rep(1, K), mu0 = mu0, lambda0 = lambda0,
                         alpha0 = alpha0, B0 = B0)
  sweeps <- if (D == 10) 10 else 20
  tv <- med_ms(function(s) torvane(X, K, model_spec = model, sampler_spec = gibbs, n_iter = s, burnin = 0,
                                   step = 0), sweeps)
  # univariate reference on the first coordinate, same n and K
  um <- specify_model("Gaussian", alpha = rep(1, K), mu0 = mu0[1], lambda0 = lambda0, alpha0 = 2, beta0 = 1)
  t1 <- med_ms(function(s) torvane(X[, 1], K, model_spec = um, sampler_spec = gibbs, n_iter = s, burnin = 0,
                                   step = 0), 4 * sweeps)
  # effective samples per second of log_p over a longer run
  ess_run <- 200
  tt <- system.time(fit <- torvane(X, K, model_spec = model, sampler_spec = gibbs, n_iter = ess_run,
                                   burnin = 50, step = 0))[["elapsed"]]
  ess <- effectiveSize(as.mcmc(as.vector(fit$log_p)))
  bm <- med_ms(function(s) invisible(capture.output(res <- rnmixGibbs(
    Data = list(y = X), Prior = list(ncomp = K, Mubar = matrix(mu0, 1), A = matrix(lambda0), nu = alpha0,
                                     V = B0, a = rep(1, K)),
    Mcmc = list(R = s, keep = 1, nprint = 0)))), max(5, sweeps / 2))
  # Pitman-Yor: torvane's chain (when built) and BNPmix's marginal sampler
  py_model <- specify_model("MGaussian", dense = TRUE, alpha = 1, mu0 = mu0, lambda0 = lambda0, alpha0 = alpha0,
                            B0 = B0)
  tpy <- tryCatch(med_ms(function(s) torvane(X, 0, model_spec = py_model, sampler_spec = gibbs, n_iter = s,
                                             burnin = 0, step = 0), 5),
                  error = function(e) NA_real_)
  bnp <- NA_real_
  if (have_bnpmix) {
    grid <- as.data.frame(matrix(mu0, 1))
    bnp <- med_ms(function(s) invisible(capture.output(res <- BNPmix::PYdensity(
      X, mcmc = list(niter = s, nburn = 0, method = "MAR", model = "LS", hyper = FALSE, print_message = FALSE),
      prior = list(strength = 1, discount = 0, m0 = mu0, k0 = lambda0, n0 = alpha0, Sigma0 = B0),
      output = list(grid = grid, out_type = "CLUST")))), 5)
  }
  rows[[length(rows) + 1]] <- data.frame(
    D = D, torvane_ms = tv, vs_D2_univariate = tv / (D^2 * t1), univariate_ms = t1,
    ess_per_s = ess / tt, bayesm_ms = bm, bayesm_vs_torvane = bm / tv, torvane_py_ms = tpy,
    bnpmix_ms = bnp, bnpmix_vs_torvane = if (is.na(tpy)) bnp / tv else bnp / tpy)
}
res <- do.call(rbind, rows)
cat(sprintf("Gibbs sweep, dense multivariate Gaussian kernel, n = %d, K = %d (median ms of %d runs)\n", n, K, reps))
cat("vs_D2_univariate: torvane sweep / (D^2 x univariate sweep); bnpmix_vs_torvane compares with the\n",
    "Pitman-Yor chain when it is built, else with the finite chain\n", sep = "")
print(format(res, digits = 3), row.names = FALSE)
