# Dense fits on public data in their columns' own units, where the in-place guard has
# nothing to protect: whether each fit draws exactly what other commits draw, and how
# often the guard falls back or takes a member out along Gibbs sweeps of the same model.
#
# Data: MASS::Boston (where MASS is installed), state.x77, mtcars, and six columns of
# mixed units (three groups in correlated columns, then scaled to standard deviations
# from 1e-3 to 1e5). Each fits with mu0 at the data's mean and B0 = cov(Y), and with the
# default baseline (mu0 = 0, B0 = I: far off the data's scale, so it warns), by finite
# Gibbs (K = 3) and Pitman-Yor Gibbs. Each fit runs under the same seed in this build and
# in every commit named (built as packages of their own, tools/bench_builds.R), and its
# whole result is compared with identical(). The guard is counted through the internal
# harness on the same model, allocation and seed: in-place scores offered, held by the
# quick bound, and members taken out though offered.
#
# Run from the repository root after `make install`:
#   BENCH_IDENTICAL_TO="59275cd fc9f43b" Rscript bench/exact/raw_units.R
# (BUILD as for bench/exact/harness.R; BENCH_BUILDS for where the other builds live).
source("bench/exact/harness.R")
source("tools/bench_builds.R")
refs <- strsplit(trimws(Sys.getenv("BENCH_IDENTICAL_TO", "59275cd")), "[[:space:],]+")[[1]]
refs <- refs[nzchar(refs)]
others <- suppressMessages(lapply(refs, bench_build))
new <- asNamespace("torvane")
n_iter <- as.integer(Sys.getenv("ITER", "400"))
n_sweeps <- as.integer(Sys.getenv("SWEEPS", "200"))

mixed6 <- local({
  set.seed(17)
  n <- 200
  g <- sample(3, n, TRUE)
  Z <- matrix(rnorm(n * 6), n) %*% chol(0.5 + 0.5 * diag(6)) + 2.5 * outer(g, c(1, -1, 0.5, 0, 1, -0.5))
  Z <- scale(Z, center = FALSE, scale = apply(Z, 2, sd))
  unname(sweep(Z, 2, c(1e-3, 1e-1, 1, 1e2, 1e4, 1e5), "*"))
})
data_sets <- list(state.x77 = unname(state.x77), mtcars = unname(as.matrix(mtcars)), mixed6 = mixed6)
if (requireNamespace("MASS", quietly = TRUE)) {
  data_sets <- c(list(Boston = unname(as.matrix(MASS::Boston))), data_sets)
} else {
  message("raw_units.R: MASS is not installed; Boston is left out")
}
samplers <- list(gibbs = 3, "Pitman-Yor gibbs" = 0)

model_of <- function(ns, Y, K, baseline) {
  D <- ncol(Y)
  args <- list("MGaussian", dense = TRUE, alpha = if (K > 0) rep(1, K) else 1)
  if (baseline == "cov") args <- c(args, list(mu0 = colMeans(Y), alpha0 = D + 2, B0 = cov(Y)))
  do.call(ns$specify_model, args)
}
fit_with <- function(ns, Y, K, baseline, seed) {
  set.seed(seed)
  tryCatch({
    f <- suppressWarnings(ns$torvane(Y, K, model_of(ns, Y, K, baseline), ns$specify_sampler(gibbs = TRUE),
                                     n_iter = n_iter, burnin = n_iter / 4, step = 0, return_partitions = TRUE))
    unclass(f[names(f) != "y"])
  }, error = function(e) list(error = conditionMessage(e)))
}
# the guard along harness Gibbs sweeps of the fit's model (its hyperparameters as the fit
# recorded them), from the fit's first stored allocation
guard_counts <- function(Y, K, f, seed) {
  if (!is.null(f$error)) return(c(offered = NA, quick = NA, taken_out = NA))
  h <- f$hyperpars
  cls <- if (K > 0) "MGauss" else "inf_MGauss"
  cl <- f$c[1, ]
  if (K == 0) cl <- match(cl, unique(cl))  # consecutive labels from 1
  par <- list(Y = Y, K = if (K > 0) K else max(cl), alpha = h$alpha[1], mu0 = as.vector(h$mu0),
              lambda0 = h$lambda0, alpha0 = h$alpha0, B0 = h$B0, allocation = cl, hyperpar_alpha = 0,
              hyperpar_delta = 0, hyperpar_baseline = 0)
  if (K > 0) par$alpha <- as.vector(h$alpha)
  set.seed(seed)
  g <- h_mgd_guard_at_moves(cls, par, n_sweeps, FALSE)
  c(offered = g$offered, quick = g$quick, taken_out = g$taken_out)
}

rows <- NULL
seed <- 11
for (dn in names(data_sets)) for (sn in names(samplers)) for (baseline in c("cov", "default")) {
  Y <- data_sets[[dn]]
  K <- samplers[[sn]]
  a <- fit_with(new, Y, K, baseline, seed)
  row <- data.frame(data = dn, D = ncol(Y), sampler = sn, B0 = if (baseline == "cov") "cov(Y)" else "default")
  for (b in others) row[[paste("identical to", b$commit)]] <- identical(a, fit_with(b$ns, Y, K, baseline, seed))
  row <- cbind(row, t(guard_counts(Y, K, a, seed)))
  row$stops <- if (is.null(a$error)) "" else substr(a$error, 1, 60)
  print(row, row.names = FALSE)
  rows <- rbind(rows, row)
}
cat("\n")
print(rows, row.names = FALSE)
same <- as.matrix(rows[grep("^identical to", names(rows))])
cat(sprintf("\n%d fits; identical: %s; members taken out: %d of %d in-place scores offered\n", nrow(rows),
            paste(sprintf("%d to %s", colSums(same), refs), collapse = ", "), sum(rows$taken_out, na.rm = TRUE),
            sum(rows$offered, na.rm = TRUE)))
