# Split-and-merge moves of Pitman-Yor mixtures: how fast the chain reaches the
# posterior's number of clusters, and how well it mixes there, for the collapsed Gibbs
# sampler alone and with uniform and non-uniform ("NUSAMS") split-merge proposals,
# next to BNPmix::PYdensity (method "MAR", the same model) and bayesm::rDPGibbs in the
# same run.
#
# Data: two close Gaussian components, N(-1, 1) and N(1.2, 1), half of the
# observations each. Model: Gaussian kernel with unknown variance, Normal-Inverse-Gamma
# baseline mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1, alpha = 1, discount 0.
# bayesm samples alpha and its baseline hyperparameters under its own priors (no
# option fixes them), so its number of clusters follows another posterior.
#
# The posterior's number of clusters: the central 90% interval of K in the second half
# of a long split-merge run (printed). A chain has reached it at the first iteration
# whose K lies in the interval. torvane chains start from one cluster and from all
# singletons (initial_partition = 1:n); the peers cannot be given a start and run from
# their own.
#
# Columns: ms_per_iter, milliseconds per iteration (one sweep of n Gibbs moves, plus
# the split-merge proposals) over the second half of the run; ess_K_per_s, effective
# sample size (coda) of K over the second half per second; reach_iter and reach_s,
# the iteration and the seconds at which K first lies in the interval (NA: not within
# the run). torvane seconds are measured by rerunning the same seed up to that
# iteration; the peers' by their mean time per iteration. NUSAMS runs a warm-up of
# uniform proposals while it learns its pair weights (that warm-up is the uniform
# chain draw for draw, which gives its K trace); its reach seconds are those of a fit
# whose warm-up ends at that iteration (or, reached later, of the warm-up and the
# stored iterations up to it), so they include counting the pairs and building the
# pair table. Each line is the median of 3 runs with different seeds (1 at
# n = 1e4, where from singletons the chains run 1000 iterations);
# timings on a shared machine are noisy.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_split_merge.R [n ...])
suppressPackageStartupMessages({
  library(torvane)
  library(coda)
})
have_bayesm <- requireNamespace("bayesm", quietly = TRUE)
have_bnpmix <- requireNamespace("BNPmix", quietly = TRUE)
if (!have_bayesm) message("bayesm is not installed: its lines are skipped")
if (!have_bnpmix) message("BNPmix is not installed: its lines are skipped")

args <- commandArgs(TRUE)
ns <- if (length(args)) as.numeric(args) else c(1e3, 1e4)

model <- specify_model("Gaussian", alpha = 1, delta = 0, mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)
split_merge <- list(n_restricted_steps = 1, thin_SAM = 20)
samplers <- list(
  gibbs = specify_sampler(gibbs = TRUE),
  gibbs_sam = do.call(specify_sampler, c(list(gibbs = TRUE, SAM = TRUE), split_merge)),
  gibbs_nusams = do.call(specify_sampler, c(list(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE), split_merge))
)

ess <- function(k) {
  if (length(unique(k)) < 2) return(NA_real_)
  unname(effectiveSize(mcmc(k)))
}
first_in <- function(k, band) {
  r <- which(k >= band[1] & k <= band[2])
  if (length(r)) r[1] else NA_integer_
}

# A torvane fit from `start` with `warm` warm-up and `S` stored iterations, timed.
fit_K <- function(y, s, start, warm, S, seed) {
  ip <- if (start == "singletons") seq_along(y) else NULL
  set.seed(seed)
  t <- system.time(fit <- torvane(y, 0, model_spec = model, sampler_spec = s, initial_partition = ip,
                                  n_iter = S, burnin = warm, step = 0))[["elapsed"]]
  list(K = as.vector(fit$K), t = t)
}

