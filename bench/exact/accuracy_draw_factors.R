# The factor each component's parameter draw takes (nw_draw_components, nw_draw_from_factor_parts),
# against exact arithmetic, after sweeps on hard data and on data of ordinary spread
# (fuzz.R), with a fixed or a sampled baseline. With a sampled baseline the state
# is the one its next update draws from: sweeps with updates, then one sweep more (each
# update rebuilds every component, the draws a fit stores come right after it). With a
# fixed one, the state at any stored draw. The factor is the one of the parts the
# component holds (nw_factor_parts: F = L_k G in double-double) where
# nw_draws_take_factor_parts says so, else the dense factor of B_k^-1 built from the
# statistics. For each component of at least one row, its direction-wise relative
# error max |eig(F_ex^-1 F F^T F_ex^-T) - 1|
#   (a) against B_k as the component holds it, from its running statistics (origin,
#       sample mean, scatter, or in the rotation form the root in place of B0 + S:
#       nw_exact_statistics.py), and
#   (b) against B_k rebuilt exactly from its member rows (nw_exact.py, factor_check).
# The components go to an RDS file, one row each.
# Usage: Rscript bench/exact/accuracy_draw_factors.R [fits] [seed] [fixed|sampled] [out.rds]
args <- commandArgs(TRUE)
n_fits <- if (length(args) >= 1) as.integer(args[1]) else 40
seed0 <- if (length(args) >= 2) as.integer(args[2]) else 1
sampled <- length(args) >= 3 && args[3] == "sampled"
out_file <- if (length(args) >= 4) args[4] else ""
source("bench/exact/probe_harness.R")
source("bench/exact/fuzz.R")
statistics_script <- "bench/exact/nw_exact_statistics.py"

rows <- list(); fails <- list()
for (f in seq_len(n_fits)) {
  seed <- seed0 + f
  hard <- f %% 2 == 1
  h <- if (hard) hard_data(seed) else ordinary_data(seed)
  cls <- if ((f %/% 2) %% 2) "MGauss" else "inf_MGauss"
  par <- fuzz_par(h, cls, sampled, seed)
  set.seed(seed)
  sweeps <- sample(c(5:30, 60, 100), 1)
  tentative <- sample(0:1, 1, prob = c(3, 1))
  r <- tryCatch(h_probe_state(cls, par, sweeps, sampled, as.integer(sampled), tentative), error = function(e) e)
  if (inherits(r, "error")) {
    fails[[length(fails) + 1]] <- data.frame(fit = f, cls = cls, family = h$family, error = conditionMessage(r))
    next
  }
  st <- r$state
  D <- h$D
  model <- list(mu0 = as.vector(st$mu0), lambda0 = st$lambda0, alpha0 = st$alpha0,
                B0_factor = root_factor(st$B0_root, D))
  checks <- list(); tasks <- list(); info <- list()
  for (j in seq_along(r$slots)) {
    s <- r$slots[[j]]
    if (s$size < 1) next
    F <- if (s$draws_take_factor_parts) s$factor_parts else list(hi = unpack_lower(s$dense, D), lo = matrix(0, D, D))
    ck <- list(n = s$size, origin = s$origin, ybar = s$ybar, ybar_lo = s$ybar_lo, scatter = s$scatter, F = F)
    # in the rotation form the component holds A = B0 + S by its root, not by the scatter
    if (!is.null(s$root)) ck$A_factor <- root_factor(s$root, D)
    checks[[length(checks) + 1]] <- ck
    tasks[[length(tasks) + 1]] <- c(list(task = "factor_check", members = which(r$slot == j - 1) - 1, F = F), model)
    info[[length(info) + 1]] <- data.frame(
      fit = f, cls = cls, family = h$family, D = D, sweeps = sweeps, size = s$size, error_growth = s$error_growth,
      rotation_form = s$rotation_form, gain = s$gain, path = if (s$draws_take_factor_parts) "factor_parts" else "dense")
  }
  if (!length(checks)) next
  a <- exact_run(list(c(list(task = "statistics_factor_check", checks = checks), model)), script = statistics_script)
  b <- exact_run(tasks, common = list(Y = h$Y))
  x <- do.call(rbind, info)
  x$statistics <- as.numeric(a[[1]]$max_abs_eig_minus_1)
  x$rows <- vapply(b, function(v) as.numeric(v$max_abs_eig_minus_1), 0)
  rows[[f]] <- x
}
res <- do.call(rbind, rows)
if (nzchar(out_file)) saveRDS(list(components = res, failed = do.call(rbind, fails)), out_file)
options(width = 200)
print(format(head(res[order(-res$rows), ], 15), digits = 2), row.names = FALSE)
res$data <- ifelse(res$family %in% c("groups", "outliers"), "ordinary", "hard")
cat(sprintf("\n%s baseline: %d fits (%d stopped), %d components\n", if (sampled) "sampled" else "fixed",
            length(unique(res$fit)) + length(fails), length(fails), nrow(res)))
agg <- aggregate(cbind(statistics, rows) ~ data + path, res, max)
agg$components <- aggregate(rows ~ data + path, res, length)$rows
agg$error_growth_max <- aggregate(error_growth ~ data + path, res, max)$error_growth
print(format(agg, digits = 2), row.names = FALSE)
