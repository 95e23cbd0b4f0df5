# Checks of the exact reference (nw_exact.py through dump.R) against the installed
# package and against itself; prints PASS / FAIL lines. Run from anywhere, with torvane installed:
#   R_LIBS=/path/to/lib Rscript bench/exact/selftest.R
# (under a minute).

suppressPackageStartupMessages(library(torvane))
here <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[startsWith(a, "--file=")])
  if (length(f)) dirname(normalizePath(f)) else file.path("bench", "exact")
})
source(file.path(here, "dump.R"))

n_fail <- 0L
report <- function(ok, what, detail = "") {
  if (!ok) n_fail <<- n_fail + 1L
  cat(sprintf("%s  %s%s\n", if (ok) "PASS" else "FAIL", what, if (nzchar(detail)) paste0(": ", detail) else ""))
}

# fit$log_p at every stored iteration against the exact value
check_fit <- function(label, Y, K, ms, sampler = specify_sampler(gibbs = TRUE), n_iter = 10, burnin = 10,
                      init = NULL, tol = 1e-12, seed = 1) {
  set.seed(seed)
  fit <- suppressWarnings(torvane(Y, K, ms, sampler, initial_partition = init, n_iter = n_iter, burnin = burnin,
                                  step = 0, return_partitions = TRUE, return_atoms = TRUE))
  ex <- exact_log_post(fit, ms)
  rel <- abs(fit$log_p[, 1] - ex) / pmax(1, abs(ex))
  report(all(rel <= tol), label,
         sprintf("%d iterations, %d partitions, worst |log_p - exact| / max(1, |exact|) = %.2g", n_iter,
                 length(unique(apply(fit$c, 1, paste, collapse = ""))), max(rel)))
  invisible(list(fit = fit, exact = ex))
}

cat("== (i) ordinary data: fit$log_p against the exact log posterior\n")
set.seed(7)
D <- 3
Y <- rbind(matrix(rnorm(15 * D, -2), 15), matrix(rnorm(15 * D, 2), 15))
Y[, 2] <- Y[, 2] + 0.6 * Y[, 1]
B0 <- matrix(c(1.5, 0.3, 0.1, 0.3, 0.8, -0.2, 0.1, -0.2, 1.1), 3)
Psi0 <- matrix(c(2, -0.4, 0, -0.4, 1, 0.3, 0, 0.3, 1.5), 3)
check_fit("finite, fixed hyperparameters", Y, 3,
          specify_model("MGaussian", dense = TRUE, alpha = c(0.5, 1, 2), mu0 = c(0.2, -0.1, 0), lambda0 = 0.6,
                        alpha0 = 4.5, B0 = B0))
check_fit("Pitman-Yor, fixed hyperparameters", Y, 0,
          specify_model("MGaussian", dense = TRUE, alpha = 0.8, delta = 0.3, mu0 = c(0.2, -0.1, 0),
                        lambda0 = 0.6, alpha0 = 4.5, B0 = B0))
check_fit("finite, alpha and baseline sampled", Y, 3,
          specify_model("MGaussian", dense = TRUE, alpha = c(1, 1, 1), hyperpar_alpha = TRUE, a0 = 2, b0 = 1.5,
                        hyperpar_baseline = TRUE, alpha0 = 4.5, B0 = B0, m0 = c(0.5, 0, -1), V0 = 4, L1 = 2,
                        L2 = 1.5, A1 = 3, A2 = 1, nu0 = 4.5, Psi0 = Psi0))
check_fit("Pitman-Yor, alpha, delta and baseline sampled", Y, 0,
          specify_model("MGaussian", dense = TRUE, alpha = 1.3, delta = 0.25, hyperpar_alpha = TRUE,
                        hyperpar_delta = TRUE, a0 = 0.1, b0 = 8, lwr_bound = 0.05, upr_bound = 0.9,
                        hyperpar_baseline = TRUE, alpha0 = 4.5, B0 = B0, m0 = c(0.5, 0, -1), V0 = 4, L1 = 2,
                        L2 = 1.5, A1 = 3, A2 = 1, nu0 = 4.5, Psi0 = Psi0),
          sampler = specify_sampler(SAM = TRUE))

