# Multivariate Gaussian kernels with known spherical (MGauss1) and unknown diagonal
# (MGauss2) covariance and their Pitman-Yor twins, through the internal harness.
# Closed forms are written here from the textbook conjugate formulas.

Y10 <- cbind(c(-2.1, -1.5, -1.9, 0.3, 2.2, 2.8, 1.9, 2.5, -0.7, 3.1),
             c(0.4, 1.1, 0.2, -1.3, 2.5, 1.7, 2.9, 2.2, -0.8, 1.5))
fin_alloc <- c(0, 0, 0, 1, 2, 2, 2, 2, 1, 2)
inf_labels <- c(4, 4, 4, 7, 1, 1, 1, 1, 7, 1)

mg_base <- list(
  MGauss1 = list(Y = Y10, K = 3, alpha = 0.8, sigma2 = 0.7, mu0 = c(0.4, -0.2), lambda0 = 0.6, a0 = 2,
                 b0 = 1.5, m0 = c(0.2, 0.1), V0 = 5, L1 = 2, L2 = 1.5),
  inf_MGauss1 = list(Y = Y10, alpha = 1.3, delta = 0.25, sigma2 = 0.7, mu0 = c(0.4, -0.2), lambda0 = 0.6,
                     a0 = 0.1, b0 = 8, lwr_bound = 0.05, upr_bound = 0.9, m0 = c(0.2, 0.1), V0 = 5, L1 = 2,
                     L2 = 1.5),
  MGauss2 = list(Y = Y10, K = 3, alpha = 0.8, mu0 = c(0.4, -0.2), lambda0 = 0.6, alpha0 = 2.5, beta0 = 1.2,
                 a0 = 2, b0 = 1.5, m0 = c(0.2, 0.1), V0 = 5, L1 = 2, L2 = 1.5, A1 = 3, A2 = 1, B1 = 2, B2 = 1),
  inf_MGauss2 = list(Y = Y10, alpha = 1.3, delta = 0.25, mu0 = c(0.4, -0.2), lambda0 = 0.6, alpha0 = 2.5,
                     beta0 = 1.2, a0 = 0.1, b0 = 8, lwr_bound = 0.05, upr_bound = 0.9, m0 = c(0.2, 0.1),
                     V0 = 5, L1 = 2, L2 = 1.5, A1 = 3, A2 = 1, B1 = 2, B2 = 1)
)
mg_classes <- names(mg_base)
mg_inf <- function(cls) startsWith(cls, "inf_")
mg_diag <- function(cls) endsWith(cls, "2")

mpar <- function(cls, ..., flags = 1) {
  p <- mg_base[[cls]]
  p$allocation <- if (mg_inf(cls)) inf_labels else fin_alloc
  p$hyperpar_alpha <- flags
  p$hyperpar_delta <- flags
  p$hyperpar_baseline <- flags
  modifyList(p, list(...))
}

# ---- textbook log marginal likelihoods of the rows of Y in one component -------

# y_i ~ N(mu, s2 I), mu ~ N(mu0, (s2 / lambda0) I): vec(Y) is one dense normal
lm_spherical <- function(Y, sigma2, mu0, lambda0) {
  m <- nrow(Y)
  D <- ncol(Y)
  if (m == 0) return(0)
  S <- kronecker(diag(D), sigma2 * (diag(m) + matrix(1 / lambda0, m, m)))
  r <- as.vector(Y) - rep(mu0, each = m)
  as.numeric(-0.5 * m * D * log(2 * pi) - 0.5 * determinant(S)$modulus - 0.5 * sum(r * solve(S, r)))
}
# every coordinate with its own Normal-Inverse-Gamma(mu0_j, lambda0, alpha0, beta0)
lm_nig1 <- function(y, mu0, lambda0, alpha0, beta0) {
  n <- length(y)
  ln <- lambda0 + n
  an <- alpha0 + n / 2
  bn <- beta0 + 0.5 * sum((y - mean(y))^2) + lambda0 * n * (mean(y) - mu0)^2 / (2 * ln)
  lgamma(an) - lgamma(alpha0) + alpha0 * log(beta0) - an * log(bn) + 0.5 * (log(lambda0) - log(ln)) -
    0.5 * n * log(2 * pi)
}
lm_diagonal <- function(Y, mu0, lambda0, alpha0, beta0) {
  if (nrow(Y) == 0) return(0)
  sum(vapply(seq_len(ncol(Y)), function(j) lm_nig1(Y[, j], mu0[j], lambda0, alpha0, beta0), 0))
}
lm_of <- function(cls, Y, p) {
  if (mg_diag(cls)) lm_diagonal(Y, p$mu0, p$lambda0, p$alpha0, p$beta0)
  else lm_spherical(Y, p$sigma2, p$mu0, p$lambda0)
}
slot_of <- function(cls, alloc) if (mg_inf(cls)) match(alloc, unique(alloc)) else alloc + 1

