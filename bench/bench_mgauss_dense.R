# The finite collapsed Gibbs chain with the dense multivariate Gaussian kernel (unknown
# unstructured covariance, Normal-Wishart baseline) against bayesm::rnmixGibbs on the same
# data and prior, at n = 1e4, D = 2, 5, 10 and K = 3, 5, 10, in one run:
#  - milliseconds per sweep: `reps` rounds, each timing torvane and bayesm one after the
#    other in this one process, so that the load of the shared machine hits both alike;
#    medians over the rounds. Only the fit is timed: bayesm's result is assigned inside
#    capture.output, never printed. torvane_vs_bayesm is the median of the per-round
#    ratios (< 1: torvane is faster).
#  - effective samples per second (coda::effectiveSize over the last two thirds of a
#    longer chain, divided by the whole chain's sweeps times the median ms per sweep) of
#    two functions of the allocation, the same for both packages:
#      lp: the collapsed log posterior of the allocation (Dirichlet-multinomial sizes
#          plus the Normal-Wishart marginal likelihood of every component). torvane's
#          log_p trace is exactly this up to a constant; bayesm keeps no likelihood
#          trace, so it is computed here from bayesm's stored allocations with the same
#          formula, which is checked against torvane's trace first;
#      largest: the size of the largest cluster.
#    bayesm's chain is not collapsed (it draws weights and component parameters), so
#    its effective samples are of the same quantities under a different chain.
#
# Model: Prec_k ~ Wishart(alpha0, B0^-1) (mean alpha0 B0^-1), mu_k | Prec_k ~
# N(mu0, (lambda0 Prec_k)^-1), Dirichlet(1, ..., 1) weights; mu0 = the data's mean,
# lambda0 = 0.1, alpha0 = D + 2, B0 = I. bayesm's natural conjugate prior Sigma_k ~
# IW(nu, V), mu_k | Sigma_k ~ N(Mubar, Sigma_k A^-1) is the same law with ncomp = K,
# Mubar = mu0, A = lambda0, nu = alpha0, V = B0, a = rep(1, K) (Sigma_k ~ IW(nu, V) is
# Sigma_k^-1 ~ Wishart(nu, V^-1)).
#
# Data: three groups in random proportions, unit variance per coordinate and correlation
# 0.5 between every two coordinates; the centres are the corners of an equilateral
# triangle in the first two coordinates, with side 6 ("separated") or 1 ("overlapping",
# at K = 5 only). Every torvane chain starts from a uniform random allocation, bayesm's
# from its own start.
#
# A second, smaller table times the Pitman-Yor chain (alpha 1, discount 0, same baseline)
# next to BNPmix::PYdensity (marginal sampler, location-scale kernel, m0 = mu0,
# k0 = lambda0, n0 = alpha0, Sigma0 = B0) on the separated data: a few sweeps each from
# their own starts, so a rough figure only; BNPmix is skipped with a message when it is
# not installed.
#
# BENCH_COMPARE="<commit> <commit> ..." (default: none) times other commits of torvane
# against this build instead of the tables above: each commit is built as a package of
# its own ("torvane<commit>", tools/bench_builds.R; built once and kept under
# BENCH_BUILDS) and loaded into this same session, so that every build runs in the same
# process under the same load. Cells: the separated data at D = 2, 5, 10 and
# K = 3, 5, 10 and the overlapping data at K = 5, each from a cold start (the uniform
# random allocation a fit draws) and from a warm one (the final allocation of a
# 30-sweep pre-run of this build from a cold start, given as initial_partition); the
# bench's prior throughout. Three more cells sample the baseline (hyperpar_baseline,
# nu0 = D + 1, Psi0 = (D + 1) I, m0 = mu0) on the first 1,000 rows of the separated
# data at K = 5, where its update (O(K D^3) a sweep) weighs more. Each round times one fit of every build in rotated order,
# in CPU time (user + system); per cell the medians over rounds of ms per sweep, the
# ratios new / <commit> (medians of per-round ratios; < 1: this build is faster) and
# whether a 20-sweep fixed-seed fit of each commit gives the same partitions at every
# iteration and the same log_p bit for bit ("c+lp", "c" partitions only, "no"); then
# the median ratios over the cells. Three more cells fit public data in their columns' own
# units with mu0 = colMeans(Y) and B0 = cov(Y), K = 3: mclust's wdbc (D = 30, n = 569,
# standard deviations from 0.003 to 570), MASS::Boston[, 1:13] (D = 13, n = 506, 0.12 to
# 170) and state.x77 (D = 8, n = 50, 0.6 to 85,000), their ratios apart ("raw units"): a
# bound of the kernel's that mixes the columns' units shows there first. For these cells
# lp_<commit> gives the largest relative difference of the 20-sweep fits' log_p (the kernel
# computes them in coordinates of its own and adds the change's Jacobian back; it may differ
# in the last digits from a commit that computed in the data's units).
#
# Raw units against standardised (the main run, and alone with BENCH_RAW_UNITS=1): the same
# three data sets, K = 3 Gibbs, 400 sweeps from the same seed (timed: 400 times round(4000 / n),
# so that each fit takes a few tenths of a second), each fitted in its own units
# and standardised (scale()), with the prior mapped along, for two priors: the table's
# (raw: mu0 = colMeans(Y), B0 = cov(Y); standardised: mu0 = 0, B0 = cor(Y)) and the default
# (raw: mu0 = 0, B0 = I; standardised: mu0 = -mean / sd, B0 = diag(1 / sd^2)), timed in
# rotated order in CPU time; the median ratio raw / standardised (the kernel's own
# coordinates should make it about one), whether the partitions are identical, and the
# spread of log_p(raw) - log_p(standardised) over the sweeps relative to |log_p| (a constant
# in exact arithmetic: the Jacobian of the standardisation). Skipped for a set whose package
# (mclust, MASS) is not installed. About a minute.
#
# What shows a slowdown of the ordinary path that every test passes: these ratios against
# the commit before the change. The in-place score's logarithm taken as log1p at every nu
# (nw_own_log1p_from moved to 1e300), for one, keeps every score within its bound, and so
# no test fails, but made every ordinary cell 1.36 times slower; a guard that falls back on
# data in raw units (a bound that is not invariant to a column's units) made the state.x77
# cell 1.29 times slower. Both show as the median ratio new / <commit> of the fixed cells,
# or of the raw-units cells, well above one.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_mgauss_dense.R)
# The full run takes about eleven minutes; BENCH_QUICK=1 (fewer rounds and sweeps) one to
# two and a half. With BENCH_COMPARE="6a9800e 61e0300" (run from the repository, which
# git must reach) about ten minutes more for each commit built the first time, and
# about ten for the timings (four with BENCH_QUICK=1).
suppressPackageStartupMessages(library(torvane))
options(width = 200)
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
compare <- nzchar(trimws(Sys.getenv("BENCH_COMPARE")))
if (!compare) {
  if (!have("coda")) {
    message("bench_mgauss_dense.R: coda is not installed; skipped")
    quit(save = "no")
  }
  with_bayesm <- have("bayesm")
  if (!with_bayesm) message("bench_mgauss_dense.R: bayesm is not installed; running without it")
  with_bnpmix <- have("BNPmix")
  if (!with_bnpmix) message("bench_mgauss_dense.R: BNPmix is not installed; its column is left out")
}

