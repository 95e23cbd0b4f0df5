# Fits with fixed hyperparameters and B0 at any scale below the data (B0 = c I or c times a
# random SPD matrix, c from 1e-300 to 1e2): each is refused up front, or its log posterior
# is checked against exact arithmetic (nw_exact.py) at every stored iteration, relative to
# max(1, |log_p|); every other fit near the edge of the range. Also the spread bound (trace(B0) + trace of the data's scatter)
# trace(B0^-1) of each fit. Usage: Rscript bench/exact/accuracy_b0_range.R [fits] [seed]
args <- commandArgs(TRUE)
n_fits <- if (length(args) >= 1) as.integer(args[1]) else 60
seed0 <- if (length(args) >= 2) as.integer(args[2]) else 1
suppressPackageStartupMessages(library(torvane, lib.loc = file.path(Sys.getenv("BUILD", ".build"), "lib")))
source("bench/exact/dump.R")
rows <- list()
for (f in seq_len(n_fits)) {
  set.seed(seed0 + f)
  D <- sample(2:12, 1); n <- sample(4:20, 1); K <- sample(c(0, 2), 1)
  scale <- 10^runif(1, -300, 2)
  spd <- sample(c(FALSE, TRUE), 1)
  B0 <- if (spd) { A <- matrix(rnorm(D * D), D); crossprod(A) / D + diag(D) * 0.1 } else diag(D)
  spread <- 10^runif(1, -3, 6); off <- 10^runif(1, 0, 10)
  Y <- matrix(rnorm(n * D, sd = spread), n) + rep(1, n) %o% (rnorm(D) * off)
  # every other fit puts the bound between 1e30 and 1e60, about the edge of the range
  if (f %% 2 == 0) scale <- sum(sweep(Y, 2, colMeans(Y))^2) * sum(diag(solve(B0))) / 10^runif(1, 30, 60)
  B0 <- (B0 + t(B0)) / 2 * scale
  m <- specify_model("MGaussian", dense = TRUE, mu0 = rep(0, D), alpha0 = D + 0.5, lambda0 = 10^runif(1, -6, 0),
                     B0 = B0, alpha = if (K > 0) rep(1, K) else 1)
  bound <- (sum(diag(B0)) + sum(sweep(Y, 2, colMeans(Y))^2)) * sum(diag(solve(B0)))
  set.seed(seed0 + f)
  fit <- tryCatch(torvane(Y, K, m, specify_sampler(gibbs = TRUE), n_iter = 20, burnin = 0, step = 0,
                          return_partitions = TRUE), error = function(e) e)
  if (inherits(fit, "error")) {
    rows[[f]] <- data.frame(fit = f, D = D, n = n, K = K, B0_scale = scale, spd = spd, bound = bound,
                            outcome = if (grepl("'B0' is too small", conditionMessage(fit))) "refused" else
                              substr(conditionMessage(fit), 1, 40), err = NA)
    next
  }
  ex <- exact_log_post(fit, m)
  err <- max(abs(as.vector(fit$log_p) - ex) / pmax(1, abs(ex)))
  rows[[f]] <- data.frame(fit = f, D = D, n = n, K = K, B0_scale = scale, spd = spd, bound = bound,
                          outcome = "ran", err = err)
}
res <- do.call(rbind, rows)
options(width = 200)
print(format(res, digits = 2), row.names = FALSE)
ran <- res[res$outcome == "ran", ]
cat(sprintf("\n%d fits: %d refused, %d ran; largest log_p error of those that ran: %.2g (bound up to %.1g)\n",
            nrow(res), sum(res$outcome == "refused"), nrow(ran), max(ran$err), max(ran$bound)))