cat("== (ii) far data (rows 1e10-1e15 from mu0 = 0, B0 = I, groups 1e11 apart)\n")
# two groups 1e11 apart, offset along a random direction; the chains start from a random
# partition and store every sweep, so that the partitions on the way are checked too
far <- function(n, D, offset, sep, seed) {
  set.seed(seed)
  g <- rep(1:2, length.out = n)
  u <- rnorm(D)
  matrix(rnorm(n * D), n, D) + rep(offset * u / sqrt(sum(u^2)), each = n) + outer(g - 1, rnorm(D)) * sep
}
for (offset in c(1e10, 1e12, 1e15)) {
  Yf <- far(12, 3, offset, 1e11, 11)
  set.seed(2)
  init <- sample.int(3, 12, replace = TRUE)
  ms <- specify_model("MGaussian", dense = TRUE, alpha = c(1, 1, 1), mu0 = c(0, 0, 0), B0 = diag(3), alpha0 = 3.5)
  check_fit(sprintf("finite, rows %g from mu0", offset), Yf, 3, ms, n_iter = 20, burnin = 0, init = init,
            sampler = specify_sampler())
  ms$alpha <- 1
  check_fit(sprintf("Pitman-Yor, rows %g from mu0", offset), Yf, 0, ms, n_iter = 20, burnin = 0, init = init,
            sampler = specify_sampler())
}

cat("== (iii) B0 far below the data: one component of two 12-dimensional rows\n")
Ya <- rbind(c(0.99894319430532319, 1.0006802464124944, 1.0006113531916547, 0.99967256733484289, 1.0004158806860479,
              0.99988846993715508, 0.99988849499165533, 1.0007264120033155, 1.0007062407207861, 0.9989517872673499,
              0.99915324342796163, 0.99898078358931897),
            c(0.99877955013733866, 1.0006130261540811, 1.0017555873459967, 0.99875237734780842, 0.99881422485745386,
              1.0002949093584854, 1.0001673216944613, 0.99993167798050764, 1.0000520568987905, 0.9983685451360792,
              1.0000144661464565, 0.99895990720840577))
# The package either gives the exact log posterior or refuses B0 up front, naming it.
refused <- function(e) grepl("'B0' is too small for the spread of the data", conditionMessage(e), fixed = TRUE)
for (cols in list(1:12, 1:11)) {
  for (c0 in c(1e-45, 1e-60, 1e-80, 1e-200, 1e-300)) {
    Dc <- length(cols)
    ms <- specify_model("MGaussian", dense = TRUE, alpha = 1, mu0 = rep(0, Dc), alpha0 = 12.01, lambda0 = 1e-6,
                        B0 = diag(c0, Dc))
    set.seed(1)
    fit <- tryCatch(torvane(Ya[, cols], 1, ms, specify_sampler(gibbs = TRUE), n_iter = 1, burnin = 0, step = 0),
                    error = function(e) e)
    what <- sprintf("D = %2d, B0 = %-6g I", Dc, c0)
    if (inherits(fit, "error")) {
      report(refused(fit), what, if (refused(fit)) "refused" else conditionMessage(fit))
      next
    }
    ex <- exact_log_post(fit, ms, verify = TRUE, details = TRUE)
    lp <- ex[[1]]$log_post
    d <- fit$log_p[1, 1] - lp
    report(abs(d) <= 1e-9 * abs(lp), what, sprintf("package %.12g  exact %s  package - exact = %.4g",
                                                   fit$log_p[1, 1], attr(lp, "dec"), d))
    if (c0 == 1e-45 && Dc == 12)
      report(attr(ex, "verify") < 1e-24, "the reference holds its 25 digits at 40 digits more precision",
             sprintf("%d digits used, largest change %.2g", ex[[1]]$precision_digits, attr(ex, "verify")))
  }
}