quick <- nzchar(Sys.getenv("BENCH_QUICK"))

# Public data sets in their columns' own units (unnamed matrices), those whose package is installed.
raw_unit_sets <- function() {
  sets <- list()
  if (requireNamespace("mclust", quietly = TRUE)) {
    e <- new.env()
    utils::data("wdbc", package = "mclust", envir = e)
    sets$wdbc <- unname(as.matrix(e$wdbc[, -(1:2)]))
  }
  if (requireNamespace("MASS", quietly = TRUE)) sets$Boston <- unname(as.matrix(MASS::Boston[, 1:13]))
  sets$state.x77 <- unname(datasets::state.x77)
  sets
}

# The same data in their own units and standardised, K = 3 Gibbs from one seed, under the
# table's prior and the default one (mapped onto the standardised data), timed in rotated order.
raw_units_table <- function(sweeps = if (quick) 100 else 400, rounds = if (quick) 3 else 5) {
  g <- specify_sampler(gibbs = TRUE)
  base_sweeps <- sweeps
  fit_raw <- function(Y, spec, parts = FALSE, sweeps = base_sweeps) {
    set.seed(1)
    suppressWarnings(torvane(Y, 3, model_spec = do.call(specify_model, spec), sampler_spec = g, n_iter = sweeps,
                             burnin = 0, step = 0, return_partitions = parts))
  }
  cpu <- function(f) { tm <- system.time(f()); tm[["user.self"]] + tm[["sys.self"]] }
  out <- list()
  sets <- raw_unit_sets()
  for (nm in names(sets)) {
    Y <- sets[[nm]]; D <- ncol(Y); m <- colMeans(Y); s <- apply(Y, 2, sd)
    Z <- unname(scale(Y))
    base <- list(kernel = "MGaussian", dense = TRUE, alpha = rep(1, 3))
    priors <- list(table = list(raw = c(base, list(mu0 = m, B0 = cov(Y))),
                                scaled = c(base, list(mu0 = rep(0, D), B0 = cor(Y)))),
                   default = list(raw = base, scaled = c(base, list(mu0 = -m / s, B0 = diag(1 / s^2)))))
    for (pr in names(priors)) {
      p <- priors[[pr]]
      a <- fit_raw(Y, p$raw, TRUE); b <- fit_raw(Z, p$scaled, TRUE)
      # the timed fits take as many more sweeps as the data have fewer rows than 4,000
      more <- max(1, round(4000 / nrow(Y)))
      runs <- list(raw = function() fit_raw(Y, p$raw, sweeps = more * base_sweeps),
                   scaled = function() fit_raw(Z, p$scaled, sweeps = more * base_sweeps))
      d <- as.vector(a$log_p) - as.vector(b$log_p)
      tm <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, names(runs)))
      for (r in seq_len(rounds)) for (j in if (r %% 2) 1:2 else 2:1) tm[r, j] <- cpu(runs[[j]])
      out[[length(out) + 1]] <- data.frame(
        data = nm, D = D, n = nrow(Y), prior = pr, raw_s = median(tm[, "raw"]), scaled_s = median(tm[, "scaled"]),
        raw_over_scaled = median(tm[, "raw"] / tm[, "scaled"]), same_partitions = identical(a$c, b$c),
        lp_spread = diff(range(d)) / max(abs(a$log_p)))
    }
  }
  cat(sprintf(paste0("\nColumns in their own units against the same fit standardised (prior mapped along): K = 3 ",
                     "Gibbs, %d sweeps times round(4000 / n), CPU seconds, medians of %d rounds;\nsame_partitions and ",
                     "lp_spread from %d sweeps: the spread of ",
                     "log_p(raw) - log_p(standardised) over the sweeps over max |log_p| (a constant in exact ",
                     "arithmetic)\n"), sweeps, rounds, sweeps))
  print(format(do.call(rbind, out), digits = 3), row.names = FALSE)
}
if (nzchar(Sys.getenv("BENCH_RAW_UNITS"))) {
  raw_units_table()
  quit(save = "no")
}
n <- 1e4
lambda0 <- 0.1
reps <- if (quick) 3 else 7           # timing rounds
time_sweeps <- if (quick) 20 else 40  # sweeps per timed fit
ess_sweeps <- if (quick) 300 else 3000
py_reps <- if (quick) 2 else 3
py_sweeps <- if (quick) 5 else 20
bnp_sweeps <- if (quick) 2 else 3
cases <- rbind(expand.grid(K = c(3, 5, 10), D = c(2, 5, 10), data = "separated", stringsAsFactors = FALSE),
               expand.grid(K = 5, D = c(2, 5, 10), data = "overlapping", stringsAsFactors = FALSE))