torvane_row <- function(y, name, start, S, warm, band, seed) {
  s <- samplers[[name]]
  nusams <- isTRUE(s$NUSAMS)
  if (!nusams) warm <- 0
  full <- fit_K(y, s, start, warm, S, seed)
  half <- fit_K(y, s, start, warm, S / 2, seed)
  # the trace from the first iteration: a NUSAMS warm-up is the uniform chain
  trace <- full$K
  if (nusams) trace <- c(fit_K(y, samplers$gibbs_sam, start, 0, warm, seed)$K, trace)
  r <- first_in(trace, band)
  reach_s <- NA_real_
  if (!is.na(r)) reach_s <- fit_K(y, s, start, min(r, warm), max(0, r - warm), seed)$t
  second <- full$t - half$t
  keep <- full$K[-seq_len(S / 2)]
  c(ms = 1000 * second / (S / 2), ess_s = ess(keep) / second, reach_iter = r, reach_s = reach_s, K = mean(keep))
}

peer_row <- function(f, S, band) {
  t <- system.time(k <- f(S))[["elapsed"]]
  r <- first_in(k, band)
  keep <- k[-seq_len(S / 2)]
  c(ms = 1000 * t / S, ess_s = ess(keep) / (t / 2), reach_iter = r, reach_s = r * t / S, K = mean(keep))
}

median_row <- function(n, name, start, runs) {
  m <- apply(runs, 1, median, na.rm = FALSE)
  data.frame(n = n, sampler = name, start = start, ms_per_iter = m[["ms"]], ess_K_per_s = m[["ess_s"]],
             reach_iter = m[["reach_iter"]], reach_s = m[["reach_s"]], mean_K = m[["K"]])
}

rows <- list()
for (n in ns) {
  set.seed(1)
  y <- c(rnorm(n / 2, -1, 1), rnorm(n - n / 2, 1.2, 1))
  # from singletons the chains need many more iterations at n = 1e4
  lengths <- if (n <= 1e3) c(one = 1000, singletons = 1000) else c(one = 200, singletons = 1000)
  reps <- if (n <= 1e3) 3 else 1
  ref <- fit_K(y, samplers$gibbs_sam, "one", 0, 4000, 99)$K
  band <- quantile(ref[-seq_len(2000)], c(0.05, 0.95), names = FALSE)
  cat(sprintf("n = %d: posterior K in [%g, %g] (central 90%% of 2000 split-merge iterations)\n", n, band[1], band[2]))
  for (start in names(lengths)) {
    S <- lengths[[start]]
    warm <- S / 4
    for (nm in names(samplers)) {
      runs <- sapply(seq_len(reps), function(r) torvane_row(y, nm, start, S, warm, band, 100 + r))
      rows[[length(rows) + 1]] <- median_row(n, paste0("torvane_", nm), start, runs)
    }
  }
  if (have_bnpmix) {
    Sp <- if (n <= 1e3) 400 else 40
    f <- function(S) {
      invisible(capture.output(res <- BNPmix::PYdensity(
        y, mcmc = list(niter = S, nburn = 0, method = "MAR", hyper = FALSE),
        prior = list(strength = 1, discount = 0, m0 = 0, k0 = 0.1, a0 = 2, b0 = 1),
        output = list(grid = c(0, 1)))))
      apply(res$clust, 1, function(r) length(unique(r)))
    }
    runs <- sapply(seq_len(reps), function(r) { set.seed(100 + r); peer_row(f, Sp, band) })
    rows[[length(rows) + 1]] <- median_row(n, "BNPmix_MAR", "own", runs)
  }
  if (have_bayesm) {
    Sp <- if (n <= 1e3) 400 else 40
    f <- function(S) {
      invisible(capture.output(out <- bayesm::rDPGibbs(
        Prior = list(Prioralpha = list(Istarmin = 1, Istarmax = 10, power = 0.8)),
        Data = list(y = matrix(y)), Mcmc = list(R = S, keep = 1, maxuniq = 200))))
      as.vector(out$Istardraw)
    }
    runs <- sapply(seq_len(reps), function(r) { set.seed(100 + r); peer_row(f, Sp, band) })
    rows[[length(rows) + 1]] <- median_row(n, "bayesm_rDPGibbs", "own", runs)
  }
}
res <- do.call(rbind, rows)
cat("Pitman-Yor mixtures with split-and-merge moves: two close Gaussian components, alpha = 1, delta = 0\n")
print(format(res, digits = 3), row.names = FALSE)
