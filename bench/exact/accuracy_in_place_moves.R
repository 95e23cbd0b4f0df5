# In-place scores (a member against its own component without taking it out,
# nw_log_pred_without) at the moves themselves, against exact arithmetic: sweeps as in
# accuracy_in_place.R on the same fuzz (fuzz.R), but up to 1000 of them, each in-place
# score a move would take recorded before the move where the share g of B_k the member
# would leave is below 0.05 (where taking it in place amplifies the factor's error 20
# times and more), at whatever error growth the component has then; of those, the 150 of each
# fit whose error the bound lets grow most ((nu - 1) exp(error_growth) / (g max(1, |score|)))
# are checked. For each: the error relative to max(1, |score|) and in
# nats, g, error growth, nu, D, the component's hld error, the direction-wise error of its
# factor against exact from its statistics (delta) and from its rows (delta_rows), and
# the bound of in_place_term (fuzz.R) at those values and at the kernel's limits. The
# records go to an RDS file, one row each.
# Usage: Rscript bench/exact/accuracy_in_place_moves.R [fits] [seed] [fixed|sampled] [out.rds]
#   [both|hard|ordinary] (the data: fits alternate the two by default)
args <- commandArgs(TRUE)
n_fits <- if (length(args) >= 1) as.integer(args[1]) else 40
seed0 <- if (length(args) >= 2) as.integer(args[2]) else 1
sampled <- length(args) >= 3 && args[3] == "sampled"
out_file <- if (length(args) >= 4) args[4] else ""
data <- if (length(args) >= 5) args[5] else "both"
source("bench/exact/probe_harness.R")
source("bench/exact/fuzz.R")
statistics_script <- "bench/exact/nw_exact_statistics.py"
per_fit <- 150   # records kept per fit

recs <- list(); fails <- 0
for (f in seq_len(n_fits)) {
  seed <- seed0 + f
  hard <- if (data == "both") f %% 2 == 1 else data == "hard"
  h <- if (hard) hard_data(seed) else ordinary_data(seed)
  cls <- if ((f %/% 2) %% 2) "MGauss" else "inf_MGauss"
  par <- fuzz_par(h, cls, sampled, seed)
  set.seed(seed)
  sweeps <- sample(c(5:30, 60, 100, 300, 1000), 1)
  tentative <- sample(0:1, 1, prob = c(3, 1))
  r <- tryCatch(h_probe_moves(cls, par, sweeps, sampled, tentative, 0.05, 50 * per_fit), error = function(e) e)
  if (inherits(r, "error")) { fails <- fails + 1; next }
  if (!length(r)) next
  # those whose error may grow most first, as many as per_fit
  key <- vapply(r, function(x) (x$nu - 1) * exp(x$error_growth) / (x$g * max(1, abs(x$score))), 0)
  r <- r[order(-key)][seq_len(min(per_fit, length(r)))]
  D <- h$D
  scores <- list(); rows <- list(); stats <- list(); base <- NULL
  for (u in seq_along(r)) {
    x <- r[[u]]
    b <- x$baseline
    model <- list(mu0 = b$mu0, lambda0 = b$lambda0, alpha0 = b$alpha0, B0_factor = root_factor(b$B0_root, D))
    scores[[u]] <- c(list(task = "scores", queries = list(list(members = setdiff(x$members, x$i), rows = x$i))),
                     model)
    rows[[u]] <- c(list(task = "factor_check", members = x$members, F = x$factor_parts), model)
    stats[[u]] <- c(list(task = "statistics_factor_check", checks = list(list(n = x$size, origin = x$origin,
                    ybar = x$ybar, ybar_lo = x$ybar_lo, scatter = x$scatter, F = x$factor_parts))), model)
  }
  es <- exact_run(scores, common = list(Y = h$Y))
  er <- exact_run(rows, common = list(Y = h$Y))
  eh <- exact_run(stats, script = statistics_script)
  for (u in seq_along(r)) {
    x <- r[[u]]
    e <- as.numeric(es[[u]]$queries[[1]]$scores)
    recs[[length(recs) + 1]] <- data.frame(
      fit = f, cls = cls, family = h$family, D = D, sweep = x$sweep, size = x$size, g = x$g,
      error_growth = x$error_growth,
      nu = x$nu, kappa = x$kappa, score = e, abs_err = abs(x$score - e), err = abs(x$score - e) / max(1, abs(e)),
      hld_err = abs(x$hld - as.numeric(er[[u]]$hld)), delta = as.numeric(eh[[u]]$max_abs_eig_minus_1),
      delta_rows = as.numeric(er[[u]]$max_abs_eig_minus_1))
  }
}
own <- do.call(rbind, recs)
own$term_here <- in_place_term(own$g, own$nu, own$D, own$delta_rows)
own$bound_here <- own$term_here + own$hld_err + 1e-12 * pmax(1, abs(own$score))
own$term_limits <- in_place_term(1e-3, own$nu, own$D, limit_delta(own$D))
if (nzchar(out_file)) saveRDS(own, out_file)
options(width = 220)
print(format(head(own[order(-own$err), ], 15), digits = 2), row.names = FALSE)
cat(sprintf("\n%s baseline: %d fits (%d stopped), %d in-place scores at g < 0.05 from %d fits\n",
            if (sampled) "sampled" else "fixed", n_fits, fails, nrow(own), length(unique(own$fit))))
cat(sprintf("above 1e-10: %d, 1e-9: %d, 1e-8: %d; largest %.2g (%.2g nats); g from %.2g; error_growth up to %.3g\n",
            sum(own$err > 1e-10), sum(own$err > 1e-9), sum(own$err > 1e-8), max(own$err), max(own$abs_err),
            min(own$g), max(own$error_growth)))
cat(sprintf(paste("factor: delta up to %.2g (%.2g of 8 D eps exp(error_growth)); delta_rows up to %.2g;",
                  "hld error up to %.2g nats\n"),
            max(own$delta), max(own$delta / (8 * own$D * eps * exp(own$error_growth))), max(own$delta_rows),
            max(own$hld_err)))
cat(sprintf("error / bound at each score's own g, delta_rows and hld error: up to %.3g\n", max(own$abs_err / own$bound_here)))
cat(sprintf("error less the hld's, over the in-place term at the kernel's limits: up to %.2g\n",
            max((own$abs_err - own$hld_err) / own$term_limits)))