make_data <- function(D, side) {
  set.seed(1)
  g <- sample(3, n, replace = TRUE)
  centres <- cbind(side * rbind(c(0, 0), c(1, 0), c(0.5, sqrt(3) / 2)), matrix(0, 3, D - 2))
  centres[g, ] + matrix(rnorm(n * D), n) %*% chol(0.5 * diag(D) + 0.5)
}
prior_for <- function(X, K) list(kernel = "MGaussian", dense = TRUE, alpha = rep(1, K), mu0 = colMeans(X),
                                 lambda0 = lambda0, alpha0 = ncol(X) + 2, B0 = diag(ncol(X)))
gibbs <- specify_sampler(gibbs = TRUE)

largest <- function(parts, K) apply(parts, 1, function(cl) max(tabulate(cl + 1, K)))
ess <- function(x) if (length(unique(x)) < 2) NA_real_ else unname(coda::effectiveSize(x))
tail_part <- function(x) x[seq(floor(length(x) / 3) + 1, length(x))]

# log p(allocation | X) up to a constant, one value per row of `parts` (0-based labels):
# sum_k lgamma(1 + n_k) plus, per occupied component, the Normal-Wishart marginal
# log Gamma_D(a_n / 2) - log Gamma_D(alpha0 / 2) + alpha0 / 2 log|B0| - a_n / 2 log|B_n|
# + D / 2 log(lambda0 / l_n), with l_n = lambda0 + n_k, a_n = alpha0 + n_k and
# B_n = B0 + scatter + lambda0 n_k / l_n (mean - mu0)(mean - mu0)'.
log_post_allocation <- function(parts, X, prior) {
  D <- ncol(X); K <- length(prior$alpha); a0 <- prior$alpha0; B0 <- prior$B0
  shift <- colMeans(X)  # a common shift of the data and mu0 changes nothing
  Xc <- sweep(X, 2, shift)
  m0 <- prior$mu0 - shift
  XX <- Xc[, rep(seq_len(D), D)] * Xc[, rep(seq_len(D), each = D)]  # row outer products
  lmvgamma <- function(a) sum(lgamma(a + (1 - seq_len(D)) / 2))     # without its constant
  logdet <- function(M) 2 * sum(log(diag(chol(M))))
  ld0 <- logdet(B0)
  apply(parts, 1, function(cl) {
    nk <- tabulate(cl + 1, K)
    s1 <- rowsum(Xc, cl)
    s2 <- rowsum(XX, cl)
    occ <- nk[nk > 0]
    lp <- sum(lgamma(1 + nk))
    for (j in seq_along(occ)) {
      nj <- occ[j]
      mean_j <- s1[j, ] / nj
      scatter <- matrix(s2[j, ], D) - nj * tcrossprod(mean_j)
      ln <- lambda0 + nj
      an <- a0 + nj
      Bn <- B0 + scatter + (lambda0 * nj / ln) * tcrossprod(mean_j - m0)
      lp <- lp + lmvgamma(an / 2) - lmvgamma(a0 / 2) + a0 / 2 * ld0 - an / 2 * logdet(Bn) + D / 2 * log(lambda0 / ln)
    }
    lp
  })
}