test_that("constructors build the conjugate statistics, keep empty components at the prior and relabel", {
  skip_if_no_harness()
  for (cls in mg_classes) {
    p <- mpar(cls, flags = 0)
    r <- h_kern_mgsd_construct(cls, p)
    g <- slot_of(cls, p$allocation)
    for (k in seq_len(max(g))) {
      Yk <- Y10[g == k, , drop = FALSE]
      n <- nrow(Yk)
      kap <- p$lambda0 + n
      m <- (p$lambda0 * p$mu0 + colSums(Yk)) / kap
      st <- r$stats[, k]
      if (mg_diag(cls)) {
        # rows: n, ybar (D), ssd (D), m (D), kappa, a, b (D)
        yb <- colMeans(Yk)
        ssd <- colSums(sweep(Yk, 2, yb)^2)
        b <- p$beta0 + 0.5 * (colSums(Yk^2) + p$lambda0 * p$mu0^2 - kap * m^2)
        expect_equal(unname(st), c(n, yb, ssd, m, kap, p$alpha0 + n / 2, b), tolerance = 1e-12, info = cls)
      } else {
        # rows: n, m (D), v
        expect_equal(unname(st), c(n, m, p$sigma2 * (1 + 1 / kap)), tolerance = 1e-12, info = cls)
      }
    }
    if (mg_inf(cls)) {
      expect_equal(r$allocation, c(0, 0, 0, 1, 2, 2, 2, 2, 1, 2))
      r5 <- h_kern_mgsd_construct(cls, mpar(cls, Y = Y10[1:5, ], allocation = c(5, 5, 2, 7, 2), flags = 0))
      expect_equal(r5$allocation, c(0, 0, 1, 2, 1))
      expect_equal(r5$n_atoms, 3)
      expect_equal(r5$free_labels, c(4, 3))
      expect_equal(r5$label2atom_vals[order(r5$label2atom_keys)], 0:2)
      expect_equal(r5$cluster_members[1:3], list(c(0, 1), c(2, 4), 3))
    } else {
      # an empty component holds the prior values exactly
      e <- h_kern_mgsd_construct(cls, mpar(cls, allocation = rep(0, 10), flags = 0, gibbs = 1))
      expect_true(all(lengths(e$cluster_members) == 0))
      prior <- if (mg_diag(cls)) c(0, 0, 0, 0, 0, p$mu0, p$lambda0, p$alpha0, rep(p$beta0, 2))
               else c(0, p$mu0, p$sigma2 * (1 + 1 / p$lambda0))
      expect_identical(unname(e$stats[, 2]), prior, info = cls)
      expect_error(h_kern_mgsd_construct(cls, mpar(cls, allocation = c(rep(0, 9), 3))), "out of bounds")
      expect_error(h_kern_mgsd_construct(cls, mpar(cls, alpha = c(1, 1))), "'alpha' must hold one Dirichlet")
    }
    expect_error(h_kern_mgsd_construct(cls, mpar(cls, mu0 = 1)), "'mu0' must hold one value per data column")
    expect_error(h_kern_mgsd_construct(cls, mpar(cls, m0 = 1)), "'m0' must hold one value per data column")
    expect_error(h_kern_mgsd_set_bounds(cls, p, 10, 0), "Mat::row\\(\\): index out of bounds")
  }
  expect_error(h_kern_mgsd_set_bounds("MGauss2", mpar("MGauss2"), 0, 3), "Mat::col\\(\\): index out of bounds")
  expect_error(h_kern_mgsd_set_bounds("MGauss1", mpar("MGauss1"), 0, 3), "Mat::col\\(\\): index out of bounds")
})

