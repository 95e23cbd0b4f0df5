# Milliseconds per sweep of the finite collapsed Gibbs chain with the multivariate
# Gaussian kernels with unknown diagonal ("diagonal") and known spherical
# ("spherical") covariance at n = 1e4 and D = 2, 5, 10, next to the floor they should
# approach: D times the sweep of the univariate kernel of the same kind (unknown or
# known variance) on one column of the same data. A move scores K candidates at O(D)
# each, so D univariate sweeps bound it from above (they pay D times the Gumbel
# draws and index draws that one multivariate sweep pays once).
#
# In the same run, BNPmix::PYdensity with its diagonal location-scale kernel
# (model "DLS", marginal sampler "MAR", no hyperpriors) where installed: a Dirichlet
# process mixture, not a finite one, so its per-iteration time is a rough figure
# only. Effective samples per second are those of the partition entropy trace
# (coda::effectiveSize) for both.
#
# Timings on a shared machine are noisy: every figure is the median of `reps` runs.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_mgauss_diag.R)
suppressPackageStartupMessages({
  library(torvane)
  library(coda)
})
have_bnpmix <- requireNamespace("BNPmix", quietly = TRUE)
if (!have_bnpmix) message("BNPmix is not installed: its column is left out.")

reps <- 3
n <- 1e4
gibbs <- specify_sampler(gibbs = TRUE)

timed <- function(f) {
  t <- system.time(res <- f())[["elapsed"]]
  list(t = t, res = res)
}
entropy_of <- function(cl) {
  p <- tabulate(match(cl, unique(cl))) / length(cl)
  -sum(p * log(p))
}
ess_per_sec <- function(trace, secs) {
  e <- tryCatch(as.numeric(coda::effectiveSize(as.vector(trace))), error = function(e) NA)
  e / secs
}

set.seed(1)
rows <- list()
for (D in c(2, 5, 10)) {
  centres <- matrix(c(-3, 0, 3), 3, D)
  g <- rep(1:3, length.out = n)
  X <- centres[g, ] + matrix(rnorm(n * D), n)
  for (K in c(3, 10)) {
    sweeps <- max(20, round(2e7 / (n * K * D)))
    models <- list(
      diagonal = list(specify_model("MGaussian", alpha = rep(1, K), mu0 = rep(0, D), lambda0 = 0.1, alpha0 = 2,
                                    beta0 = 1),
                      specify_model("Gaussian", alpha = rep(1, K), mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)),
      spherical = list(specify_model("MGaussian", alpha = rep(1, K), sigma2 = 1, mu0 = rep(0, D), lambda0 = 0.1),
                       specify_model("Gaussian", alpha = rep(1, K), sigma2 = 1, mu0 = 0, lambda0 = 0.1)))
    for (kind in names(models)) {
      mv <- uv <- ess <- numeric(reps)
      for (r in seq_len(reps)) {
        a <- timed(function() torvane(X, K, model_spec = models[[kind]][[1]], sampler_spec = gibbs,
                                      n_iter = sweeps, burnin = 0, step = 0))
        mv[r] <- 1000 * a$t / sweeps
        ess[r] <- ess_per_sec(a$res$entropy, a$t)
        b <- timed(function() torvane(X[, 1], K, model_spec = models[[kind]][[2]], sampler_spec = gibbs,
                                      n_iter = sweeps, burnin = 0, step = 0))
        uv[r] <- 1000 * b$t / sweeps
      }
      rows[[length(rows) + 1]] <- data.frame(kernel = kind, D = D, K = K, ms_per_sweep = median(mv),
                                             floor_ms = D * median(uv), vs_floor = median(mv) / (D * median(uv)),
                                             ess_per_s = median(ess))
    }
  }
}
res <- do.call(rbind, rows)
cat(sprintf("Finite Gibbs sweep at n = %d, multivariate Gaussian kernels (median of %d runs)\n", n, reps))
cat("floor_ms: D x the univariate kernel's sweep on one column; vs_floor: ms_per_sweep / floor_ms\n")
print(format(res, digits = 3), row.names = FALSE)

if (have_bnpmix) {
  rows <- list()
  for (D in c(2, 5, 10)) {
    set.seed(1)
    centres <- matrix(c(-3, 0, 3), 3, D)
    X <- centres[rep(1:3, length.out = n), ] + matrix(rnorm(n * D), n)
    iters <- 12
    pt <- pe <- tt <- te <- numeric(reps)
    for (r in seq_len(reps)) {
      grid <- as.data.frame(matrix(0, 1, D))
      a <- timed(function() {
        invisible(capture.output(out <- BNPmix::PYdensity(
          X, mcmc = list(niter = iters, nburn = 2, method = "MAR", model = "DLS", hyper = FALSE,
                         print_message = FALSE),
          prior = list(strength = 1, discount = 0), output = list(grid = grid, out_type = "FULL"))))
        out
      })
      pt[r] <- 1000 * a$t / iters
      pe[r] <- ess_per_sec(apply(a$res$clust, 1, entropy_of), a$t)
      b <- timed(function() torvane(X, 10, model_spec = specify_model("MGaussian", alpha = rep(0.1, 10),
                                                                      mu0 = rep(0, D), lambda0 = 0.1, alpha0 = 2,
                                                                      beta0 = 1),
                                    sampler_spec = gibbs, n_iter = iters * 10, burnin = 0, step = 0))
      tt[r] <- 1000 * b$t / (iters * 10)
      te[r] <- ess_per_sec(b$res$entropy, b$t)
    }
    rows[[length(rows) + 1]] <- data.frame(D = D, torvane_ms = median(tt), PYdensity_ms = median(pt),
                                           PYdensity_vs_torvane = median(pt) / median(tt),
                                           torvane_ess_per_s = median(te), PYdensity_ess_per_s = median(pe))
  }
  cat(sprintf("\nDiagonal kernel at n = %d: torvane's finite Gibbs sweep (K = 10) next to one iteration of\n", n))
  cat("BNPmix::PYdensity (DLS, MAR, Dirichlet process), ms (median of 3 runs)\n")
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
}