fit_now <- function(X, prior, sweeps, partitions = FALSE)
  torvane(X, length(prior$alpha), model_spec = do.call(specify_model, prior), sampler_spec = gibbs,
          n_iter = sweeps, burnin = 0, step = 0, return_partitions = partitions)

run_bayesm <- function(X, prior, sweeps) {
  K <- length(prior$alpha)
  bp <- list(ncomp = K, Mubar = matrix(prior$mu0, 1), A = matrix(prior$lambda0), nu = prior$alpha0, V = prior$B0,
             a = rep(1, K))
  invisible(capture.output(res <- bayesm::rnmixGibbs(Data = list(y = X), Prior = bp,
                                                     Mcmc = list(R = sweeps, keep = 1, nprint = 0))))
  res
}

# Other commits of torvane in this session (BENCH_COMPARE): a table of their own, and no other.
if (compare) {
  repo <- tryCatch(system2("git", c("rev-parse", "--show-toplevel"), stdout = TRUE, stderr = FALSE),
                   warning = function(w) character(0), error = function(e) character(0))
  if (!length(repo)) stop("bench_mgauss_dense.R: BENCH_COMPARE needs the torvane repository (run from it)")
  source(file.path(repo, "tools", "bench_builds.R"))
  others <- suppressMessages(bench_builds_from_env("BENCH_COMPARE"))
  builds <- c(list(list(name = "torvane", commit = "new", ns = asNamespace("torvane"))), others)
  labels <- vapply(builds, `[[`, "", "commit")
  rounds <- if (quick) 3 else 5
  sweeps <- if (quick) 20 else 40
  fit_with <- function(b, X, prior, n_iter, init = NULL, partitions = FALSE)
    b$ns$torvane(X, length(prior$alpha), model_spec = do.call(b$ns$specify_model, prior),
                 sampler_spec = b$ns$specify_sampler(gibbs = TRUE), initial_partition = init, n_iter = n_iter,
                 burnin = 0, step = 0, return_partitions = partitions)
  cpu_ms <- function(b, X, prior, init, seed) {
    # sweeps of fewer rows (1,000 for a sampled baseline, 50 to 569 in raw units) take as much
    # less time: as many times as many of them
    n_sweeps <- sweeps * max(1, round(n / nrow(X)))
    set.seed(seed)
    tm <- system.time(fit_with(b, X, prior, n_sweeps, init))
    1000 * (tm[["user.self"]] + tm[["sys.self"]]) / n_sweeps
  }
  out <- list()
  raw_sets <- raw_unit_sets()
  cells <- rbind(cbind(cases, baseline = "fixed"),
                 data.frame(K = 3, D = vapply(raw_sets, ncol, 0L), data = names(raw_sets), baseline = "fixed"),
                 data.frame(K = 5, D = c(2, 5, 10), data = "separated", baseline = "sampled"))
  for (i in seq_len(nrow(cells))) for (start in c("cold", "warm")) {
    K <- cells$K[i]; D <- cells$D[i]; kind <- cells$data[i]
    if (kind %in% names(raw_sets)) {
      # columns in their own units, B0 on the data's scale
      X <- raw_sets[[kind]]
      prior <- modifyList(prior_for(X, K), list(B0 = cov(X)))
    } else {
      X <- make_data(D, if (kind == "separated") 6 else 1)
      prior <- prior_for(X, K)
    }
    if (cells$baseline[i] == "sampled") {
      X <- X[seq_len(1000), ]
      prior <- c(prior_for(X, K), list(hyperpar_baseline = TRUE, m0 = colMeans(X), nu0 = D + 1,
                                       Psi0 = (D + 1) * diag(D)))
    }
    init <- NULL
    if (start == "warm") {
      set.seed(99)
      pre <- fit_with(builds[[1]], X, prior, 30, partitions = TRUE)
      init <- as.vector(pre$c[nrow(pre$c), ]) + 1
    }
    for (b in builds) invisible(fit_with(b, X, prior, 1, init))  # warm-up
    ms <- matrix(NA_real_, rounds, length(builds), dimnames = list(NULL, labels))
    for (r in seq_len(rounds)) {
      order <- (seq_along(builds) + r - 2) %% length(builds) + 1  # a different build first each round
      for (j in order) ms[r, j] <- cpu_ms(builds[[j]], X, prior, init, r)
    }
    row <- data.frame(data = kind, baseline = cells$baseline[i], D = D, K = K, start = start)
    for (j in seq_along(builds)) row[[paste0("ms_", labels[j])]] <- median(ms[, j])
    set.seed(11)
    ref <- fit_with(builds[[1]], X, prior, 20, init, partitions = TRUE)
    for (j in seq_along(builds)[-1]) {
      row[[paste0("new/", labels[j])]] <- median(ms[, 1] / ms[, j])
      set.seed(11)
      other <- fit_with(builds[[j]], X, prior, 20, init, partitions = TRUE)
      same_c <- identical(ref$c, other$c)
      row[[paste0("same_", labels[j])]] <-
        if (same_c && identical(as.vector(ref$log_p), as.vector(other$log_p))) "c+lp" else if (same_c) "c" else "no"
      row[[paste0("lp_", labels[j])]] <- max(abs(ref$log_p - other$log_p)) / max(abs(other$log_p))
    }
    out[[length(out) + 1]] <- row
    gc(verbose = FALSE)
  }
  res <- do.call(rbind, out)
  cat(sprintf(paste0("Finite collapsed Gibbs, dense multivariate Gaussian kernel, n = %d (1,000 for a sampled baseline, ",
                     "its own in raw units): CPU ms per sweep, medians of ",
                     "%d rounds of %d sweeps (n / rows times as many on fewer rows);\nnew/<commit>: medians of per-round ratios; same_<commit>: a 20-sweep ",
                     "fixed-seed fit with identical partitions and log_p (c+lp), partitions only (c) or neither (no); ",
                     "lp_<commit>: its largest relative difference of log_p\n"),
              n, rounds, sweeps))
  for (b in others) cat(sprintf("  %s: %s (%s)\n", b$commit, b$sha, b$name))
  print(format(res, digits = 3), row.names = FALSE)
  ratio_cols <- grep("^new/", names(res), value = TRUE)
  cat("\nMedians over the cells of the ratios new / <commit>:\n")
  fixed <- res$baseline == "fixed"
  raw <- res$data %in% names(raw_sets)
  fixed <- fixed & !raw
  meds <- rbind(fixed = vapply(ratio_cols, function(v) median(res[[v]][fixed]), 0),
                cold = vapply(ratio_cols, function(v) median(res[[v]][fixed & res$start == "cold"]), 0),
                warm = vapply(ratio_cols, function(v) median(res[[v]][fixed & res$start == "warm"]), 0),
                sampled = vapply(ratio_cols, function(v) median(res[[v]][res$baseline == "sampled"]), 0),
                raw_units = vapply(ratio_cols, function(v) median(res[[v]][raw]), 0))
  print(round(meds, 3))
  quit(save = "no")
}