test_that("sequential log_pred sums equal the closed-form marginal likelihood (chain rule)", {
  skip_if_no_harness()
  n <- nrow(Y10)
  D <- ncol(Y10)
  for (cls in mg_classes) {
    p <- mpar(cls, allocation = rep(0, n), flags = 0)
    r <- h_kern_mgsd_chain_rule(cls, p)
    lm <- lm_of(cls, Y10, p)
    # log_pred leaves out -(D/2) log(2 pi) (spherical) or -(D/2) log(pi) (diagonal) per observation
    expect_equal(r$sum, lm + 0.5 * n * D * log(if (mg_diag(cls)) pi else 2 * pi), tolerance = 1e-10, info = cls)
    if (mg_inf(cls)) {
      expect_lt(r$prior_diff, 1e-12)
      # log_marginal leaves out the terms common to every partition: the normalising
      # constants and, for the spherical class, sum_i ||y_i - c||^2 / (2 sigma2), c the column means
      common <- if (mg_diag(cls)) 0.5 * n * D * log(2 * pi)
                else 0.5 * n * D * log(2 * pi * p$sigma2) + sum(sweep(Y10, 2, colMeans(Y10))^2) / (2 * p$sigma2)
      expect_equal(r$log_marginal, lm + common, tolerance = 1e-10, info = cls)
    }
  }
})

test_that("with D = 1 each class scores and moves as the univariate kernel", {
  skip_if_no_harness()
  y <- Y10[, 1]
  uni <- list(MGauss1 = "Gauss1", inf_MGauss1 = "inf_Gauss1", MGauss2 = "Gauss2", inf_MGauss2 = "inf_Gauss2")
  for (cls in mg_classes) {
    pm <- mpar(cls, Y = matrix(y), mu0 = 0.4, m0 = 0.2)
    pu <- modifyList(pm, list(y = y, Y = NULL))
    expect_equal(h_kern_mgsd_chain_rule(cls, modifyList(pm, list(allocation = rep(0, 10))))$sum,
                 h_kern_chain_rule(uni[[cls]], modifyList(pu, list(allocation = rep(0, 10))))$sum,
                 tolerance = 1e-12, info = cls)
    # scores while observation 4 leaves its component and comes back
    a <- h_kern_mgsd_steps(cls, pm, 3, 1, c(-1, 1))$log_pred
    b <- h_kern_steps(uni[[cls]], pu, 3, 1, c(-1, 1))$log_pred
    expect_equal(a, b, tolerance = 1e-12, info = cls)
    # log_post: the same up to a constant, across allocations and hyperparameters
    alt <- if (mg_inf(cls)) c(rep(3, 9), 8) else c(rep(0, 9), 2)
    q <- list(allocation = alt, alpha = pm$alpha * 1.3, lambda0 = 1.7, mu0 = -0.3)
    if (mg_diag(cls)) q <- c(q, list(alpha0 = 1.4, beta0 = 2.2))
    dm <- h_kern_mgsd_construct(cls, modifyList(pm, q))$log_post - h_kern_mgsd_construct(cls, pm)$log_post
    du <- h_kern_construct(uni[[cls]], modifyList(pu, q))$log_post - h_kern_construct(uni[[cls]], pu)$log_post
    expect_equal(dm, du, tolerance = 1e-10, info = cls)
  }
})