cat("== (iv) Pitman-Yor, n = 3, D = 3, rows about 1e10 from mu0 = 0: exact posterior against Gibbs, or refused\n")
set.seed(3)
Yb <- matrix(1e10 + rnorm(9), 3, 3)
parts <- list(c(1, 1, 1), c(1, 1, 2), c(1, 2, 1), c(1, 2, 2), c(1, 2, 3))
key <- function(cl) paste(match(cl, unique(cl)), collapse = "")
for (c0 in c(1, 1e-280, 1e-300)) {
  ms <- specify_model("MGaussian", dense = TRUE, mu0 = c(0, 0, 0), alpha0 = 3.01, B0 = diag(c0, 3))
  set.seed(1)
  fit <- tryCatch(torvane(Yb, 0, ms, specify_sampler(gibbs = TRUE), n_iter = 2000, burnin = 100, step = 0,
                          return_partitions = TRUE), error = function(e) e)
  what <- sprintf("B0 = %g I", c0)
  if (inherits(fit, "error")) {
    report(refused(fit), what, if (refused(fit)) "refused" else conditionMessage(fit))
    next
  }
  mod <- exact_model(ms, 3, 0)
  ex <- sapply(parts, function(p) exact_log_post(c(list(Y = Yb, alloc = p), mod)))
  pr <- exp(ex - max(ex))
  pr <- pr / sum(pr)
  f <- as.numeric(table(factor(apply(fit$c, 1, key), levels = sapply(parts, key)))) / 2000
  # 2000 correlated sweeps: a loose bound, enough to tell a chain stuck in the wrong partition
  report(max(abs(f - pr)) < 0.1, what,
         sprintf("partition %s exact probability %s; Gibbs frequency %s", paste(sapply(parts, key), collapse = "/"),
                 paste(sprintf("%.3g", pr), collapse = "/"), paste(sprintf("%.3f", f), collapse = "/")))
}

cat("== (v) the reference against itself and against double precision on ordinary data\n")
mod <- list(mu0 = c(0.2, -0.1, 0), lambda0 = 0.6, alpha0 = 4.5, B0 = B0)
# the chain rule: the scores of the rows one after another add up to the component's
# log marginal likelihood less the empty one's
mem <- 1:6
sc <- exact_scores(Y, members = lapply(seq_along(mem) - 1, function(i) mem[seq_len(i)]), rows = as.list(mem),
                   model = mod)
lp <- function(K) exact_log_post(c(list(Y = Y[mem, ], alloc = rep(1, 6), K = K, alpha = rep(1, K)), mod))
lp1 <- lp(1)  # lgamma(7) + term(6)
lp2 <- lp(2)  # the same + lgamma(1) + term(0) of the empty component
chain <- sum(vapply(sc, as.numeric, 0))
direct <- 2 * lp1 - lp2 - lgamma(7)
report(abs(chain - direct) < 1e-12 * abs(direct), "scores add up to the log marginal likelihood (chain rule)",
       sprintf("%.15g vs %.15g", chain, direct))
# scores against a double-precision Student-t on the same component
nwp <- function(X, p) {
  n <- nrow(X); xb <- colMeans(X); kn <- p$lambda0 + n
  list(kappa = kn, nu = p$alpha0 + n, m = (p$lambda0 * p$mu0 + n * xb) / kn,
       B = p$B0 + crossprod(sweep(X, 2, xb)) + p$lambda0 * n / kn * tcrossprod(xb - p$mu0))
}
post <- nwp(Y[1:10, ], mod)
r <- post$kappa / (post$kappa + 1)
dbl <- apply(Y[11:30, ], 1, function(y) {
  q <- sum((y - post$m) * solve(post$B, y - post$m))
  lgamma((post$nu + 1) / 2) - lgamma((post$nu - 3 + 1) / 2) - 0.5 * determinant(post$B)$modulus +
    1.5 * log(r) - (post$nu + 1) / 2 * log1p(r * q)
})
ex <- exact_scores(Y, members = 1:10, rows = 11:30, model = mod)
report(max(abs(ex - dbl) / abs(ex)) < 1e-13, "scores agree with a double-precision Student-t on ordinary data",
       sprintf("worst relative difference %.2g", max(abs(ex - dbl) / abs(ex))))