rows <- list()
for (i in seq_len(nrow(cases))) {
  K <- cases$K[i]; D <- cases$D[i]; kind <- cases$data[i]
  X <- make_data(D, if (kind == "separated") 6 else 1)
  prior <- prior_for(X, K)
  ms <- list(now = numeric(0), bayesm = numeric(0))
  invisible(fit_now(X, prior, 1))  # warm-up
  if (with_bayesm) invisible(run_bayesm(X, prior, 1))
  for (r in seq_len(reps)) {
    set.seed(r)
    ms$now[r] <- 1000 * system.time(fit_now(X, prior, time_sweeps))[["elapsed"]] / time_sweeps
    if (with_bayesm) {
      set.seed(r)
      ms$bayesm[r] <- 1000 * system.time(run_bayesm(X, prior, time_sweeps))[["elapsed"]] / time_sweeps
    }
  }
  tv_ms <- median(ms$now)
  chain_s <- ess_sweeps * tv_ms / 1000
  set.seed(7)
  ch <- fit_now(X, prior, ess_sweeps, partitions = TRUE)
  lp <- as.vector(ch$log_p)
  check <- log_post_allocation(ch$c[1:5, , drop = FALSE], X, prior) - lp[1:5]
  stopifnot(diff(range(check)) < 1e-6 * max(1, abs(lp[1])))  # the formula follows torvane's trace
  row <- data.frame(data = kind, D = D, K = K, torvane_ms = tv_ms, bayesm_ms = NA, torvane_vs_bayesm = NA,
                    ess_s_lp = ess(tail_part(lp)) / chain_s, bayesm_ess_s_lp = NA,
                    ess_s_largest = ess(tail_part(largest(ch$c, K))) / chain_s, bayesm_ess_s_largest = NA)
  rm(ch)
  if (with_bayesm) {
    bm_ms <- median(ms$bayesm)
    bm_s <- ess_sweeps * bm_ms / 1000
    set.seed(7)
    parts <- run_bayesm(X, prior, ess_sweeps)$nmix$zdraw - 1
    row$bayesm_ms <- bm_ms
    row$torvane_vs_bayesm <- median(ms$now / ms$bayesm)
    row$bayesm_ess_s_lp <- ess(tail_part(log_post_allocation(parts, X, prior))) / bm_s
    row$bayesm_ess_s_largest <- ess(tail_part(largest(parts, K))) / bm_s
    rm(parts)
  }
  rows[[i]] <- row
  gc(verbose = FALSE)
}
res <- do.call(rbind, rows)

