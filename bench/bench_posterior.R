# Timings of the posterior summaries: priorK at n = 1e4, and the co-clustering
# matrix of 1,000 stored partitions of 5,000 observations, next to BNPmix::BNPmix_psm
# (skipped with a message when BNPmix is missing) and to plain R computations of the
# same quantities; the predictive density of one stored draw on grids of several sizes,
# next to the same mixture from R's densities. Medians of a few repeats; the machine is
# shared, so timings are noisy.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_posterior.R)
suppressPackageStartupMessages(library(torvane))

median_time <- function(f, reps = 3) {
  median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}

# The prior of the number of clusters by the same recursion in plain R, one
# vectorised log-space row at a time (quadratic time, linear memory).
priorK_r <- function(alpha, delta, n) {
  L <- 0
  for (i in seq_len(n - 1)) {
    k <- seq_len(i) - 1  # cluster counts minus one in the previous row
    join <- L + log(i - (k + 1) * delta) - log(alpha + i)
    open <- L + log(k * delta + alpha + delta) - log(alpha + i)
    a <- c(join, -Inf)
    b <- c(-Inf, open)
    m <- pmax(a, b)
    L <- m + log1p(exp(-abs(a - b)))
  }
  exp(L)
}

cat("priorK, n = 1e4 (seconds)\n")
rows <- list()
for (case in list(c(1, 0), c(10, 0.25), c(1000, 0.5), c(10, 0.9), c(1e17, 0))) {
  a <- case[1]
  d <- case[2]
  tv <- median_time(function() priorK(a, d, 1e4))
  r <- median_time(function() priorK_r(a, d, 1e4), reps = 1)
  err <- max(abs(as.vector(priorK(a, d, 1e4)) - priorK_r(a, d, 1e4)))
  rows[[length(rows) + 1]] <- data.frame(alpha = a, delta = d, torvane_s = tv, plain_R_s = r,
                                         R_vs_torvane = r / tv, max_abs_diff = err)
}
print(do.call(rbind, rows), digits = 3)

cat("\nCo-clustering matrix of m stored partitions of n = 5000 observations (seconds)\n")
set.seed(1)
n <- 5000
m <- 1000
truth <- sample(1:6, n, TRUE)
# partitions that mostly agree with a truth, with a few observations moved and some
# clusters split, as MCMC output looks
P <- t(sapply(seq_len(m), function(r) {
  cl <- truth
  moved <- sample(n, 100)
  cl[moved] <- sample(1:8, 100, TRUE)
  cl
}))
tv <- median_time(function() compute_similarity_matrix(P))
cat(sprintf("torvane, m = %d: %.2f s\n", m, tv))
if (requireNamespace("BNPmix", quietly = TRUE)) {
  bn <- median_time(function() BNPmix::BNPmix_psm(P), reps = 1)
  S1 <- compute_similarity_matrix(P)
  S2 <- BNPmix::BNPmix_psm(P)
  cat(sprintf("BNPmix::BNPmix_psm, m = %d: %.2f s (%.1f x torvane); max |difference| off the diagonal %.2g\n",
              m, bn, bn / tv, max(abs((S1 - S2)[row(S1) != col(S1)]))))
} else {
  cat("BNPmix is not installed: its timing is skipped.\n")
}
# plain R: the sum over partitions of the indicator cross-products, on a subset
m_r <- 20
psm_r <- function(P) {
  S <- matrix(0, ncol(P), ncol(P))
  for (r in seq_len(nrow(P))) {
    Z <- outer(P[r, ], unique(P[r, ]), "==") * 1
    S <- S + tcrossprod(Z)
  }
  S / nrow(P)
}
r <- median_time(function() psm_r(P[1:m_r, ]), reps = 1)
cat(sprintf("plain R (tcrossprod of indicators), m = %d: %.2f s, i.e. %.1f s per 1000 partitions (%.0f x torvane)\n",
            m_r, r, r * 1000 / m_r, r * 1000 / m_r / tv))

cat("\nPredictive density of one stored draw (microseconds per call; 10 components + new cluster)\n")
set.seed(2)
fit <- torvane(c(rnorm(100, -2), rnorm(100, 2)), 0,
               specify_model("Gaussian", alpha = 5, alpha0 = 2, beta0 = 1),
               specify_sampler(gibbs = TRUE), n_iter = 50, burnin = 200, step = 0, return_atoms = TRUE)
# a draw with 10 components
draw <- fit$atoms[[which.min(abs(vapply(fit$atoms, function(a) length(a$w), 0) - 11))]]
hp <- fit$hyperpars
J <- length(draw$w) - 1
mix_r <- function(x) {
  sc <- sqrt(hp$beta0 * (1 + 1 / hp$lambda0) / hp$alpha0)
  colSums(as.vector(draw$w[1:J]) * vapply(x, function(v) dnorm(v, draw$mu, sqrt(draw$sigma2)), numeric(J))) +
    draw$w[J + 1] * dt((x - hp$mu0) / sc, 2 * hp$alpha0) / sc
}
rows <- list()
for (n_grid in c(100, 1000, 10000)) {
  g <- seq(-6, 6, length.out = n_grid)
  reps <- 20000 / n_grid
  tv <- median_time(function() for (r in seq_len(reps)) posterior_density1(draw, hp, g, 0)) / reps
  r <- median_time(function() for (r in seq_len(reps)) mix_r(g)) / reps
  err <- max(abs(as.vector(posterior_density1(draw, hp, g, 0)) - mix_r(g)))
  rows[[length(rows) + 1]] <- data.frame(grid = n_grid, components = J, torvane_us = tv * 1e6,
                                         plain_R_us = r * 1e6, R_vs_torvane = r / tv, max_abs_diff = err)
}
print(do.call(rbind, rows), digits = 3)