# the factor of B_n^-1 from R's chol: direction-wise error of a few units of rounding
F <- t(chol(solve(post$B)))
fc <- exact_factor_check(Y, 1:10, F, mod)
report(as.numeric(fc$max_abs_eig_minus_1) < 1e-13, "factor check of a double-precision factor of B_n^-1",
       sprintf("max |eig - 1| = %.2g", as.numeric(fc$max_abs_eig_minus_1)))
fc2 <- exact_factor_check(Y, 1:10, F %*% diag(c(1, 1 + 1e-9, 1)), mod)
report(abs(as.numeric(fc2$max_abs_eig_minus_1) - 2e-9) < 1e-12, "factor check sees a direction scaled by 1 + 1e-9",
       sprintf("max |eig - 1| = %.6g", as.numeric(fc2$max_abs_eig_minus_1)))
# the baseline conditionals against the same formulas in double precision
set.seed(5)
atoms <- lapply(1:3, function(k) {
  M <- matrix(rnorm(9), 3) * lower.tri(diag(3), diag = TRUE)
  diag(M) <- abs(diag(M)) + 0.5
  list(M = M, mu = rnorm(3))
})
state <- list(mu0 = c(0.1, 0.2, 0.3), lambda0 = 0.7, alpha0 = 4.5, B0 = B0, m0 = c(0, 0, 1), V0 = 4, L1 = 2, L2 = 1.5,
              nu0 = 4.5, mu0_new = c(-0.3, 0.1, 0.2))
Pk <- lapply(atoms, function(a) a$M %*% t(a$M))
P <- Reduce(`+`, Pk)
Q <- diag(3) / state$V0 + state$lambda0 * P
b <- state$m0 / state$V0 + state$lambda0 * Reduce(`+`, Map(function(p, a) p %*% a$mu, Pk, atoms))
rate <- state$L2 + 0.5 * sum(vapply(Map(function(p, a) sum((a$mu - state$mu0_new) * (p %*% (a$mu - state$mu0_new))),
                                        Pk, atoms), identity, 0))
bc <- exact_baseline(state, atoms, pkg = list(mean = as.vector(solve(Q, b)), R = chol(Q), rate = rate,
                                              P_factors = lapply(atoms, `[[`, "M")))
e <- bc$errors
worst <- max(as.numeric(e$mean_error_sd), as.numeric(e$Q_dir_error$max_abs_eig_minus_1), as.numeric(e$rate_rel_error),
             as.numeric(e$P_dir_error$max_abs_eig_minus_1))
report(worst < 1e-13 && as.numeric(e$P_dir_error$max_abs_eig_minus_1) == 0,
       "baseline conditionals agree with double precision (P from the exact factors: no error)",
       sprintf("mean %.2g sd, Q %.2g, rate %.2g, P %.2g", as.numeric(e$mean_error_sd),
               as.numeric(e$Q_dir_error$max_abs_eig_minus_1), as.numeric(e$rate_rel_error),
               as.numeric(e$P_dir_error$max_abs_eig_minus_1)))