cat(sprintf(paste0("Finite collapsed Gibbs, dense multivariate Gaussian kernel, n = %d: ms per sweep (medians of ",
                   "%d rounds of %d sweeps),\n"), n, reps, time_sweeps))
cat(sprintf("effective samples per second over %d sweeps (first third left out) of the collapsed log posterior\n",
            ess_sweeps),
    "(lp) and of the largest cluster's size; torvane_vs_bayesm: medians of per-round ratios.\n",
    sep = "")
print(format(res, digits = 3), row.names = FALSE)

# Pitman-Yor chain and BNPmix's marginal sampler, separated data.
py_rows <- list()
for (D in c(2, 5, 10)) {
  X <- make_data(D, 6)
  prior <- prior_for(X, 1)
  prior$alpha <- 1
  py_model <- do.call(specify_model, prior)
  t_py <- b_py <- numeric(0)
  for (r in seq_len(py_reps)) {
    set.seed(r)
    t_py[r] <- tryCatch(1000 * system.time(torvane(X, 0, model_spec = py_model, sampler_spec = gibbs,
                                                   n_iter = py_sweeps, burnin = 0, step = 0))[["elapsed"]] / py_sweeps,
                        error = function(e) NA_real_)
    if (with_bnpmix) {
      set.seed(r)
      b_py[r] <- 1000 * system.time(invisible(capture.output(res_bnp <- BNPmix::PYdensity(
        X, mcmc = list(niter = bnp_sweeps, nburn = 0, method = "MAR", model = "LS", hyper = FALSE,
                       print_message = FALSE),
        prior = list(strength = 1, discount = 0, m0 = prior$mu0, k0 = lambda0, n0 = prior$alpha0, Sigma0 = prior$B0),
        output = list(grid = as.data.frame(matrix(prior$mu0, 1)), out_type = "CLUST")))))[["elapsed"]] / bnp_sweeps
    }
  }
  py_rows[[length(py_rows) + 1]] <- data.frame(
    D = D, torvane_py_ms = median(t_py), bnpmix_ms = if (with_bnpmix) median(b_py) else NA,
    torvane_vs_bnpmix = if (with_bnpmix) median(t_py / b_py) else NA)
}
cat(sprintf(paste0("\nPitman-Yor (alpha 1, discount 0), separated data, n = %d: ms per sweep, medians of %d rounds of ",
                   "%d torvane and %d BNPmix sweeps from their own starts\n"), n, py_reps, py_sweeps, bnp_sweeps))
print(format(do.call(rbind, py_rows), digits = 3), row.names = FALSE)

raw_units_table()
