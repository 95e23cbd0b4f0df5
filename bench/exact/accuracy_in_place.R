# Every score a move takes against exact arithmetic (nw_exact.py), by kind, over a fuzz of
# fits on hard data and on data of ordinary spread (fuzz.R): against other
# components (empty ones included), in place (a member against its own component without
# taking it out: Sherman-Morrison on the component's factor, nw_log_pred_without), taken
# out, and against a new cluster; each relative to max(1, |score|). For every in-place
# score also what its error is made of: the share g of B_k the member would leave, the
# component's error growth (log of its factor's error growth bound since it was built), nu,
# kappa, D, the error of the component's hld (-0.5 log det B_k, which the score takes as
# it stands) and the direction-wise error of the factor the component holds (L_k G),
# against exact given the statistics the component holds (delta, nw_exact_statistics.py) and
# against exact from its member rows (delta_rows, which the score's error follows); and
# the bound of the in-place score's error (in_place_term in fuzz.R) at those values and
# at the kernel's limits. The in-place scores go to an RDS file, one row each.
# Usage: Rscript bench/exact/accuracy_in_place.R [fits] [seed] [fixed|sampled] [out.rds]
# (BUILD as for make; fits alternate hard and ordinary data, MGauss and inf_MGauss.)
args <- commandArgs(TRUE)
n_fits <- if (length(args) >= 1) as.integer(args[1]) else 40
seed0 <- if (length(args) >= 2) as.integer(args[2]) else 1
sampled <- length(args) >= 3 && args[3] == "sampled"
out_file <- if (length(args) >= 4) args[4] else ""
source("bench/exact/probe_harness.R")
source("bench/exact/fuzz.R")
statistics_script <- "bench/exact/nw_exact_statistics.py"

rel <- function(a, b) abs(a - b) / pmax(1, abs(b))

rows <- list(); own_rows <- list()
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
    rows[[f]] <- data.frame(fit = f, cls = cls, family = h$family, D = h$D, n = h$n, error = conditionMessage(r))
    next
  }
  st <- r$state
  model <- list(mu0 = as.vector(st$mu0), lambda0 = st$lambda0, alpha0 = st$alpha0,
                B0_factor = root_factor(st$B0_root, h$D))
  J <- ncol(r$other)
  qs <- score_queries(r, h$n, cls == "inf_MGauss")
  q <- qs$q; what <- qs$what; idx <- qs$idx; members <- qs$members
  # each component's exact hld
  for (j in seq_len(J)) if (length(members[[j]])) {
    q[[length(q) + 1]] <- list(members = members[[j]] - 1, rows = members[[j]][1] - 1)
    what <- c(what, "hld"); idx[[length(idx) + 1]] <- cbind(NA, j)
  }
  # the factor each component holds (L_k G) against exact given its statistics
  checks <- list(); check_slot <- integer(0); row_checks <- list()
  for (j in seq_len(J)) {
    s <- r$slots[[j]]
    if (s$size >= 2 && as.integer(s$rotation_form) == 0) {
      checks[[length(checks) + 1]] <- list(n = s$size, origin = s$origin, ybar = s$ybar, ybar_lo = s$ybar_lo,
                                           scatter = s$scatter, F = s$factor_parts)
      check_slot <- c(check_slot, j)
      row_checks[[length(row_checks) + 1]] <- c(list(task = "factor_check", members = members[[j]] - 1,
                                                F = s$factor_parts),
                                                model)
    }
  }
  ex <- exact_run(list(c(list(task = "scores", queries = q), model)), common = list(Y = h$Y))[[1]]$queries
  delta <- delta_rows <- rep(NA_real_, J)
  if (length(checks)) {
    hc <- exact_run(list(c(list(task = "statistics_factor_check", checks = checks), model)), script = statistics_script)
    delta[check_slot] <- as.numeric(hc[[1]]$max_abs_eig_minus_1)
    rc <- exact_run(row_checks, common = list(Y = h$Y))
    delta_rows[check_slot] <- vapply(rc, function(v) as.numeric(v$max_abs_eig_minus_1), 0)
  }
  hld_err <- rep(NA_real_, J)
  for (u in which(what == "hld")) hld_err[idx[[u]][2]] <- abs(r$slots[[idx[[u]][2]]]$hld - as.numeric(ex[[u]]$hld))
  worst <- c(other = 0, in_place = 0, taken_out = 0, prior = 0)
  count <- c(other = 0, in_place = 0, taken_out = 0, prior = 0)
  for (u in seq_along(q)) {
    e <- as.numeric(ex[[u]]$scores); ii <- idx[[u]]
    if (what[u] == "other") {
      worst["other"] <- max(worst["other"], rel(r$other[ii], e)); count["other"] <- count["other"] + length(e)
    }
    if (what[u] == "own") {
      i <- ii[1]
      worst["taken_out"] <- max(worst["taken_out"], rel(r$taken_out[i], e)); count["taken_out"] <- count["taken_out"] + 1
      if (!is.na(r$in_place[i])) {
        err <- rel(r$in_place[i], e)
        worst["in_place"] <- max(worst["in_place"], err); count["in_place"] <- count["in_place"] + 1
        o <- r$own[i, ]
        own_rows[[length(own_rows) + 1]] <- data.frame(
          fit = f, cls = cls, family = h$family, D = h$D, size = o[["size"]], g = o[["g"]],
          error_growth = o[["error_growth"]],
          nu = o[["nu"]], kappa = o[["kappa"]], score = e, abs_err = abs(r$in_place[i] - e), err = err,
          delta = delta[ii[2]], delta_rows = delta_rows[ii[2]], hld_err = hld_err[ii[2]],
          taken_out_err = abs(r$taken_out[i] - e))
      }
    }
    if (what[u] == "prior") {
      worst["prior"] <- max(worst["prior"], max(rel(r$prior, e))); count["prior"] <- count["prior"] + length(e)
    }
  }
  rows[[f]] <- data.frame(fit = f, cls = cls, family = h$family, D = h$D, n = h$n, sweeps = sweeps,
                          max_error_growth = max(r$own[, "error_growth"]), t(worst), error = "",
                          n_other = count[["other"]], n_in_place = count[["in_place"]],
                          n_taken_out = count[["taken_out"]], n_prior = count[["prior"]])
}
kinds <- c("other", "in_place", "taken_out", "prior")
res <- do.call(rbind, lapply(rows, function(x) {
  for (k in c("sweeps", "max_error_growth", kinds, paste0("n_", kinds))) if (is.null(x[[k]])) x[[k]] <- NA
  x[c("fit", "cls", "family", "D", "n", "sweeps", "max_error_growth", kinds, paste0("n_", kinds), "error")]
}))
own <- do.call(rbind, own_rows)
own$term_here <- in_place_term(own$g, own$nu, own$D, own$delta_rows)
own$bound_here <- own$term_here + own$hld_err + 1e-12 * pmax(1, abs(own$score))  # rounding at the level of every score
own$term_limits <- in_place_term(1e-3, own$nu, own$D, limit_delta(own$D))
if (nzchar(out_file)) saveRDS(list(fits = res, in_place = own), out_file)
options(width = 220)
print(format(res[order(-res$in_place), ][seq_len(min(15, nrow(res))), ], digits = 2), row.names = FALSE)
cat(sprintf("\n%s baseline: %d fits (%d stopped), D %d-%d\n", if (sampled) "sampled" else "fixed",
            nrow(res), sum(nzchar(res$error)), min(res$D), max(res$D)))