test_that("update_par +1 then -1 restores a component, and an emptied one returns exactly to the prior", {
  skip_if_no_harness()
  for (cls in mg_classes) expect_lt(h_kern_mgsd_restore(cls, mpar(cls)), 1e-12)
  # observation 4 alone in its component: out, in, out again
  for (cls in mg_classes) {
    p <- mpar(cls, flags = 0)
    p$allocation[9] <- p$allocation[1]
    r <- h_kern_mgsd_steps(cls, p, 3, 1, c(-1, 1, -1))
    prior <- if (mg_diag(cls)) c(0, 0, 0, 0, 0, p$mu0, p$lambda0, p$alpha0, rep(p$beta0, 2))
             else c(0, p$mu0, p$sigma2 * (1 + 1 / p$lambda0))
    expect_identical(as.vector(r$stats[[1]]), prior, info = cls)
    expect_identical(as.vector(r$stats[[3]]), prior, info = cls)
    expect_equal(r$stats[[2]][1], 1)
    if (mg_inf(cls)) expect_identical(r$log_pred[3], r$log_pred_prior, info = cls)
  }
})

test_that("a new slot predicts like log_pred_prior, and merge_atoms equals the union rebuilt", {
  skip_if_no_harness()
  set.seed(11)
  for (cls in c("inf_MGauss1", "inf_MGauss2")) {
    for (u in c(0, 3)) {
      r <- h_kern_mgsd_new_atom(cls, mpar(cls), u)
      expect_lt(r$pred_diff, 1e-12)
      expect_equal(r$log_marginal_empty, 0, tolerance = 1e-12)
    }
    for (pair in list(c(0, 2), c(1, 1))) {
      r <- h_kern_mgsd_merge(cls, mpar(cls), pair[1], pair[2])
      expect_equal(r$untouched_diff, 0)
      if (pair[1] != pair[2]) {
        expect_lt(r$stats_diff, 1e-12)
        expect_equal(r$log_marginal_merged, r$log_marginal_built, tolerance = 1e-12)
        expect_equal(r$merged_stats[1], 3 + 5)
      } else {
        # a slot merged with itself holds its observations twice
        expect_equal(r$merged_stats[1], 4)
        yy <- Y10[c(4, 9, 4, 9), ]
        p <- mpar(cls)
        common <- if (mg_diag(cls)) 0.5 * 4 * 2 * log(2 * pi)
                  else 0.5 * 4 * 2 * log(2 * pi * p$sigma2) + sum(sweep(yy, 2, colMeans(Y10))^2) / (2 * p$sigma2)
        expect_equal(r$log_marginal_merged, lm_of(cls, yy, p) + common, tolerance = 1e-10, info = cls)
      }
    }
  }
})

test_that("hyperparameter targets and baseline setters agree with kernels rebuilt at the new values", {
  skip_if_no_harness()
  # sampled by slice steps: which, name, scale (1 log, 2 logit (a0, b0), 3 logit (lwr, upr))
  slice_table <- list(
    MGauss1 = list(list(0, "alpha", 1)),
    inf_MGauss1 = list(list(0, "alpha", 2), list(1, "delta", 3)),
    MGauss2 = list(list(0, "alpha", 1), list(1, "alpha0", 1)),
    inf_MGauss2 = list(list(0, "alpha", 2), list(1, "delta", 3), list(2, "alpha0", 1)))
  for (cls in mg_classes) {
    p <- mpar(cls)
    for (h in slice_table[[cls]]) {
      v1 <- p[[h[[2]]]]
      v2 <- if (h[[3]] == 3) v1 + 0.3 else v1 * 1.6
      r <- h_kern_mgsd_lfc(cls, p, h[[1]], h[[2]], h[[3]], v1, v2)
      expect_equal(r$dlfc, r$dpost, tolerance = 1e-10, info = paste(cls, h[[2]]))
      if (!is.na(r$stats_diff)) {
        expect_lt(r$stats_diff, 1e-12)
        expect_lt(r$pred_diff, 1e-12)
      }
    }
    u <- h_kern_mgsd_lfc_raw(cls, p, 0.3, length(slice_table[[cls]]), 99)
    expect_equal(u$lfc, 0)
    expect_equal(u$update_atoms_diff, 0)
    # update_atoms: coordinates of mu0, then lambda0 (and alpha0, beta0)
    D <- 2
    setters <- list(list(0, function(p, x) { p$mu0[1] <- x; p }, -1.1),
                    list(1, function(p, x) { p$mu0[2] <- x; p }, 0.9),
                    list(D, function(p, x) { p$lambda0 <- x; p }, 2.3))
    if (mg_diag(cls)) setters <- c(setters, list(list(D + 1, function(p, x) { p$alpha0 <- x; p }, 0.7),
                                                 list(D + 2, function(p, x) { p$beta0 <- x; p }, 3.1)))
    for (s in setters) {
      for (alloc in list(p$allocation, if (mg_inf(cls)) rep(2, 10) else rep(1, 10))) {
        p1 <- modifyList(p, list(allocation = alloc))
        r <- h_kern_mgsd_update_atoms(cls, p1, s[[2]](p1, s[[3]]), s[[1]], s[[3]])
        expect_lt(r$stats_diff, 1e-12)
        expect_lt(r$pred_diff, 1e-12)
        expect_equal(r$log_post_change, 0)
      }
    }
  }
})

