# Whether this build of the dense multivariate Gaussian kernel draws exactly what another
# commit draws on data far from mu0, where its scores take their exact paths: groups 1e11
# apart, rows on a line through mu0 1e12 to 1e15 from it, collinear rows 1e12 long, rows
# 1e10 from the prior mean, and a few ordinary data sets, under every sampler (Gibbs,
# reversible, non-reversible, informed, Pitman-Yor with and without split-merge moves),
# with fixed and with sampled baseline hyperparameters. Each fit is run under the same
# seed by both builds in this one session (the other commit built as a package of its own,
# tools/bench_builds.R) and compared with identical(): the whole result (every stored
# partition, log_p, entropy, hyperpars, the number of clusters, acceptance rates and, for
# every other fit, the atoms), or the error a fit stops with. Ordinary data run at every D
# from 2 to 13. Not a timing: it prints one line per fit and fails (exit status 1) on any
# difference.
#
# Run from the repository: R_LIBS=<build>/lib Rscript bench/check_identical_dense.R 61e0300
# (or BENCH_IDENTICAL_TO=61e0300); without a commit, as under `make bench`, it is skipped.
# About two minutes, plus some ten for building the other commit the first time.
suppressPackageStartupMessages(library(torvane))
ref <- commandArgs(TRUE)
if (!length(ref)) ref <- strsplit(trimws(Sys.getenv("BENCH_IDENTICAL_TO")), "[[:space:],]+")[[1]]
ref <- ref[nzchar(ref)]
if (!length(ref)) {
  message("check_identical_dense.R: no commit to compare with (give one, or BENCH_IDENTICAL_TO); skipped")
  quit(save = "no")
}
repo <- tryCatch(system2("git", c("rev-parse", "--show-toplevel"), stdout = TRUE, stderr = FALSE),
                 warning = function(w) character(0), error = function(e) character(0))
if (!length(repo)) stop("check_identical_dense.R: run it from the torvane repository")
source(file.path(repo, "tools", "bench_builds.R"))
others <- suppressMessages(lapply(ref, bench_build))
new <- asNamespace("torvane")

# data sets: rows and the prior mean they are fitted with
far_groups <- function(n, D, apart, seed) {
  set.seed(seed)
  g <- rep(c(1, 2, 3), length.out = n)[sample.int(n)]
  Y <- matrix(rnorm(n * D), n) + outer(c(0, 1, -1)[g], rnorm(D)) * apart
  list(Y = Y, mu0 = colMeans(Y))
}
on_a_line <- function(n, D, at, seed) {
  set.seed(seed)
  dir <- c(1, -2, 3, 1, -1)[seq_len(D)]
  t <- at * (1 + rep(0:2, length.out = n))
  list(Y = outer(t, dir) + matrix(round(4 * rnorm(n * D)), n), mu0 = rep(0, D))
}
collinear <- function(n, D, seed) {
  set.seed(seed)
  Y <- cbind(round(1e6 * rnorm(n)) * 2^20, matrix(0, n, D - 1))
  list(Y = Y, mu0 = round(colMeans(Y)))
}
far_prior_mean <- function(n, D, seed) {
  set.seed(seed)
  Y <- matrix(rnorm(n * D), n) + rep(c(-3, 3), length.out = n)
  list(Y = Y + 1e10, mu0 = rep(0, D))
}
ordinary <- function(n, D, seed) {
  set.seed(seed)
  g <- sample(3, n, replace = TRUE)
  Y <- cbind(6 * rbind(c(0, 0), c(1, 0), c(0.5, sqrt(3) / 2)), matrix(0, 3, D - 2))[g, ] +
    matrix(rnorm(n * D), n)
  list(Y = Y, mu0 = colMeans(Y))
}
data_sets <- c(list(
  "groups 1e11 apart, D 3" = far_groups(30, 3, 1e11, 1),
  "groups 1e11 apart, D 5" = far_groups(24, 5, 1e11, 2),
  "line through mu0 at 1e12" = on_a_line(24, 3, 1e12, 3),
  "line through mu0 at 1e13, D 5" = on_a_line(20, 5, 1e13, 4),
  "line through mu0 at 1e15" = on_a_line(16, 2, 1e15, 5),
  "collinear rows 1e12 long" = collinear(20, 3, 6),
  "1e10 from the prior mean" = far_prior_mean(20, 2, 7),
  "ordinary, D 4" = ordinary(200, 4, 8),
  "groups 1e11 apart, D 9" = far_groups(24, 9, 1e11, 9),
  "groups 1e11 apart, D 13" = far_groups(30, 13, 1e11, 10)),
  # every dimension with an instance of its own (D up to 12) and one beyond
  setNames(lapply(2:13, function(D) ordinary(60, D, 100 + D)), paste0("ordinary, D ", 2:13)))
samplers <- list(
  gibbs = list(K = 3, s = list(gibbs = TRUE)),
  reversible = list(K = 3, s = list(reversible = TRUE)),
  "non-reversible" = list(K = 3, s = list()),
  informed = list(K = 3, s = list(reversible = TRUE, informed = TRUE, m = 3, g = 1)),
  "Pitman-Yor gibbs" = list(K = 0, s = list(gibbs = TRUE)),
  "Pitman-Yor SAM" = list(K = 0, s = list(gibbs = TRUE, SAM = TRUE)))

fit_with <- function(ns, d, smp, sampled, seed, atoms) {
  D <- ncol(d$Y)
  model <- list("MGaussian", dense = TRUE, mu0 = d$mu0, alpha0 = D + 1, B0 = diag(D),
                alpha = if (smp$K > 0) rep(1, smp$K) else 1)
  if (sampled) model <- c(model, list(hyperpar_baseline = TRUE, nu0 = D + 1))
  set.seed(seed)
  tryCatch({
    f <- ns$torvane(d$Y, smp$K, do.call(ns$specify_model, model), do.call(ns$specify_sampler, smp$s),
                    n_iter = 40, burnin = 10, step = 0, return_partitions = TRUE, return_atoms = atoms)
    # the whole result but the data it was given
    unclass(f[names(f) != "y"])
  }, error = function(e) list(error = conditionMessage(e)))
}

n_fits <- 0
bad <- character(0)
for (dn in names(data_sets)) for (sn in names(samplers)) for (sampled in c(FALSE, TRUE)) {
  # the sampled baseline on every other sampler, so that each meets it on some data
  if (sampled && (match(sn, names(samplers)) + match(dn, names(data_sets))) %% 2 == 1) next
  seed <- 1000 + n_fits
  atoms <- n_fits %% 2 == 0  # half the fits draw and return the atoms too
  a <- fit_with(new, data_sets[[dn]], samplers[[sn]], sampled, seed, atoms)
  for (b in others) {
    same <- identical(a, fit_with(b$ns, data_sets[[dn]], samplers[[sn]], sampled, seed, atoms))
    label <- sprintf("%-30s %-17s %-7s %-5s vs %s", dn, sn, if (sampled) "sampled" else "fixed",
                     if (atoms) "atoms" else "", b$commit)
    cat(sprintf("%s: %s%s\n", label, if (same) "identical" else "DIFFERENT",
                if (!is.null(a$error)) paste0(" (both stop: ", substr(a$error, 1, 60), "...)") else ""))
    if (!same) bad <- c(bad, label)
  }
  n_fits <- n_fits + 1
}
cat(sprintf("\n%d fits, each compared with %s: %d identical, %d different\n", n_fits,
            paste(ref, collapse = " and "), n_fits * length(others) - length(bad), length(bad)))
if (length(bad)) quit(save = "no", status = 1)