cat("== (vi) scores along joins and leaves (trajectory) and without each member (leave_one_out) against the scores task\n")
# strings of numbers as the two tasks give them
nums <- function(x) as.numeric(strsplit(x$hex_list, " ", fixed = TRUE)[[1]])
decs <- function(x) strsplit(x$dec_list, " ", fixed = TRUE)[[1]]
digits_apart <- function(a, b) max(abs(as.numeric(a) - as.numeric(b)) / pmax(1, abs(as.numeric(b))))
for (far_case in c(FALSE, TRUE)) {
  set.seed(21)
  D <- 3
  if (far_case) {
    # rows 1e12 from mu0 in groups 1e11 apart, B0 far below them and given by hi and lo
    # parts, alpha0 at 1e9: every magnitude the integers take
    Yt <- far(14, D, 1e12, 1e11, 21)
    Fh <- diag(1e-10, D); Fh[2, 1] <- 3e-11
    Fl <- diag(2^-90, D)
    mod <- list(mu0 = c(0, 0, 0), lambda0 = 0.37, alpha0 = 1e9 + 0.5, B0_factor = list(hi = Fh, lo = Fl))
  } else {
    Yt <- Y[1:14, ]
    mod <- list(mu0 = c(0.2, -0.1, 0), lambda0 = 0.6, alpha0 = 4.5, B0 = B0)
  }
  # a walk: rows join and leave groups 0 and 1; after each step every row scored against
  # each group, each member without itself, and a row against the empty component
  g <- rep(-1, 14)
  ops <- integer(0); queries <- list()
  score_op <- function(code, grp, i) {
    ops <<- c(ops, code, grp, i - 1)
    mem <- which(g == grp)
    if (code == 3) mem <- setdiff(mem, i)
    if (code == 4) mem <- integer(0)
    queries[[length(queries) + 1]] <<- list(members = mem - 1, rows = i - 1)
  }
  for (step in 1:40) {
    i <- sample(14, 1)
    to <- sample(c(-1, 0, 1), 1)
    if (g[i] >= 0) ops <- c(ops, 1, g[i], i - 1)
    g[i] <- to
    if (to >= 0) ops <- c(ops, 0, to, i - 1)
    r <- sample(14, 1)
    for (grp in 0:1) score_op(2, grp, r)
    if (g[r] >= 0) score_op(3, g[r], r)
    if (step %% 10 == 0) score_op(4, 0, r)
  }
  ref <- exact_run(list(c(list(task = "scores", queries = queries), mod)), common = list(Y = Yt))[[1]]$queries
  ref_dec <- vapply(ref, function(q) attr(q$scores, "dec"), "")
  pkg <- vapply(ref, function(q) as.numeric(q$scores), 0) * (1 + 1e-9)  # a known error
  tr <- exact_run(list(c(list(task = "trajectory", ops = paste(ops, collapse = " "),
                              pkg = paste(sprintf("%a", pkg), collapse = " ")), mod)),
                  common = list(Y = Yt), verify = TRUE)
  what <- if (far_case) "rows 1e12 from mu0, B0 = F F^T near 1e-20 I, alpha0 = 1e9" else "ordinary data"
  t1 <- tr[[1]]
  report(t1$count == length(queries) && identical(decs(t1$scores), unname(ref_dec)),
         sprintf("trajectory: %d scores along 40 joins and leaves, %s, equal the scores task to 25 digits",
                 length(queries), what), sprintf("largest difference %.2g", digits_apart(decs(t1$scores), ref_dec)))
  rel <- nums(t1$rel_error)
  expect <- abs(pkg - as.numeric(ref_dec)) / pmax(1, abs(as.numeric(ref_dec)))
  report(max(abs(rel - expect) / expect) < 1e-6, "trajectory: the package values' errors as given",
         sprintf("relative errors from %.3g to %.3g", min(rel), max(rel)))
  report(attr(tr, "verify") < 1e-24, "trajectory: its 25 digits hold at 40 digits more precision",
         sprintf("largest change %.2g", attr(tr, "verify")))
  mem <- which(g >= 0 & g == g[which(g >= 0)[1]])
  lo <- exact_run(list(c(list(task = "leave_one_out", members = mem - 1), mod)), common = list(Y = Yt))[[1]]
  ref2 <- exact_run(list(c(list(task = "scores", queries = lapply(mem, function(i)
    list(members = setdiff(mem, i) - 1, rows = i - 1))), mod)), common = list(Y = Yt))[[1]]$queries
  ref2_dec <- vapply(ref2, function(q) attr(q$scores, "dec"), "")
  report(identical(decs(lo$scores), unname(ref2_dec)),
         sprintf("leave_one_out: each of %d members without itself, %s, equals the scores task to 25 digits",
                 length(mem), what), sprintf("largest difference %.2g", digits_apart(decs(lo$scores), ref2_dec)))
}

cat(sprintf("== %s\n", if (n_fail == 0) "all checks passed" else sprintf("%d check(s) failed", n_fail)))
quit(status = if (n_fail == 0) 0 else 1)