test_that("log_post with every flag on moves as the textbook log posterior", {
  skip_if_no_harness()
  # Differences between two settings cancel every left-out constant, so they must
  # equal those of: partition probability + conjugate marginals + each hyperprior
  # once, on the sampling scales (Gamma: s log x - r x; uniform on a logit scale:
  # log(x - lo) + log(hi - x); Normal mean: -||x - m||^2 / (2 V)).
  dm <- function(sizes, a) { K <- length(sizes); n <- sum(sizes)
    lgamma(K * a) - lgamma(K * a + n) + sum(lgamma(sizes + a)) - K * lgamma(a) }
  eppf <- function(sizes, a, d) { K <- length(sizes); n <- sum(sizes)
    sum(log(a + d * seq_len(K - 1))) - sum(log(a + seq_len(n - 1))) +
      sum(vapply(sizes, function(m) sum(log(seq_len(m - 1) - d)), 0)) }
  oracle <- function(cls, p) {
    g <- slot_of(cls, p$allocation)
    K <- if (mg_inf(cls)) max(g) else p$K
    sizes <- tabulate(g, K)
    lik <- sum(vapply(seq_len(K), function(k) lm_of(cls, p$Y[g == k, , drop = FALSE], p), 0))
    prior <- -sum((p$mu0 - p$m0)^2) / (2 * p$V0) + p$L1 * log(p$lambda0) - p$L2 * p$lambda0
    if (mg_diag(cls))
      prior <- prior + p$A1 * log(p$alpha0) - p$A2 * p$alpha0 + p$B1 * log(p$beta0) - p$B2 * p$beta0
    part <- if (mg_inf(cls)) eppf(sizes[sizes > 0], p$alpha, p$delta) + log(p$alpha - p$a0) +
      log(p$b0 - p$alpha) + log(p$delta - p$lwr_bound) + log(p$upr_bound - p$delta)
    else dm(sizes, p$alpha) + p$a0 * log(p$alpha) - p$b0 * p$alpha
    part + lik + prior
  }
  moves <- list(alpha = function(x) x * 1.7, delta = function(x) x + 0.2, mu0 = function(x) x - c(0.9, -0.4),
                lambda0 = function(x) x * 2.3, alpha0 = function(x) x * 0.6, beta0 = function(x) x * 1.9)
  for (cls in mg_classes) {
    for (alloc in list(NULL, if (mg_inf(cls)) c(rep(3, 9), 8) else c(rep(0, 9), 2))) {
      p1 <- if (is.null(alloc)) mpar(cls) else mpar(cls, allocation = alloc)
      p2 <- p1
      for (nm in intersect(names(moves), names(p1))) p2[[nm]] <- moves[[nm]](p1[[nm]])
      d_code <- h_kern_mgsd_construct(cls, p2)$log_post - h_kern_mgsd_construct(cls, p1)$log_post
      expect_equal(d_code, oracle(cls, p2) - oracle(cls, p1), tolerance = 1e-10, info = cls)
    }
  }
})