for (k in kinds) for (fam in list(c("blobs", "pairs", "collinear"), c("groups", "outliers"))) {
  s <- res$family %in% fam & !nzchar(res$error)
  cat(sprintf("  %-9s %-8s %7d scores, largest error %.2g\n", k, if (length(fam) == 3) "hard" else "ordinary",
              sum(res[s, paste0("n_", k)], na.rm = TRUE), max(c(0, res[s, k]), na.rm = TRUE)))
}
cat(sprintf("in place: %d scores; above 1e-10: %d, 1e-9: %d, 1e-8: %d; largest %.2g (%.2g nats); g from %.2g; error_growth up to %.3g\n",
            nrow(own), sum(own$err > 1e-10), sum(own$err > 1e-9), sum(own$err > 1e-8), max(own$err),
            max(own$abs_err), min(own$g), max(own$error_growth)))
cat(sprintf(paste("factor parts, against its statistics: direction-wise error up to %.2g, up to %.2g of 8 D eps",
                  "exp(error_growth)\n"),
            max(own$delta, na.rm = TRUE), max(own$delta / (8 * own$D * eps * exp(own$error_growth)), na.rm = TRUE)))
cat(sprintf("factor parts, against its rows: direction-wise error up to %.2g\n", max(own$delta_rows, na.rm = TRUE)))
cat(sprintf("hld of the components of in-place scores: error up to %.2g nats (%.2g relative to the score)\n",
            max(own$hld_err), max(own$hld_err / pmax(1, abs(own$score)))))
cat(sprintf("error / bound at each score's own g, delta_rows and hld error: up to %.3g\n", max(own$abs_err / own$bound_here)))
cat(sprintf("error less the hld's, over the in-place term at the kernel's limits: up to %.2g\n",
            max((own$abs_err - own$hld_err) / own$term_limits)))
