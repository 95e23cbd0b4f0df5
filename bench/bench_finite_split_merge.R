# Split-and-merge moves of finite mixtures: do five seeds reach one mode, and what do
# the moves cost per iteration?
#
# Data, with the number of groups they hold as K: mclust's `banknote` (200 x 6, genuine
# and counterfeit notes, K = 2), `MASS::crabs` (the five measurements, 200 x 5, species
# by sex, K = 4) and `iris` (150 x 4, K = 3). Priors: the default
# (specify_model("MGaussian"), diagonal covariances, on the data as they are and on
# scale()d data), and one set from the data: model_from_data() where the installed
# torvane has it, else dense covariances with mu0 = colMeans(Y), lambda0 = 0.01,
# alpha0 = 2 D + 2 and B0 = (D + 1) 4^(-2/D) cov(Y), so that a component's covariance is
# expected at 4^(-2/D) times the data's (the line printed first says which).
# Samplers: the default (non-reversible) and Gibbs, each without split-and-merge moves
# (SAM 0), with specify_sampler(SAM = TRUE) (SAM 1: one proposal per sweep, no
# restricted scans) and with thin_SAM = 5 (SAM 5); 2,000 warm-up and 2,000 stored
# iterations, seeds 1 to 5; and iris again with 10,000 stored iterations.
#
# Columns: ari, the adjusted Rand index of each seed's VI estimate (partition_estimate)
# against the groups; spread, 1 - the smallest ARI between two seeds' estimates (0: one
# estimate; at most 0.05: the issue's "one mode"); log_p, the range over seeds of the
# mean stored log posterior; ms_iter, CPU milliseconds per iteration (median over
# seeds) and cost, its ratio to the same fit without the moves (median of the per-seed
# ratios; the two fits of a seed run one after the other); splits / merges / realloc,
# the mean rates of accepted moves per proposal.
#
# Run: R_LIBS=<lib> Rscript bench/bench_finite_split_merge.R   (some five minutes)
suppressPackageStartupMessages(library(torvane))
for (pkg in c("mclust", "MASS")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    message("bench_finite_split_merge.R: ", pkg, " is not installed; skipped")
    quit(save = "no")
  }
}

data_based <- function(Y) {
  if (exists("model_from_data", envir = asNamespace("torvane"))) return(torvane::model_from_data(Y))
  D <- ncol(Y)
  specify_model("MGaussian", dense = TRUE, mu0 = colMeans(Y), lambda0 = 0.01, alpha0 = 2 * D + 2,
                B0 = (D + 1) * 4^(-2 / D) * stats::cov(Y))
}
cat(if (exists("model_from_data", envir = asNamespace("torvane"))) "data-based prior: model_from_data()\n" else
  "data-based prior: dense, mu0 = colMeans(Y), B0 = (D + 1) 4^(-2/D) cov(Y), alpha0 = 2 D + 2 (no model_from_data())\n")

banknote <- get(utils::data("banknote", package = "mclust", envir = environment()))
crabs <- MASS::crabs
sets <- list(
  banknote = list(Y = as.matrix(banknote[, -1]), truth = banknote$Status, K = 2),
  crabs = list(Y = as.matrix(crabs[, c("FL", "RW", "CL", "CW", "BD")]), truth = paste(crabs$sp, crabs$sex), K = 4),
  iris = list(Y = as.matrix(iris[, 1:4]), truth = iris$Species, K = 3)
)
priors <- list(default = function(Y) list(Y = Y, model = specify_model("MGaussian")),
               `default, scaled` = function(Y) list(Y = scale(Y), model = specify_model("MGaussian")),
               `data-based` = function(Y) list(Y = Y, model = data_based(Y)))
samplers <- list(default = function(sam) specify_sampler(SAM = sam > 0, thin_SAM = max(sam, 1)),
                 gibbs = function(sam) specify_sampler(gibbs = TRUE, SAM = sam > 0, thin_SAM = max(sam, 1)))
seeds <- 1:5
burnin <- 2000
n_iter <- 2000

cpu <- function(expr) {
  t0 <- proc.time()
  force(expr)
  t <- proc.time() - t0
  t[["user.self"]] + t[["sys.self"]]
}

run <- function(Y, K, model, sampler, seed, n_stored) {
  set.seed(seed)
  t <- cpu(fit <- suppressWarnings(torvane(Y, K = K, model_spec = model, sampler_spec = sampler, n_iter = n_stored,
                                          burnin = burnin, step = 0, return_partitions = TRUE)))
  est <- partition_estimate(fit)
  list(labels = est$labels, lp = mean(fit$log_p), ms = 1000 * t / (burnin + n_stored),
       rates = if (isTRUE(sampler$SAM)) colMeans(fit$acceptance_rates[, 1:3, drop = FALSE], na.rm = TRUE) else
         rep(NA_real_, 3))
}

spread <- function(labels) {
  a <- 1
  for (i in seq_along(labels)) for (j in seq_along(labels)) if (i < j)
    a <- min(a, mclust::adjustedRandIndex(labels[[i]], labels[[j]]))
  1 - a
}

options(width = 160)
# One line per fit kind (SAM 0, 1, 5 in `variants`) of one cell, printed as it comes.
cell <- function(dn, pn, sn, variants, n_stored) {
  d <- sets[[dn]]
  p <- priors[[pn]](d$Y)
  # the fits of a seed run one after the other, so that their times meet the same load
  fits <- lapply(seeds, function(seed)
    lapply(variants, function(sam) run(p$Y, d$K, p$model, samplers[[sn]](sam), seed, n_stored)))
  lapply(seq_along(variants), function(v) {
    r <- lapply(fits, `[[`, v)
    ari <- vapply(r, function(x) mclust::adjustedRandIndex(x$labels, d$truth), 0)
    lp <- vapply(r, `[[`, 0, "lp")
    ms <- vapply(r, `[[`, 0, "ms")
    rates <- rowMeans(vapply(r, `[[`, numeric(3), "rates"))
    row <- data.frame(
      data = dn, prior = pn, sampler = sn, stored = n_stored, SAM = variants[v],
      ari = paste(sprintf("%.2f", ari), collapse = " "), spread = round(spread(lapply(r, `[[`, "labels")), 3),
      log_p = sprintf("%.0f..%.0f", min(lp), max(lp)), ms_iter = round(stats::median(ms), 3),
      cost = if (variants[v] > 0) round(stats::median(ms / vapply(fits, function(f) f[[1]]$ms, 0)), 2) else NA,
      splits = round(rates[1], 3), merges = round(rates[2], 3), realloc = round(rates[3], 3))
    print(row, row.names = FALSE)
    row
  })
}
rows <- list()
for (dn in names(sets)) for (pn in names(priors)) for (sn in names(samplers))
  rows <- c(rows, cell(dn, pn, sn, c(0, 1, 5), n_iter))
# iris with 10,000 stored iterations: how much of the spread of its estimates is the
# Monte Carlo error of 2,000 draws where a handful of flowers could go either way
for (pn in names(priors)) for (sn in names(samplers)) rows <- c(rows, cell("iris", pn, sn, c(0, 1), 10000))
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