test_that("check is silent after long random runs with hyperparameter updates, and reports a perturbed log_post", {
  skip_if_no_harness()
  for (cls in mg_classes) {
    set.seed(3)
    expect_silent(r <- h_kern_mgsd_moves(cls, mpar(cls), 300, 0))
    expect_equal(r$log_post, r$rebuilt, tolerance = 1e-9, info = cls)
    set.seed(3)
    expect_output(h_kern_mgsd_moves(cls, mpar(cls), 20, 0.01), "^log_post_diff: 0\\.01$")
    set.seed(4)
    expect_silent(h_kern_mgsd_moves(cls, mpar(cls, flags = 0), 20, 0))
    # with every flag off update_hyperpars draws nothing and changes nothing
    set.seed(6)
    tr <- h_kern_mgsd_hyper_trace(cls, mpar(cls, flags = 0), 3)
    u <- runif(1)
    set.seed(6)
    expect_identical(u, runif(1))
    expect_equal(tr$log_post, rep(h_kern_mgsd_construct(cls, mpar(cls, flags = 0))$log_post, 3))
  }
})

test_that("parameter draws: keys, shapes and conjugate posterior means", {
  skip_if_no_harness()
  keys <- list(
    MGauss1 = c("w", "mu", "alpha", "mu0", "lambda0"),
    inf_MGauss1 = c("w", "mu", "alpha", "delta", "mu0", "lambda0"),
    MGauss2 = c("w", "mu", "sigma2", "alpha", "mu0", "lambda0", "alpha0", "beta0"),
    inf_MGauss2 = c("w", "mu", "sigma2", "alpha", "delta", "mu0", "lambda0", "alpha0", "beta0"))
  N <- 4000
  for (cls in mg_classes) {
    p <- mpar(cls)
    set.seed(21)
    r <- h_kern_mgsd_save(cls, p, N)
    expect_equal(r$changed, 0)
    d1 <- r$draws[[1]]
    expect_named(d1, keys[[cls]])
    expect_equal(dim(d1$w), c(3 + mg_inf(cls), 1))
    expect_equal(dim(d1$mu), c(2, 3))
    if (mg_diag(cls)) expect_equal(dim(d1$sigma2), c(2, 3))
    expect_equal(d1$mu0, matrix(p$mu0))
    set.seed(21)
    d0 <- h_kern_mgsd_save(cls, mpar(cls, flags = 0), 1)$draws[[1]]
    expect_named(d0, intersect(keys[[cls]], c("w", "mu", "sigma2")))

    g <- slot_of(cls, p$allocation)
    n_k <- tabulate(g, 3)
    S_k <- rowsum(Y10, g)
    kap <- p$lambda0 + n_k
    m <- (p$lambda0 * matrix(p$mu0, 3, 2, byrow = TRUE) + S_k) / kap   # 3 x D
    mu_mean <- Reduce(`+`, lapply(r$draws, `[[`, "mu")) / N
    if (mg_diag(cls)) {
      a <- p$alpha0 + n_k / 2
      Q <- rowsum(Y10^2, g)
      b <- p$beta0 + 0.5 * (Q + p$lambda0 * matrix(p$mu0^2, 3, 2, byrow = TRUE) - kap * m^2)
      s2_mean <- Reduce(`+`, lapply(r$draws, `[[`, "sigma2")) / N
      sd_s2 <- sqrt(b^2 / ((a - 1)^2 * (a - 2)))
      expect_true(all(abs(t(s2_mean) - b / (a - 1)) < 5 * sd_s2 / sqrt(N)), info = cls)
      sd_mu <- sqrt(b / (a - 1) / kap)
    } else {
      sd_mu <- matrix(sqrt(p$sigma2 / kap), 3, 2)
    }
    expect_true(all(abs(t(mu_mean) - m) < 5 * sd_mu / sqrt(N)), info = cls)
  }
  # the documented stream: Dirichlet gammas, then per component and coordinate a Gamma and a Normal draw
  p <- mpar("MGauss2", flags = 0, allocation = c(rep(0, 9), 2))
  set.seed(8)
  d <- h_kern_mgsd_save("MGauss2", p, 1)$draws[[1]]
  set.seed(8)
  gw <- sapply(c(9, 0, 1) + p$alpha, function(s) rgamma(1, s))
  expect_equal(d$w[, 1], gw / sum(gw), tolerance = 1e-12)
  n_k <- c(9, 0, 1)
  for (k in 1:3) {
    Yk <- Y10[c(rep(1, 9), 3) == k, , drop = FALSE]
    kap <- p$lambda0 + n_k[k]
    m <- (p$lambda0 * p$mu0 + colSums(Yk)) / kap
    b <- p$beta0 + 0.5 * (colSums(Yk^2) + p$lambda0 * p$mu0^2 - kap * m^2)
    for (j in 1:2) {
      s2 <- 1 / rgamma(1, p$alpha0 + n_k[k] / 2, rate = b[j])
      expect_equal(d$sigma2[j, k], s2, tolerance = 1e-10)
      expect_equal(d$mu[j, k], rnorm(1, m[j], sqrt(s2 / kap)), tolerance = 1e-10)
    }
  }
})

