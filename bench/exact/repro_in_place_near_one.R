# A member's in-place score (nw_log_pred_without) where g, the share of B_k it would
# leave, lies near 1 and nu is large: iris with alpha0 = 1e12 fixed and B0 = alpha0
# cov(iris), so that the prior's precision, alpha0 B0^-1, is the data's and the scores
# are of order one. The score takes ((nu - 1) / 2) log g with g = 1 - a s_e formed in
# double precision: just below 1, g carries an absolute rounding of up to eps / 4 =
# 5.6e-17 (half the spacing of the doubles there), which the factor (nu - 1) / 2 turns
# into up to 2.8e-5 nats at alpha0 = 1e12, and above 1e-6 from alpha0 of about 4e10. The
# guard's bound (nw_own_score_error) counts the factor's error and the digits check of
# s_e, not this rounding, so it passes these scores (log1p(-a s_e) would not take it);
# the same scores taken with the member out are exact to 1e-13. Every in-place score of
# the fit as built (each row against its species' component, no sweep), against
# nw_exact.py's leave_one_out, at alpha0 from 1e8 to 1e12.
# Usage: from the repository root after `make install`: Rscript bench/exact/repro_in_place_near_one.R
source("bench/exact/probe_harness.R")
Y <- as.matrix(datasets::iris[, 1:4])
options(width = 200)
for (alpha0 in c(1e8, 1e10, 3e10, 1e11, 1e12)) {
  par <- list(Y = Y, K = 3, alpha = 1, alpha0 = alpha0, lambda0 = 0.01, mu0 = colMeans(Y), B0 = alpha0 * cov(Y),
              allocation = as.integer(datasets::iris$Species) - 1, hyperpar_baseline = 0, hyperpar_alpha = 0,
              hyperpar_delta = 0)
  r <- h_mgd_scores("MGauss", par, 0, 0)
  st <- h_mgd_scores_state("MGauss", par, 0, FALSE)$state
  model <- list(mu0 = as.vector(st$mu0), lambda0 = st$lambda0, alpha0 = st$alpha0,
                B0_factor = root_factor(st$B0_root, 4))
  tasks <- lapply(0:2, function(j) c(list(task = "leave_one_out", members = which(r$slot == j) - 1), model))
  ex <- exact_run(tasks, common = list(Y = Y))
  exact <- numeric(nrow(Y)); dec <- character(nrow(Y))
  for (j in 0:2) {
    m <- which(r$slot == j)
    exact[m] <- as.numeric(strsplit(ex[[j + 1]]$scores$hex_list, " ")[[1]])
    dec[m] <- strsplit(ex[[j + 1]]$scores$dec_list, " ")[[1]]
  }
  rel <- function(x) abs(x - exact) / pmax(1, abs(exact))
  e_in <- rel(r$in_place); e_out <- rel(r$taken_out)
  cat(sprintf(paste("alpha0 = %g, B0 = alpha0 cov(iris): %d in-place scores, %d above 1e-6, largest %.3g (%.3g nats;",
                    "((nu - 1) / 2) eps / 4 = %.2g); taken out: largest %.2g\n"),
              alpha0, sum(!is.na(r$in_place)), sum(e_in > 1e-6, na.rm = TRUE), max(e_in, na.rm = TRUE),
              max(abs(r$in_place - exact), na.rm = TRUE), (alpha0 + 49) / 2 * .Machine$double.eps / 4, max(e_out)))
}
w <- order(-e_in)[1:5]
print(data.frame(row = w, component_size = tabulate(r$slot + 1)[r$slot[w] + 1], exact = dec[w],
                 in_place = sprintf("%.17g", r$in_place[w]), taken_out = sprintf("%.17g", r$taken_out[w]),
                 error = signif(e_in[w], 3)), row.names = FALSE)
