# Every score a move takes, and the log posterior, checked against exact arithmetic
# (nw_exact.py) on data as far from mu0 as the dense kernel accepts: columns in which
# every row holds the same value (so the data's spread allows any B0) 1e60 to 1e99 from
# mu0 on the scale of B0, beside columns of ordinary groups, with B0 fixed or sampled.
# The bound that refuses data farther out (the reach, see nw_mu0_range) is 1e100.
# Usage: Rscript bench/exact/accuracy_far.R [fits] [seed] [fixed]
args <- commandArgs(TRUE)
n_fits <- if (length(args) >= 1) as.integer(args[1]) else 40
seed0 <- if (length(args) >= 2) as.integer(args[2]) else 1
sampled <- !(length(args) >= 3 && args[3] == "fixed")
source("bench/exact/harness.R")

far_data <- function(seed) {
  set.seed(seed)
  D <- sample(2:6, 1); n <- sample(6:16, 1); G <- sample(1:3, 1)
  far <- sample(D, sample(1:(D - 1), 1))          # the constant columns
  b <- 10^runif(D, -20, 20)                        # B0's diagonal
  reach <- 10^runif(1, 60, 99.9)                   # their joint reach from mu0
  g <- sample(G, n, replace = TRUE)
  Y <- (matrix(rnorm(n * D), n) + matrix(rnorm(G * D, sd = 4), G)[g, ]) %*% diag(sqrt(b), D)
  share <- runif(length(far)); share <- share / sum(share)
  for (j in seq_along(far)) Y[, far[j]] <- sample(c(-1, 1), 1) * reach * share[j] * sqrt(b[far[j]])
  list(Y = Y, D = D, n = n, b = b, far = far)
}

rows <- list()
for (f in seq_len(n_fits)) {
  seed <- seed0 + f
  h <- far_data(seed)
  cls <- if (f %% 2) "MGauss" else "inf_MGauss"
  K <- 3
  set.seed(seed)
  par <- list(Y = h$Y, K = K, alpha = 1, alpha0 = h$D + 1, lambda0 = 10^runif(1, -3, 0), mu0 = rep(0, h$D),
              B0 = diag(h$b, h$D), nu0 = h$D + runif(1, -0.5, 2), Psi0 = diag(h$b * (h$D + 1), h$D),
              V0 = sample(c(100, 1e30), 1), m0 = rep(0, h$D), allocation = seq_len(h$n) %% K,
              hyperpar_baseline = as.numeric(sampled), hyperpar_alpha = 0, hyperpar_delta = 0)
  set.seed(seed)
  r <- tryCatch(h_mgd_scores_state(cls, par, sample(5:30, 1), sampled), error = function(e) e)
  if (inherits(r, "error")) {
    rows[[f]] <- data.frame(fit = f, cls = cls, D = h$D, n = h$n, error = conditionMessage(r))
    next
  }
  st <- r$state
  model <- list(mu0 = as.vector(st$mu0), lambda0 = st$lambda0, alpha0 = st$alpha0,
                B0_factor = root_factor(st$B0_root, h$D))
  qs <- score_queries(r, h$n, cls == "inf_MGauss")
  ex <- exact_run(list(c(list(task = "scores", queries = qs$q), model)), common = list(Y = h$Y))[[1]]$queries
  worst <- score_errors(r, qs, ex)
  rows[[f]] <- data.frame(fit = f, cls = cls, D = h$D, n = h$n, t(worst), error = "")
}
res <- do.call(rbind, lapply(rows, function(x) {
  for (k in c("other", "in_place", "taken_out", "prior", "scores")) if (is.null(x[[k]])) x[[k]] <- NA
  x[c("fit", "cls", "D", "n", "other", "in_place", "taken_out", "prior", "scores", "error")]
}))
print(format(res, digits = 2), row.names = FALSE)
err <- unlist(res[c("other", "in_place", "taken_out", "prior")])
cat(sprintf("\n%d fits, %d stopped, %d scores; largest error (relative to max(1, |score|)): %.2g; fits with one above 1e-6: %d\n",
            nrow(res), sum(nzchar(res$error)), sum(res$scores, na.rm = TRUE), max(err, na.rm = TRUE),
            sum(apply(res[c("other", "in_place", "taken_out", "prior")], 1, function(x) any(x > 1e-6, na.rm = TRUE)))))