test_that("hyperparameter updates leave the joint distribution invariant (joint-distribution test)", {
  skip_if_no_harness()
  # Alternate fresh data given (allocation, hyperparameters) with a Gibbs sweep of the
  # allocation and update_hyperpars(): the hyperparameters must follow their priors.
  # Each prior's CDF maps the draws to uniforms; their quartile frequencies are compared
  # with 1/4 using batch-means standard errors.
  Y6 <- Y10[1:6, ]
  common <- list(Y = Y6, mu0 = c(0.3, -0.4), m0 = c(0.5, -0.5), V0 = 1, lambda0 = 1, L1 = 3, L2 = 2,
                 alpha0 = 2, beta0 = 1, A1 = 4, A2 = 2, B1 = 3, B2 = 3, sigma2 = 0.5)
  fin <- list(K = 3, alpha = 1, a0 = 2, b0 = 2, allocation = c(0, 0, 1, 1, 1, 0))
  pyp <- list(alpha = 1, delta = 0.3, a0 = 0.2, b0 = 3, lwr_bound = 0.05, upr_bound = 0.6,
              allocation = c(0, 0, 1, 1, 1, 0))
  cdf <- function(cls, p, name, x) switch(name,
    alpha = if (mg_inf(cls)) punif(x, p$a0, p$b0) else pgamma(x, p$a0, p$b0),
    delta = punif(x, p$lwr_bound, p$upr_bound),
    mu01 = pnorm(x, p$m0[1], sqrt(p$V0)), mu02 = pnorm(x, p$m0[2], sqrt(p$V0)),
    lambda0 = pgamma(x, p$L1, p$L2), alpha0 = pgamma(x, p$A1, p$A2), beta0 = pgamma(x, p$B1, p$B2))
  n_iter <- 40000
  for (cls in mg_classes) {
    p <- c(common, if (mg_inf(cls)) pyp else fin, list(hyperpar_alpha = 1, hyperpar_delta = 1,
                                                        hyperpar_baseline = 1))
    set.seed(100 + match(cls, mg_classes))
    tr <- h_kern_mgsd_joint(cls, p, n_iter)
    params <- setdiff(colnames(tr), "clusters")
    expect_setequal(params, c("alpha", if (mg_inf(cls)) "delta", "mu01", "mu02", "lambda0",
                              if (mg_diag(cls)) c("alpha0", "beta0")))
    U <- sapply(params, function(nm) cdf(cls, p, nm, tr[, nm]))
    ind <- cbind(U < 0.25, U < 0.5, U < 0.75) * 1
    batch <- rep(seq_len(50), each = n_iter / 50)
    se <- apply(rowsum(ind, batch) / (n_iter / 50), 2, sd) / sqrt(50)
    off <- abs(colMeans(ind) - rep(c(0.25, 0.5, 0.75), each = length(params)))
    expect(all(off < 4.5 * se + 0.002),
           sprintf("%s: %s off its prior (quartile frequency off by %.4f, tolerance %.4f)", cls,
                   rep(params, 3)[which.max(off / se)], max(off), 4.5 * se[which.max(off / se)]))
  }
})

