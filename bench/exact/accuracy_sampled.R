# Every score a move takes, checked against exact arithmetic (nw_exact.py) after sweeps
# with a sampled baseline (or, given "fixed", with B0 = 1 to 1e16 times I fixed), on hard
# data: spreads and offsets 1e7 to 1e12, groups 1e12 apart, collinear rows at sd 1e7. For
# each fit: the largest error of the scores against other components (empty ones
# included), in place, taken out, and against a new cluster, relative to max(1, |score|).
# Usage: Rscript bench/exact/accuracy_sampled.R [fits] [seed] [fixed]
args <- commandArgs(TRUE)
n_fits <- if (length(args) >= 1) as.integer(args[1]) else 40
seed0 <- if (length(args) >= 2) as.integer(args[2]) else 1
sampled <- !(length(args) >= 3 && args[3] == "fixed")  # "fixed": the same with B0, mu0, lambda0 fixed
source("bench/exact/harness.R")

hard_data <- function(seed) {
  set.seed(seed)
  D <- sample(2:7, 1); n <- sample(8:24, 1); G <- sample(1:3, 1)
  family <- sample(c("blobs", "pairs", "collinear"), 1)
  off <- 10^runif(1, 7, 12); apart <- 10^runif(1, 7, 12); sd <- sample(c(1, 1e7), 1)
  g <- sample(G, n, replace = TRUE)
  dir <- rnorm(D)
  Y <- switch(family,
    blobs = matrix(rnorm(n * D, sd = sd), n) + rep(1, n) %o% (dir * off) + matrix(rnorm(G * D), G)[g, ] * apart,
    pairs = matrix(rnorm(n * D), n) + outer(c(0, 1e12)[1 + (seq_len(n) %% 2)], rnorm(D)),
    collinear = outer(rnorm(n, sd = 1e7), dir) + rep(1, n) %o% (rnorm(D) * off) + matrix(rnorm(n * D, sd = 1e-3), n))
  list(Y = Y, D = D, n = n, family = family, g = g)
}

rows <- list()
for (f in seq_len(n_fits)) {
  seed <- seed0 + f
  h <- hard_data(seed)
  cls <- if (f %% 2) "MGauss" else "inf_MGauss"
  K <- 3
  set.seed(seed)
  par <- list(Y = h$Y, K = K, alpha = 1, alpha0 = h$D + 1, lambda0 = 10^runif(1, -3, 0), mu0 = rep(0, h$D),
              B0 = diag(10^runif(1, 0, 16), h$D), nu0 = h$D + runif(1, -0.5, 2), V0 = sample(c(100, 1e30), 1),
              allocation = seq_len(h$n) %% K,
              hyperpar_baseline = as.numeric(sampled), hyperpar_alpha = 0, hyperpar_delta = 0)
  set.seed(seed)
  r <- tryCatch(h_mgd_scores_state(cls, par, sample(5:30, 1), sampled), error = function(e) e)
  if (inherits(r, "error")) {
    rows[[f]] <- data.frame(fit = f, cls = cls, family = h$family, D = h$D, n = h$n, error = conditionMessage(r))
    next
  }
  st <- r$state
  model <- list(mu0 = as.vector(st$mu0), lambda0 = st$lambda0, alpha0 = st$alpha0,
                B0_factor = root_factor(st$B0_root, h$D))
  qs <- score_queries(r, h$n, cls == "inf_MGauss")
  ex <- exact_run(list(c(list(task = "scores", queries = qs$q), model)), common = list(Y = h$Y))[[1]]$queries
  worst <- score_errors(r, qs, ex)
  rows[[f]] <- data.frame(fit = f, cls = cls, family = h$family, D = h$D, n = h$n,
                          condB0 = kappa(st$B0, exact = TRUE), t(worst), error = "")
}
res <- do.call(rbind, lapply(rows, function(x) {
  for (k in c("condB0", "other", "in_place", "taken_out", "prior", "scores")) if (is.null(x[[k]])) x[[k]] <- NA
  x[c("fit", "cls", "family", "D", "n", "condB0", "other", "in_place", "taken_out", "prior", "scores", "error")]
}))
print(format(res, digits = 2), row.names = FALSE)
err <- unlist(res[c("other", "in_place", "taken_out", "prior")])
cat(sprintf("\n%d fits, %d stopped, %d scores; largest error (relative to max(1, |score|)): %.2g; fits with one above 1e-6: %d\n",
            nrow(res), sum(nzchar(res$error)), sum(res$scores, na.rm = TRUE), max(err, na.rm = TRUE),
            sum(apply(res[c("other", "in_place", "taken_out", "prior")], 1, function(x) any(x > 1e-6, na.rm = TRUE)))))
