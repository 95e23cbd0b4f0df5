# The baseline update's conditionals, given the auxiliary atoms it drew, against exact
# arithmetic (nw_exact.py): unit blobs at a distance from mu0 (on B0's scale) of 1e6 to
# 1e13, with the default hyperprior of mu0 (V0 = 100) and a wide one (V0 = 1e30), at the
# first update from B0 = I and after 20 sweeps with updates from B0 = I and from B0 = 1e16 I
# (which leave B0 far from I, up to condition numbers of 1e20 and more). For each
# update: the error of mu0's conditional mean in units of its conditional sd, the
# direction-wise relative errors of its precision and of P = sum_k Prec_k (B0's
# conditional), the relative errors of lambda0's rate and of the alpha0 target, and the
# direction-wise relative error of each component's factor of B_k^-1 that the atoms are
# drawn with. Usage: Rscript bench/exact/accuracy_baseline.R [seeds per cell]
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 2
source("bench/exact/harness.R")

num <- function(x) as.numeric(x)
rows <- list()
for (start in list(c(0, 1), c(20, 1), c(20, 1e16))) for (far in 10^c(6, 8, 10, 12, 13)) for (V0 in c(100, 1e30))
  for (cls in c("MGauss", "inf_MGauss")) for (rep in seq_len(reps)) {
    sweeps <- start[1]; B0scale <- start[2]
    seed <- round(log10(far)) * 100 + rep + if (V0 > 1e3) 50 else 0
    set.seed(seed)
    D <- sample(2:6, 1); n <- 24; K <- 3
    g <- rep(0:2, length.out = n)
    dir <- rnorm(D); dir <- dir / sqrt(sum(dir^2))
    Y <- matrix(rnorm(n * D), n) + rep(1, n) %o% (dir * far) + matrix(rnorm(3 * D, sd = 3), 3)[g + 1, ]
    par <- list(Y = Y, K = K, alpha = 1, alpha0 = D + 2, lambda0 = 0.1, mu0 = rep(0, D), B0 = diag(B0scale, D),
                nu0 = D + 1, V0 = V0, m0 = rep(0, D), allocation = g, hyperpar_baseline = 1, L1 = 1, L2 = 1)
    z <- log(c(0.5, 2, 8))
    set.seed(seed)
    r <- h_mgd_baseline_step(cls, par, sweeps, z)
    b <- r$before
    state <- list(mu0 = as.vector(b$mu0), lambda0 = b$lambda0, alpha0 = b$alpha0,
                  B0_factor = root_factor(b$B0_root, D), m0 = rep(0, D), V0 = V0, L1 = 1, L2 = 1, nu0 = D + 1,
                  mu0_new = r$mu0_after)
    atoms <- lapply(r$slots, function(s) list(M = s$M, dmu = s$dmu))
    a <- r$after
    alloc <- if (cls == "MGauss") a$allocation + 1 else a$slot
    at <- list(z = z, K = if (cls == "MGauss") K else 0, mu0 = as.vector(a$mu0), lambda0 = a$lambda0,
               alpha0 = a$alpha0, B0_factor = root_factor(a$B0_root, D), A1 = 1, A2 = 1,
               pkg = list(values = r$alpha0_target))
    if (cls != "MGauss") at$alpha <- 1
    ex <- exact_baseline(state, atoms, pkg = list(mean_delta = r$delta, R = r$R, rate = r$rate,
                                                  P_factors = list(list(hi = t(r$R_P$hi), lo = t(r$R_P$lo)))),
                         alpha0_target = at, Y = Y, alloc = alloc)
    e <- ex$errors
    # the atoms' factors F (F F^T = B_k^-1), each against its component
    model <- list(mu0 = as.vector(b$mu0), lambda0 = b$lambda0, alpha0 = b$alpha0, B0_factor = state$B0_factor)
    fe <- 0
    for (j in seq_along(r$slots)) {
      m <- which(b$slot == j - 1)
      t <- c(list(task = "factor_check", members = m - 1, F = r$slots[[j]]$F), model)
      fe <- max(fe, num(exact_run(list(t), common = list(Y = Y))[[1]]$max_abs_eig_minus_1))
    }
    rows[[length(rows) + 1]] <- data.frame(
      sweeps = sweeps, B0start = B0scale, far = far, V0 = V0, cls = cls, D = D, condB0 = kappa(b$B0, exact = TRUE), mean_sd = num(e$mean_error_sd),
      Q_dir = num(e$Q_dir_error$max_abs_eig_minus_1), rate = num(e$rate_rel_error),
      P_dir = num(e$P_dir_error$max_abs_eig_minus_1), alpha0 = max(num(ex$alpha0_target$errors$rel)),
      atom_F = fe)
  }
res <- do.call(rbind, rows)
options(width = 200)
print(format(res, digits = 2), row.names = FALSE)
cat("\nlargest by distance from mu0:\n")
options(width = 200)
print(format(aggregate(cbind(condB0, mean_sd, Q_dir, rate, P_dir, alpha0, atom_F) ~ sweeps + B0start + far + V0, res, max),
             digits = 2),
      row.names = FALSE)