# Repeated rows give a diagonal component with no spread: its rates are beta0 alone, and
# the posterior of beta0 piles up at 0. Guards against draws below the smallest normal
# double kept as they are (a subnormal beta0), whose precision overflows, so that mu0
# becomes NaN and the fit stops, and against a parameter draw that stores sigma2 = 0.
rows_repeated <- function() {
  set.seed(100)
  rbind(matrix(c(1, 2), 30, 2, byrow = TRUE), matrix(rnorm(20), 10))
}

test_that("a subnormal beta0 is floored at the smallest normal double, and its precisions stay finite", {
  skip_if_no_harness()
  dmin <- .Machine$double.xmin
  # ordinary draws are R's own; draws below the smallest normal double (subnormal or 0) are floored
  set.seed(1)
  g <- h_mgsd_positive_gamma(2, 0.5, 5)
  set.seed(1)
  expect_identical(g, rgamma(5, 2, scale = 0.5))
  expect_identical(h_mgsd_positive_gamma(1, 1e-310, 20), rep(dmin, 20))
  expect_identical(h_mgsd_positive_gamma(3, 0, 2), rep(dmin, 2))
  # a component of eight identical rows centred at mu0, under a subnormal beta0 and at the floor
  Y <- rbind(matrix(c(1, 2), 8, 2, byrow = TRUE), Y10[1:4, ])
  for (cls in c("MGauss2", "inf_MGauss2")) {
    alloc <- c(rep(0, 8), rep(1, 4))
    for (b0 in c(1e-310, dmin)) {
      p <- mpar(cls, Y = Y, allocation = alloc, mu0 = c(1, 2), beta0 = b0)
      set.seed(5)
      tr <- h_kern_mgsd_hyper_trace(cls, p, 30)
      expect_true(all(is.finite(tr$log_post)), info = cls)
      for (nm in c("lambda0", "alpha0", "beta0")) {
        v <- vapply(tr$draws, `[[`, 0, nm)
        expect_true(all(is.finite(v) & v >= dmin), info = paste(cls, nm, b0))
      }
      expect_true(all(is.finite(unlist(lapply(tr$draws, `[[`, "mu0")))), info = cls)
    }
    set.seed(6)
    d <- h_kern_mgsd_save(cls, mpar(cls, Y = Y, allocation = alloc, mu0 = c(1, 2), beta0 = dmin, flags = 0),
                          20)$draws
    s2 <- unlist(lapply(d, `[[`, "sigma2"))
    expect_true(all(s2 >= dmin), info = cls)
    expect_true(any(s2 == dmin), info = cls)
    expect_false(anyNA(unlist(lapply(d, `[[`, "mu"))), info = cls)
  }
})

test_that("a sampled diagonal baseline on repeated rows neither stops nor stores a variance of 0", {
  Y <- rows_repeated()
  dmin <- .Machine$double.xmin
  for (K in c(2, 0)) {
    sp <- specify_model("MGaussian", dense = FALSE, hyperpar_baseline = TRUE, alpha = if (K == 0) 1)
    # a chain that lets a variance reach 0 on these rows stops within 100 iterations of this seed
    # ("log full conditional ... is NaN")
    set.seed(1)
    fit <- torvane(Y, K, sp, n_iter = 100, burnin = 0, step = 0, return_atoms = TRUE)
    expect_true(all(is.finite(fit$log_p)))
    s2 <- unlist(lapply(fit$atoms, `[[`, "sigma2"))
    b0 <- vapply(fit$atoms, `[[`, 0, "beta0")
    expect_true(all(s2 >= dmin) && all(b0 >= dmin), info = K)
    expect_true(any(b0 == dmin) && any(s2 == dmin), info = K)   # the floor is reached
    expect_false(anyNA(unlist(fit$atoms)), info = K)
  }
})
