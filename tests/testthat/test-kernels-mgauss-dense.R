# Normal-Wishart kernels MGauss and inf_MGauss through the internal harness.
# Closed forms are the textbook conjugate ones: with Prec ~ Wishart(alpha0, B0^-1)
# and mu | Prec ~ N(mu0, (lambda0 Prec)^-1), the posterior of a component holding
# the rows X has kappa = lambda0 + n, nu = alpha0 + n, mean (lambda0 mu0 + n xbar) / kappa
# and scale matrix Bn = B0 + S + (lambda0 n / kappa)(xbar - mu0)(xbar - mu0)'; the
# marginal likelihood is lm_normal_wishart() (helper-oracle.R).

nw_post <- function(X, mu0, lambda0, alpha0, B0) {
  n <- nrow(X)
  xb <- if (n > 0) colMeans(X) else mu0
  S <- if (n > 0) crossprod(sweep(X, 2, xb)) else 0 * B0
  kn <- lambda0 + n
  list(n = n, kappa = kn, nu = alpha0 + n, mean = (lambda0 * mu0 + n * xb) / kn,
       B = B0 + S + lambda0 * n / kn * tcrossprod(xb - mu0))
}
ldet <- function(A) as.numeric(determinant(A)$modulus)
pack_lower <- function(L) L[lower.tri(L, diag = TRUE)]
factor_of_inverse <- function(B) pack_lower(t(chol(solve(B))))

set.seed(101)
Y10 <- rbind(matrix(rnorm(8, -2), 4), matrix(rnorm(12, 2), 6))
Y10[, 2] <- Y10[, 2] + 0.5 * Y10[, 1]
fin_alloc <- c(0, 0, 0, 1, 2, 2, 2, 2, 1, 2)
inf_labels <- c(4, 4, 4, 7, 1, 1, 1, 1, 7, 1)
B0_ <- matrix(c(1.5, 0.3, 0.3, 0.8), 2)
Psi0_ <- matrix(c(2, -0.4, -0.4, 1), 2)
mgd_base <- list(
  MGauss = list(Y = Y10, K = 3, alpha = 0.8, mu0 = c(0.2, -0.1), lambda0 = 0.6, alpha0 = 3.5, B0 = B0_,
                a0 = 2, b0 = 1.5, m0 = c(0.5, 0), V0 = 4, L1 = 2, L2 = 1.5, A1 = 3, A2 = 1, nu0 = 4.5,
                Psi0 = Psi0_),
  inf_MGauss = list(Y = Y10, alpha = 1.3, delta = 0.25, mu0 = c(0.2, -0.1), lambda0 = 0.6, alpha0 = 3.5,
                    B0 = B0_, a0 = 0.1, b0 = 8, lwr_bound = 0.05, upr_bound = 0.9, m0 = c(0.5, 0), V0 = 4,
                    L1 = 2, L2 = 1.5, A1 = 3, A2 = 1, nu0 = 4.5, Psi0 = Psi0_))
mgd_classes <- names(mgd_base)

mpar <- function(cls, ..., flags = 1) {
  p <- mgd_base[[cls]]
  p$allocation <- if (startsWith(cls, "inf_")) inf_labels else fin_alloc
  p$hyperpar_alpha <- p$hyperpar_delta <- p$hyperpar_baseline <- flags
  modifyList(p, list(...))
}

# groups of the rows of Y in slot order (Pitman-Yor slots by first appearance)
groups_of <- function(p, inf) {
  g <- if (inf) match(p$allocation, unique(p$allocation)) else p$allocation + 1
  K <- if (inf) max(g) else p$K
  lapply(seq_len(K), function(k) p$Y[g == k, , drop = FALSE])
}

# lm_normal_wishart() for data far from mu0: log det Bn by the determinant lemma, without forming
# B0 + S + c (xb - mu0)(xb - mu0)', which rounds B0 + S away. The rows are centred on the first
# one before their mean is taken: a mean of rows 1e15 from zero is rounded by 0.1, and centring
# on it would add n times its square to the scatter.
lm_nw_far <- function(X, mu0, lambda0, alpha0, B0) {
  n <- nrow(X)
  if (n == 0) return(0)
  X0 <- sweep(X, 2, X[1, ])
  xb0 <- colMeans(X0)
  A <- B0 + crossprod(sweep(X0, 2, xb0))
  w <- sqrt(lambda0 * n / (lambda0 + n)) * ((X[1, ] - mu0) + xb0)
  lm_nw_from_ldet(n, ncol(X), lambda0, alpha0, B0, ldet(A) + log1p(sum(w * solve(A, w))))
}

# textbook log posterior up to a constant that no sampled quantity changes
mgd_oracle <- function(cls, p, lm = lm_normal_wishart) {
  inf <- startsWith(cls, "inf_")
  gr <- groups_of(p, inf)
  sizes <- vapply(gr, nrow, 0)
  D <- ncol(p$Y)
  lik <- sum(vapply(gr, lm, 0, mu0 = p$mu0, lambda0 = p$lambda0, alpha0 = p$alpha0, B0 = p$B0))
  W <- solve(p$B0)
  # a sampled alpha0 may be given by its state log(alpha0 - D)
  log_excess <- if (is.null(p$log_alpha0_excess)) log(p$alpha0 - D) else p$log_alpha0_excess
  prior <- -sum((p$mu0 - p$m0)^2) / (2 * p$V0) + p$L1 * log(p$lambda0) - p$L2 * p$lambda0 +
    p$A1 * log_excess - p$A2 * p$alpha0 + (p$nu0 - D - 1) / 2 * ldet(W) - sum(diag(p$Psi0 %*% W)) / 2
  part <- if (inf) {
    K <- length(sizes); a <- p$alpha; d <- p$delta
    sum(log(a + d * seq_len(K - 1))) - sum(log(a + seq_len(sum(sizes) - 1))) +
      sum(vapply(sizes, function(m) sum(log(seq_len(m - 1) - d)), 0)) +
      log(a - p$a0) + log(p$b0 - a) + log(d - p$lwr_bound) + log(p$upr_bound - d)
  } else {
    a <- p$alpha; K <- p$K
    lgamma(K * a) - lgamma(K * a + sum(sizes)) + sum(lgamma(sizes + a)) - K * lgamma(a) + p$a0 * log(a) - p$b0 * a
  }
  part + lik + prior
}

test_that("construction: statistics, packed factors and log posterior match the textbook posterior", {
  skip_if_no_harness()
  for (cls in mgd_classes) {
    p <- mpar(cls)
    r <- h_mgd_construct(cls, p)
    gr <- groups_of(p, startsWith(cls, "inf_"))
    for (k in seq_along(gr)) {
      post <- nw_post(gr[[k]], p$mu0, p$lambda0, p$alpha0, p$B0)
      s <- r$slots[[k]]
      expect_equal(c(s$size, s$kappa, s$nu), c(post$n, post$kappa, post$nu), info = cls)
      expect_equal(s$mean, post$mean, tolerance = 1e-12, info = cls)
      expect_equal(s$chol, factor_of_inverse(post$B), tolerance = 1e-12, info = cls)
      expect_equal(s$hld, -0.5 * ldet(post$B), tolerance = 1e-12, info = cls)
    }
    expect_equal(r$prior_chol, factor_of_inverse(p$B0), tolerance = 1e-12)
    # log_post moves as the textbook posterior when every quantity changes
    p2 <- modifyList(p, list(allocation = if (startsWith(cls, "inf_")) c(rep(3, 8), 8, 9) else c(rep(0, 9), 2),
                             alpha = p$alpha * 1.7, mu0 = p$mu0 + c(0.4, -0.3), lambda0 = 1.9,
                             alpha0 = 2.4, B0 = matrix(c(0.7, -0.2, -0.2, 2.1), 2)))
    if (!is.null(p$delta)) p2$delta <- 0.45
    d_code <- h_mgd_construct(cls, p2)$log_post - r$log_post
    expect_equal(d_code, mgd_oracle(cls, p2) - mgd_oracle(cls, p), tolerance = 1e-10, info = cls)
  }
  # an empty finite component holds the prior values
  r <- h_mgd_construct("MGauss", mpar("MGauss", allocation = rep(1, 10), flags = 0))
  e <- r$slots[[1]]
  expect_identical(c(e$size, e$kappa, e$nu), c(0, 0.6, 3.5))
  expect_identical(e$mean, c(0.2, -0.1))
  expect_identical(e$chol, r$prior_chol)
  expect_error(h_mgd_construct("MGauss", mpar("MGauss", allocation = c(rep(0, 9), 3))), "out of bounds")
})

test_that("the Pitman-Yor constructor relabels by first appearance", {
  skip_if_no_harness()
  r <- h_mgd_construct("inf_MGauss", mpar("inf_MGauss", Y = Y10[1:4, ], allocation = c(7, 3, 7, 0), flags = 0))
  expect_equal(r$allocation, c(0, 1, 0, 2))
  expect_equal(r$n_atoms, 3)
  expect_equal(r$free_labels, 3)
  expect_equal(r$cluster_members[1:3], list(c(0, 2), 1, 3))
  r1 <- h_mgd_construct("inf_MGauss", mpar("inf_MGauss", allocation = rep(5, 10), gibbs = 1, flags = 0))
  expect_equal(r1$free_labels, 9:1)
  expect_true(all(lengths(r1$cluster_members) == 0))
})

test_that("sequential log_pred sums equal the closed-form marginal; D = 1 is the univariate kernel", {
  skip_if_no_harness()
  n <- nrow(Y10)
  for (cls in mgd_classes) {
    p <- mpar(cls, allocation = rep(0, n), flags = 0)
    r <- h_mgd_chain_rule(cls, p)
    lm <- lm_normal_wishart(Y10, p$mu0, p$lambda0, p$alpha0, p$B0) + n * 2 / 2 * log(pi)
    expect_equal(r$sum, lm, tolerance = 1e-10, info = cls)
    if (startsWith(cls, "inf_")) {
      expect_lt(r$prior_diff, 1e-12)
      expect_equal(r$log_marginal, lm, tolerance = 1e-10)
    }
  }
  # D = 1: precision ~ Gamma(alpha0 / 2, rate B0 / 2), the Normal-Inverse-Gamma kernel
  # with shape alpha0 / 2 and rate B0 / 2, score for score
  y <- Y10[, 1]
  m <- h_mgd_chain_rule("MGauss", list(Y = matrix(y), K = 2, alpha = 1, mu0 = 0.3, lambda0 = 0.4, alpha0 = 3,
                                       B0 = matrix(1.6), allocation = rep(0, n)))
  g <- h_kern_chain_rule("Gauss2", list(y = y, K = 2, alpha = 1, mu0 = 0.3, lambda0 = 0.4, alpha0 = 1.5,
                                        beta0 = 0.8, allocation = rep(0, n)))
  expect_equal(m$seq, g$seq, tolerance = 1e-12)
})

test_that("add then remove restores a component; a new slot predicts like the prior", {
  skip_if_no_harness()
  for (cls in mgd_classes) expect_lt(h_mgd_restore(cls, mpar(cls)), 1e-12)
  set.seed(11)
  for (u in c(0, 3)) {
    r <- h_mgd_new_atom(mpar("inf_MGauss"), u)
    expect_lt(r$pred_diff, 1e-12)
    expect_equal(r$log_marginal_empty, 0, tolerance = 1e-12)
  }
  # the last member leaves: exactly the prior values again, however often
  for (cls in mgd_classes) {
    inf <- startsWith(cls, "inf_")
    p <- mpar(cls, allocation = if (inf) c(rep(0, 9), 2) else c(rep(0, 9), 2), flags = 0)
    r0 <- h_mgd_construct(cls, p)
    st <- h_mgd_steps(cls, p, 9, if (inf) 1 else 2, c(-1, 1, -1))
    prior <- list(size = 0, kappa = p$lambda0, nu = p$alpha0, hld = -0.5 * ldet(p$B0), mean = p$mu0,
                  chol = r0$prior_chol)
    for (s in st[c(1, 3)]) {
      e <- s[[if (inf) 2 else 3]]
      expect_identical(e[c("size", "kappa", "nu", "mean", "chol")], prior[c("size", "kappa", "nu", "mean", "chol")])
      expect_equal(e$hld, prior$hld, tolerance = 1e-14)
    }
    expect_error(h_mgd_steps(cls, p, 9, if (inf) 1 else 2, c(-1, -1)), "cannot leave a component that has none")
  }
})

test_that("an emptied slot holds every field's empty value and nothing of what it held", {
  skip_if_no_harness()
  # A slot whose every field, size and root are NaN is emptied to no NaN, and to what the same
  # slot emptied from its own state holds. A B0 held by a double-double root, weak enough in
  # one direction for B0 alone to take the rotation form, gives the empty slot its root too.
  F <- rbind(c(1, 0), c(2, 1)) %*% diag(c(2^20, 0.25))
  for (cls in mgd_classes) for (rooted in c(FALSE, TRUE)) {
    p <- mpar(cls, flags = 0)
    if (rooted) p <- modifyList(p, list(B0 = NULL, B0_root = h_mgd_root_of_product(F)))
    label <- paste(cls, if (rooted) "rooted B0" else "B0")
    r <- h_mgd_reset(cls, p, 0)
    expect_false(anyNA(unlist(r$poisoned)), label = label)
    expect_identical(r$poisoned, r$held, label = label)
    expect_identical(r$poisoned[c("size", "rotation_form", "members", "members_known")],
                     list(size = 0, rotation_form = as.integer(rooted), members = 0L, members_known = TRUE),
                     label = label)
  }
})

test_that("a member scored against its own component in place equals the score with it taken out", {
  skip_if_no_harness()
  # ordinary data: every member of a component of two or more, to rounding; singletons are taken out
  for (cls in mgd_classes) {
    r <- h_mgd_own_scores(cls, mpar(cls, flags = 0))
    p <- mpar(cls)
    sizes <- table(p$allocation)[as.character(p$allocation)]
    expect_identical(r[, "given"] == 1, as.vector(sizes >= 2), info = cls)
    given <- r[, "given"] == 1
    expect_equal(r[given, "in_place"], r[given, "taken_out"], tolerance = 1e-13, info = cls)
  }
  # a member that holds a direction of its component alone (g below 1e-3), and components in the
  # rotation form (two groups 1e8 apart in one component), are taken out to be scored
  set.seed(12)
  far <- rbind(matrix(rnorm(8), 4), matrix(rnorm(8, 1e8), 4), c(0, 3e3))
  for (cls in mgd_classes) {
    p <- mpar(cls, Y = far, allocation = c(rep(0, 8), 1), lambda0 = 0.01, mu0 = c(0, 0), B0 = diag(2), flags = 0,
              K = 2)
    r <- h_mgd_own_scores(cls, p)
    expect_true(all(r[1:8, "rotation_form"] == 1), info = cls)
    expect_true(all(r[, "given"] == 0), info = cls)
    p2 <- mpar(cls, Y = far[c(1:4, 9), ], allocation = rep(0, 5), lambda0 = 0.01, mu0 = c(0, 0), B0 = diag(2),
               flags = 0, K = 1)
    r2 <- h_mgd_own_scores(cls, p2)
    expect_identical(r2[, "given"], c(1, 1, 1, 1, 0), info = cls)
    expect_equal(r2[1:4, "in_place"], r2[1:4, "taken_out"], tolerance = 1e-12, info = cls)
  }
})

test_that("merge_atoms equals a slot built from the union, in either order and with an empty slot", {
  skip_if_no_harness()
  p <- mpar("inf_MGauss", flags = 0)
  for (pair in list(c(0, 2), c(2, 0), c(1, 2))) {
    r <- h_mgd_merge(p, pair[1], pair[2])
    expect_lt(r$stats_diff, 1e-12)
    expect_equal(r$log_marginal_merged, r$log_marginal_built, tolerance = 1e-12)
    expect_equal(r$untouched_diff, 0)
  }
  # lambda0 far from 0: the rule that is not the union's scale matrix would be off here
  r <- h_mgd_merge(modifyList(p, list(lambda0 = 5)), 0, 1)
  expect_lt(r$stats_diff, 1e-12)
  expect_equal(h_mgd_merge(p, 0, 2)$merged_stats[1], 3 + 5)
})

test_that("hyperpar_lfc differences equal differences of the recomputed log_post", {
  skip_if_no_harness()
  for (cls in mgd_classes) {
    p <- mpar(cls)
    inf <- startsWith(cls, "inf_")
    # alpha (log scale / logit scale) and delta through the shared suite
    r <- h_mgd_lfc(cls, p, 0, "alpha", if (inf) 2 else 1, p$alpha, p$alpha * 1.6)
    expect_equal(r$dlfc, r$dpost, tolerance = 1e-10, info = cls)
    if (inf) {
      r <- h_mgd_lfc(cls, p, 1, "delta", 3, p$delta, p$delta + 0.3)
      expect_equal(r$dlfc, r$dpost, tolerance = 1e-10)
    }
    # alpha0 on the scale z = log(alpha0 - D)
    w <- if (inf) 2 else 1
    for (v2 in c(2.2, 7)) {
      dl <- h_mgd_lfc_raw(cls, p, log(v2 - 2), w, 99)$lfc - h_mgd_lfc_raw(cls, p, log(p$alpha0 - 2), w, 99)$lfc
      dp <- h_mgd_construct(cls, modifyList(p, list(alpha0 = v2)))$log_post - h_mgd_construct(cls, p)$log_post
      expect_equal(dl, dp, tolerance = 1e-10, info = cls)
    }
    u <- h_mgd_lfc_raw(cls, p, 0.3, w + 1, 4)
    expect_equal(u$lfc, 0)
    expect_equal(u$update_atoms_diff, 0)
  }
  # update_atoms moves means, kappas and degrees of freedom to those of a kernel built at the value
  p <- mpar("MGauss", flags = 0)
  for (case in list(list(0, "mu0", c(1.1, -0.1)), list(2, "lambda0", 2.5), list(3, "alpha0", 6))) {
    a <- h_mgd_update_atoms("MGauss", p, case[[3]][1], case[[1]])
    b <- h_mgd_construct("MGauss", modifyList(p, setNames(list(case[[3]]), case[[2]])))$slots
    for (k in 1:3) {
      expect_equal(a[[k]][c("kappa", "nu", "mean")], b[[k]][c("kappa", "nu", "mean")], tolerance = 1e-12)
    }
  }
})

test_that("running log_post stays exact through moves and hyperparameter updates; check reports differences", {
  skip_if_no_harness()
  for (cls in mgd_classes) {
    set.seed(3)
    expect_silent(r <- h_mgd_moves(cls, mpar(cls), 30, 0))
    expect_equal(r$log_post, r$rebuilt, tolerance = 1e-9, info = cls)
    set.seed(3)
    expect_output(r2 <- h_mgd_moves(cls, mpar(cls), 30, 0.01), "^log_post_diff: 0\\.01$")
    expect_equal(r2$log_post_after_check, r2$log_post + 0.01)
    set.seed(3)
    expect_output(h_mgd_moves(cls, mpar(cls), 2, NaN), "^log_post_diff: nan$")
    set.seed(4)
    expect_silent(h_mgd_moves(cls, mpar(cls, flags = 0), 5, 0))
    # every flag off: update_hyperpars draws nothing and changes nothing
    set.seed(6)
    tr <- h_mgd_hyper_trace(cls, mpar(cls, flags = 0), 3)
    u <- runif(1)
    set.seed(6)
    expect_identical(u, runif(1))
    expect_equal(tr$log_post, rep(h_mgd_construct(cls, mpar(cls, flags = 0))$log_post, 3))
  }
})

test_that("sampled alpha0 with alpha0 - D below the spacing of doubles near D: log posterior finite and exact", {
  skip_if_no_harness()
  # alpha0 - D = 1e-17 rounds alpha0 to D = 2, where log(alpha0 - D) taken from alpha0 is -Inf; the kernel
  # keeps log(alpha0 - D) as the state of alpha0 and forms the prior term A1 log(alpha0 - D) from it
  for (cls in mgd_classes) {
    p <- mpar(cls, A1 = 0.1, A2 = 0.1)
    tiny <- modifyList(p, list(log_alpha0_excess = log(1e-17)))
    expect_silent(r0 <- h_mgd_moves(cls, tiny, 0, 0))
    expect_identical(r0$hyper$alpha0, 2)
    d_code <- r0$log_post - h_mgd_construct(cls, p)$log_post
    d_oracle <- mgd_oracle(cls, modifyList(tiny, list(alpha0 = 2))) - mgd_oracle(cls, p)
    expect_equal(d_code, d_oracle, tolerance = 1e-10, info = cls)
    # updates from there: alpha0 stays at D for a while, log_post stays finite and exact
    set.seed(33)
    tr <- h_mgd_hyper_trace(cls, tiny, 20)
    expect_gt(sum(vapply(tr$draws, function(d) d$alpha0 == 2, TRUE)), 0)
    expect_true(all(is.finite(tr$log_post)))
    set.seed(34)
    expect_silent(r <- h_mgd_moves(cls, tiny, 30, 0))
    expect_equal(r$log_post, r$rebuilt, tolerance = 1e-9, info = cls)
  }
})

test_that("sampled alpha0: fits that reach alpha0 - D below the spacing of doubles near D run to the end", {
  # these chains reach alpha0 - D < 4.4e-16 (stored alpha0 exactly 2), where alpha0 - D taken from the
  # stored alpha0 is 0: this guards against a log posterior of -Inf there, which stops the fit
  set.seed(3)
  n <- 40
  z <- rep(1:2, length.out = n)
  Y <- matrix(rnorm(n * 2), n) + outer(z, rep(3, 2)) * (z == 2)
  sp <- specify_model("MGaussian", dense = TRUE, alpha0 = 3, hyperpar_baseline = TRUE, nu0 = 3)
  for (case in list(c(K = 2, seed = 3), c(K = 0, seed = 12))) {
    set.seed(case[["seed"]])
    fit <- torvane(Y, case[["K"]], sp, specify_sampler(gibbs = TRUE), n_iter = 1000, burnin = 0, step = 0,
                   return_atoms = TRUE)
    a0 <- vapply(fit$atoms, function(d) d$alpha0, 0)
    expect_gt(sum(a0 == 2), 0)
    expect_true(all(is.finite(fit$log_p)))
  }
})

test_that("packed factors equal a fresh factor after long runs of moves, tentative moves and updates", {
  skip_if_no_harness()
  same_slots <- function(a, b, tol) {
    # Pitman-Yor slots are numbered differently after a rebuild
    key <- function(l) order(vapply(l, function(s) s$mean[1], 0))
    a <- a[key(a)]
    b <- b[key(b)]
    for (k in seq_along(a)) {
      expect_equal(a[[k]]$chol, b[[k]]$chol, tolerance = tol)
      expect_equal(a[[k]]$hld, b[[k]]$hld, tolerance = tol)
      expect_equal(a[[k]]$mean, b[[k]]$mean, tolerance = tol)
    }
  }
  for (cls in mgd_classes) {
    set.seed(7)
    r <- h_mgd_gibbs(cls, mpar(cls), 200, TRUE, 0)
    expect_equal(r$log_post, r$rebuilt, tolerance = 1e-9)
    same_slots(r$slots, r$rebuilt_slots, 1e-9)
    # informed proposals move an observation tentatively to every other component and back
    set.seed(8)
    r <- h_mgd_gibbs(cls, mpar(cls, flags = 0), 2000, FALSE, 3)
    expect_equal(r$log_post, r$rebuilt, tolerance = 1e-8)
    same_slots(r$slots, r$rebuilt_slots, 1e-8)
  }
  # strongly correlated data in D = 4 on a large scale with a small B0, and long runs of
  # tentative moves: a rank-one change that would lose the factor's precision is
  # replaced by a rebuild from the statistics, and nothing fails
  set.seed(9)
  z <- rnorm(30)
  Y <- cbind(z, z + 0.05 * rnorm(30), -z + 0.05 * rnorm(30), rnorm(30)) * 1e3
  p <- list(Y = Y, K = 3, alpha = 1, mu0 = rep(0, 4), lambda0 = 0.01, alpha0 = 4.5, B0 = diag(0.01, 4),
            allocation = rep(0:2, 10))
  r <- h_mgd_gibbs("MGauss", p, 1000, FALSE, 3)
  expect_equal(r$log_post, r$rebuilt, tolerance = 1e-7)
  same_slots(r$slots, r$rebuilt_slots, 1e-7)
})

test_that("data far from zero keep exact statistics (centred scatter)", {
  skip_if_no_harness()
  set.seed(12)
  Y <- rbind(matrix(rnorm(20, 0, 1), 10), matrix(rnorm(20, 3, 1), 10))
  p0 <- list(Y = Y, K = 2, alpha = 1, mu0 = c(0, 0), lambda0 = 0.5, alpha0 = 3, B0 = diag(2),
             allocation = rep(0:1, 10))
  p1 <- modifyList(p0, list(Y = Y + 1e7, mu0 = c(1e7, 1e7)))
  set.seed(13); a <- h_mgd_gibbs("MGauss", p0, 50, FALSE, 1)
  set.seed(13); b <- h_mgd_gibbs("MGauss", p1, 50, FALSE, 1)
  expect_identical(a$allocation, b$allocation)
  expect_equal(b$log_post, a$log_post, tolerance = 1e-6)
  expect_equal(b$log_post, b$rebuilt, tolerance = 1e-6)
  for (k in 1:2) expect_equal(b$slots[[k]]$chol, a$slots[[k]]$chol, tolerance = 1e-6)
})

test_that("a prior mean far from the data: factors exact without forming B_k, also after many moves", {
  skip_if_no_harness()
  # mu0 1e10 and more from the data: c (ybar - mu0)(ybar - mu0)' is 1e17 and more times B0 + S, and B_k
  # formed from it lost B0 + S and failed to factorise ("not positive definite"). The groups lie apart
  # across the direction of mu0, where only B0 + S tells them apart. (The data stay near 0 here, so that
  # their own rounding does not blur the comparison; m0 = mu0 keeps a sampled mu0 far from them.)
  set.seed(41)
  n <- 24
  g <- rep(0:1, n / 2)
  X <- matrix(rnorm(2 * n), n) + cbind(c(-10, 10)[g + 1], c(10, -10)[g + 1])
  for (cls in mgd_classes) for (far in c(1e10, 1e12, 1e15)) {
    info <- paste(cls, far)
    p <- mpar(cls, Y = X, mu0 = c(far, far), m0 = c(far, far), lambda0 = 0.01, alpha0 = 3, B0 = diag(2),
              allocation = g, flags = 0)
    one <- modifyList(p, list(allocation = rep(0, n)))
    d_code <- h_mgd_construct(cls, p)$log_post - h_mgd_construct(cls, one)$log_post
    d_oracle <- mgd_oracle(cls, p, lm_nw_far) - mgd_oracle(cls, one, lm_nw_far)
    expect_equal(d_code, d_oracle, tolerance = 1e-12, info = info)
    # moves with tentative moves keep every factor that of its statistics
    set.seed(42)
    r <- h_mgd_gibbs(cls, modifyList(p, list(allocation = rep(0:1, each = n / 2))), 100, FALSE, 1)
    key <- function(l) l[order(vapply(l, function(s) s$mean[1], 0))]
    for (k in seq_along(r$slots))
      expect_equal(key(r$slots)[[k]][c("chol", "hld")], key(r$rebuilt_slots)[[k]][c("chol", "hld")],
                   tolerance = 1e-12, info = info)
    # the running log_post adds up predictive scores whose posterior mean m_k lies some 1e-3 far from
    # the data, rounded to that scale: within 1e-10 of it at 1e10, and by seed up to 1e-8 at 1e12 (at
    # 1e15 it wanders by 1e-4 and more); a fit's own trace is formed from the components' terms instead
    if (far <= 1e12) expect_equal(r$log_post, r$rebuilt, tolerance = if (far > 1e10) 1e-7 else 1e-9, info = info)
    # the sampled baseline with mu0 kept far: check() against the from-scratch recomputation stays silent
    set.seed(43)
    expect_silent(r <- h_mgd_moves(cls, modifyList(p, list(hyperpar_alpha = 1, hyperpar_delta = 1,
                                                           hyperpar_baseline = 1)), 40, 0))
    expect_equal(r$log_post, r$rebuilt, tolerance = 1e-12, info = info)
    expect_gt(min(r$hyper$mu0), far / 2)
  }
  # B_k with entries near 1e180 is still factorised; beyond the reach of mu0 on the scale of B0 (where
  # the squares of the scores would overflow) the error names mu0, B0 and the remedy
  for (cls in mgd_classes) {
    expect_silent(h_mgd_construct(cls, mpar(cls, mu0 = c(1e90, 0), flags = 0)))
    for (far in c(1e200, 1e308))
      expect_error(h_mgd_construct(cls, mpar(cls, mu0 = c(far, 0), lambda0 = 100, flags = 0)),
                   "too far from the prior mean 'mu0' on the scale of 'B0'.* Set 'mu0' near the data")
  }
})

test_that("rows far from mu0 on the scale of B0: every score a move takes is that of the component's rows", {
  skip_if_no_harness()
  # With the prior-mean term c (ybar - mu0)(ybar - mu0)' 1e20 to 1e30 times B0 + S, a factor of the
  # whole scale matrix keeps little of B0 + S: scores of a member against its own component in place
  # taken from it would be off by up to 0.14 nats, and ordinary scores by up to hundreds. The oracles
  # never form that sum: a row against the other rows of its own component by the chain rule of
  # lm_nw_far, and any row against the rows M of a component by the Student-t predictive, its
  # deviation from the posterior mean whitened by the factor of B0 + S and split along the prior-mean
  # direction.
  chain_oracle <- function(Y, M, i, p) {
    lm <- function(X) lm_nw_far(X, p$mu0, p$lambda0, p$alpha0, p$B0)
    lm(Y[c(M, i), , drop = FALSE]) - lm(Y[M, , drop = FALSE]) + ncol(Y) / 2 * log(pi)
  }
  t_oracle <- function(Y, M, i, p) {
    D <- ncol(Y); n <- length(M); kappa <- p$lambda0 + n; nu <- p$alpha0 + n
    o <- if (n > 0) Y[M[1], ] else p$mu0
    X0 <- sweep(Y[M, , drop = FALSE], 2, o)
    xb0 <- if (n > 0) colMeans(X0) else 0 * o
    R <- chol(p$B0 + crossprod(sweep(X0, 2, xb0)))
    fl <- backsolve(R, (Y[i, ] - o) - xb0, transpose = TRUE)
    u <- backsolve(R, (o - p$mu0) + xb0, transpose = TRUE)
    nv <- sqrt(p$lambda0 * n / kappa) * sqrt(sum(u^2))
    vh <- if (nv > 0) u / sqrt(sum(u^2)) else 0 * u
    a <- sum(fl * vh)
    q <- sum((fl - a * vh)^2) + (a + p$lambda0 / kappa * sqrt(sum(u^2)))^2 / (1 + nv^2)
    lgamma((nu + 1) / 2) - lgamma((nu - D + 1) / 2) - sum(log(diag(R))) - log1p(nv^2) / 2 +
      D / 2 * log(kappa / (kappa + 1)) - (nu + 1) / 2 * log1p(kappa / (kappa + 1) * q)
  }
  blobs <- function(n, D, apart, offset, seed) {
    set.seed(seed)
    g <- rep(0:1, length.out = n)
    list(Y = matrix(rnorm(n * D), n) + outer(g, rnorm(D)) * apart + offset, g = g)
  }
  cases <- list(
    list(D = 10, n = 3, apart = 0, offset = 1e15, mu0 = 0, B0 = 1, K = 2, sweeps = 3),
    list(D = 7, n = 30, apart = 1e10, offset = 1e15, mu0 = 1e15 + 5e12, B0 = 1, K = 3, sweeps = 3),
    list(D = 6, n = 8, apart = 0, offset = 1e14, mu0 = 0, B0 = 1, K = 3, sweeps = 10),
    list(D = 3, n = 16, apart = 30, offset = -1e14, mu0 = 1e13, B0 = 4, K = 3, sweeps = 5))
  for (cs in cases) for (cls in mgd_classes) {
    info <- paste(cls, cs$D, cs$n, cs$apart, cs$offset)
    b <- blobs(cs$n, cs$D, cs$apart, cs$offset, cs$D)
    p <- mpar(cls, Y = b$Y, K = cs$K, alpha = 1, mu0 = rep(cs$mu0, cs$D), lambda0 = 0.01, alpha0 = cs$D + 1,
              B0 = diag(cs$B0, cs$D), allocation = b$g, flags = 0)
    set.seed(cs$n)
    r <- h_mgd_scores(cls, p, cs$sweeps, 1)
    rel <- function(x, y) abs(x - y) / pmax(1, abs(y))
    worst <- c(other = 0, in_place = 0, taken_out = 0)
    for (i in seq_len(cs$n)) {
      own <- which(r$slot == r$slot[i])
      for (j in seq_len(ncol(r$other))) {
        if (j - 1 == r$slot[i]) next
        worst["other"] <- max(worst["other"], rel(r$other[i, j], t_oracle(b$Y, which(r$slot == j - 1), i, p)))
      }
      if (length(own) > 1) {
        ex <- chain_oracle(b$Y, setdiff(own, i), i, p)
        expect_lt(rel(t_oracle(b$Y, setdiff(own, i), i, p), ex), 1e-9)
        if (!is.na(r$in_place[i])) worst["in_place"] <- max(worst["in_place"], rel(r$in_place[i], ex))
        worst["taken_out"] <- max(worst["taken_out"], rel(r$taken_out[i], ex))
      }
    }
    expect_lt(max(worst), 1e-6, label = paste(info, names(worst)[which.max(worst)]))
    if (cs$n == 3) expect_true(all(!is.na(r$in_place[table(r$slot)[as.character(r$slot)] > 1])), info = info)
    if (cls == "MGauss") {  # the certified draw's approximations, within the error they state
      ok <- is.finite(r$approx)
      expect_equal(sum(ok), sum(!is.na(r$other)), label = paste(info, "approximate scores given"))
      expect_true(all(abs(r$approx[ok] - r$other[ok]) <= r$approx_err[ok]), label = paste(info, "approximate scores"))
    }
  }
})

test_that("the certified draw's quick quadratic forms stay within their stated error where |fl|^2 - a^2 cancels", {
  skip_if_no_harness()
  # Two groups of integer rows on the line through mu0 = 0 along (1, ..., 1), the first 2^23 from mu0,
  # the second at the first's posterior mean (2.1e4 nearer mu0). A row of the second, whitened by the
  # first group's factor, lies along that group's prior-mean direction, 6.5e3 long, and its quadratic
  # form is some 1e-12: |fl|^2 - a^2, which the certified draw may take for |fl - a dir|^2, cancels to
  # a few units of 1e-8, and the score would move by as much, where its logarithm is off by 1e-11 at
  # most. Every approximation must stay within the error it states, or a draw could be decided on a
  # wrong score.
  for (D in 2:5) {
    t <- c(2^23, round(2^23 * (1 - 0.01 / 4.01))) + rep(c(-2, -1, 1, 2), each = 2)
    g <- rep(0:1, 4)
    p <- mpar("MGauss", Y = matrix(t, length(t), D), K = 2, alpha = 1, mu0 = rep(0, D), lambda0 = 0.01,
              alpha0 = D + 1, B0 = diag(D), allocation = g, flags = 0)
    r <- h_mgd_scores("MGauss", p, 0, 1)
    expect_equal(r$slot, g, info = D)
    ok <- is.finite(r$approx)
    expect_equal(sum(ok), length(g), info = D)
    expect_true(all(abs(r$approx[ok] - r$other[ok]) <= r$approx_err[ok]), info = D)
  }
})

test_that("rows on a line through mu0 1e12 from it: scores against the other groups exact to 1e-9", {
  skip_if_no_harness()
  # Each group is 4 integer rows at t dir + small offsets (t = 2^40 and 2^41, mu0 = 0): a row of one
  # group lies along the other's offset from mu0, where the deviation f = y - ybar and w = ybar - mu0
  # are nearly parallel and 1e12 long, and the part of f the score needs (across w, in the metric of
  # B0 + S) is some 1e-12 of them. A score that took f in double would be off by up to 4e-7. The oracle
  # splits f = alpha w + g with alpha = (t_y - t) / t dyadic, so that g and every term it adds up are
  # exact or of order one: the integer rows and a mean over 4 of them are exact, and so are B0 + S.
  line_oracle <- function(X, y, alpha, p) {
    D <- ncol(X); n <- nrow(X); kappa <- p$lambda0 + n; nu <- p$alpha0 + n
    xb <- colMeans(X)
    A <- p$B0 + crossprod(sweep(X, 2, xb))
    w <- xb - p$mu0
    g <- (y - xb) - alpha * w
    Aw <- solve(A, w)
    uu <- sum(w * Aw); gw <- sum(g * Aw); un <- sqrt(uu)
    cc <- p$lambda0 * n / kappa
    q <- (sum(g * solve(A, g)) - gw^2 / uu) + (alpha * un + gw / un + p$lambda0 / kappa * un)^2 / (1 + cc * uu)
    lgamma((nu + 1) / 2) - lgamma((nu - D + 1) / 2) - ldet(A) / 2 - log1p(cc * uu) / 2 +
      D / 2 * log(kappa / (kappa + 1)) - (nu + 1) / 2 * log1p(kappa / (kappa + 1) * q)
  }
  dir <- c(1, -2, 3)
  t <- c(2^40, 2^41)
  offsets <- rbind(c(3, 1, -2), c(-1, 4, 0), c(2, -3, 5), c(0, 2, -1), c(-2, 0, 1), c(1, 1, 3), c(4, -1, 0),
                   c(-3, 2, -2))
  g <- rep(0:1, each = 4)
  Y <- outer(t[g + 1], dir) + offsets
  for (cls in mgd_classes) {
    p <- mpar(cls, Y = Y, K = 2, alpha = 1, mu0 = c(0, 0, 0), lambda0 = 0.01, alpha0 = 4, B0 = diag(3),
              allocation = g, flags = 0)
    r <- h_mgd_scores(cls, p, 0, 0)
    expect_equal(r$slot, g)
    for (i in seq_len(nrow(Y))) {
      other <- 1 - g[i]
      ex <- line_oracle(Y[g == other, ], Y[i, ], (t[g[i] + 1] - t[other + 1]) / t[other + 1], p)
      expect_lt(abs(r$other[i, other + 1] - ex) / max(1, abs(ex)), 1e-9, label = paste(cls, "row", i))
    }
  }
})

test_that("dense fits with the prior mean 1e10 and more from the data run, finite and Pitman-Yor", {
  set.seed(5)
  ym <- matrix(rnorm(40), 20) + rep(c(-3, 3), 10)
  for (sampled in c(FALSE, TRUE)) for (K in c(2, 0)) {
    sp <- specify_model("MGaussian", dense = TRUE, alpha0 = 3, hyperpar_baseline = sampled, nu0 = 3)
    set.seed(6)
    fit <- torvane_off_scale(ym + 1e10, K, sp, specify_sampler(gibbs = TRUE), n_iter = 50, burnin = 10, step = 0,
                             return_atoms = TRUE)
    expect_true(all(is.finite(fit$log_p)))
    expect_true(all(is.finite(unlist(fit$atoms))))
  }
  # groups apart across the offset, which the posterior tells apart by some 20 nats (lm_nw_far): the
  # split-merge moves find them from one cluster
  set.seed(5)
  n <- 40
  g <- rep(1:2, n / 2)
  X <- matrix(rnorm(2 * n), n) + cbind(c(-10, 10)[g], c(10, -10)[g])
  set.seed(7)
  fit <- torvane_off_scale(X + 1e10, 0, specify_model("MGaussian", dense = TRUE, alpha0 = 3, alpha = 1),
                           specify_sampler(gibbs = TRUE, SAM = TRUE), n_iter = 100, burnin = 20, step = 0,
                           return_partitions = TRUE)
  exact <- apply(fit$c, 1, function(cl) length(unique(cl)) == 2 && all(table(cl, g) %in% c(0, n / 2)))
  expect_gt(mean(exact), 0.5)
})

test_that("groups far apart and data far from zero: the running log posterior equals a fresh computation on the same partition", {
  # A random start mixes rows of two groups 1e7 or 1e8 apart. Taking the last far row out
  # of a component leaves a rounding of 1e-16 times the squared distance in its scatter, and
  # a mixed component's B0 + S formed in double precision keeps little of the spread within
  # the groups: a kernel that kept either would end its running log posterior 0.2 to 100
  # nats from the fresh one, or stop on a B0 + S that is not positive definite.
  far_groups <- function(L, seed) {
    set.seed(seed)
    cbind(c(rnorm(50), rnorm(50, L)), c(rnorm(50), rnorm(50, L)))
  }
  truth <- rep(1:2, each = 50)
  for (L in c(1e7, 1e8)) for (seed in 1:3) {
    info <- paste(L, seed)
    Y <- far_groups(L, seed)
    m <- specify_model("MGaussian", dense = TRUE, mu0 = colMeans(Y), alpha0 = 3)
    set.seed(10 + seed)
    f <- torvane_off_scale(Y, 2, m, specify_sampler(gibbs = TRUE), n_iter = 50, burnin = 50, step = 0)
    cl <- as.vector(f$c)
    expect_true(all(table(cl, truth) %in% c(0, 50)), info = info)
    # a fit started from the final partition scores it from scratch (the groups are too
    # far apart for its first sweep to move a row)
    g <- torvane_off_scale(Y, 2, m, specify_sampler(gibbs = TRUE), initial_partition = cl + 1, n_iter = 1, burnin = 0, step = 0)
    expect_identical(as.vector(g$c), cl, info = info)
    expect_lt(abs(f$log_p[50] - g$log_p[1]), 1e-4, label = info)
  }
  # the same through every slot operation of the Pitman-Yor kernel: tentative moves,
  # clusters opened and closed, and split-merge proposals (merges and copies of slots)
  Y <- far_groups(1e7, 4)
  m <- specify_model("MGaussian", dense = TRUE, mu0 = colMeans(Y), alpha0 = 3, alpha = 1)
  set.seed(14)
  f <- torvane_off_scale(Y, 0, m, specify_sampler(gibbs = TRUE, SAM = TRUE), initial_partition = rep(1:3, length.out = 100),
                         n_iter = 30, burnin = 0, step = 0, return_partitions = TRUE)
  set.seed(15)
  g <- torvane_off_scale(Y, 0, m, specify_sampler(gibbs = TRUE), initial_partition = f$c[30, ] + 1, n_iter = 1, burnin = 0,
                         step = 0)
  expect_true(all(table(f$c[30, ], truth) %in% c(0, 50)))
  expect_lt(abs(f$log_p[30] - g$log_p[1]), 1e-4)
  # Against B0 = I, a component of 2 to D - 1 rows of spread 1e6-1e8 has a scatter of rank below D
  # at 1e12-1e16. A removal from it (rotation form) took a whole direction out by a hyperbolic
  # rotation, leaving that direction with the rounding of the rows: off by 0.1-20 nats at D = 4-6.
  # Data 1e9-1e12 from zero with unit spread (mu0 at their mean) lost digits of their scatter in
  # every Welford step of a mean held as it stands: off by 1e-5 to 0.2 of the log posterior.
  fresh <- function(Y, K, m, p) torvane_off_scale(Y, K, m, specify_sampler(gibbs = TRUE), initial_partition = p,
                                                  n_iter = 1, burnin = 0, thin = 0, step = 0)$log_p[1]
  cases <- list(
    list(D = 6, n = 20, K = 5, spread = 1e7, offset = 0, kind = "two", sampler = specify_sampler(gibbs = TRUE)),
    list(D = 4, n = 60, K = 5, spread = 1e6, offset = 0, kind = "two", sampler = specify_sampler(gibbs = TRUE)),
    list(D = 6, n = 60, K = 5, spread = 1e8, offset = 0, kind = "blob", sampler = specify_sampler()),
    list(D = 4, n = 60, K = 5, spread = 1, offset = 1e12, kind = "blob", sampler = specify_sampler(gibbs = TRUE)),
    list(D = 4, n = 40, K = 0, spread = 1e7, offset = 0, kind = "two",
         sampler = specify_sampler(gibbs = TRUE, SAM = TRUE)),
    list(D = 3, n = 40, K = 0, spread = 1, offset = 1e12, kind = "two", sampler = specify_sampler(SAM = TRUE)))
  for (cs in cases) {
    info <- paste(cs$D, cs$K, cs$spread, cs$offset, cs$kind)
    set.seed(2)
    two <- rep(1:2, length.out = cs$n)
    Yc <- (matrix(rnorm(cs$n * cs$D), cs$n) + if (cs$kind == "two") 5 * (two == 2) else 0) * cs$spread + cs$offset
    mc <- specify_model("MGaussian", dense = TRUE, alpha0 = cs$D + 1, mu0 = rep(cs$offset, cs$D), alpha = 1)
    if (cs$K > 0) mc$alpha <- rep(1, cs$K)
    set.seed(3)
    fc <- torvane_off_scale(Yc, cs$K, mc, cs$sampler, n_iter = 40, burnin = 0, step = 0, return_partitions = TRUE)
    rel <- vapply(1:40, function(t) {
      p <- if (cs$K > 0) fc$c[t, ] + 1 else match(fc$c[t, ], unique(fc$c[t, ]))
      ex <- fresh(Yc, cs$K, mc, p)
      (fc$log_p[t] - ex) / max(1, abs(ex))
    }, 0)
    expect_lt(max(abs(rel)), 1e-6, label = info)
  }
  skip_if_no_harness()
  set.seed(5)
  a0 <- sample(0:1, 100, TRUE)
  for (cls in mgd_classes) {
    p <- mpar(cls, Y = Y, mu0 = colMeans(Y), lambda0 = 0.01, alpha0 = 3, B0 = diag(2), allocation = a0, flags = 0)
    set.seed(16)
    r <- h_mgd_gibbs(cls, p, 6, FALSE, 1)
    expect_lt(abs(r$log_post - r$rebuilt), 1e-5, label = cls)
  }
})

test_that("a change of coordinates by an integer shear leaves the log posterior of every recorded partition as it is", {
  # y -> T'y with det T = 1 and B0 -> T'B0 T, mu0 -> T'mu0 leaves every marginal likelihood as it is.
  # On integer rows below 2^53 the sheared rows are exact doubles, so the log posterior of a partition
  # must not move with the coordinates. Groups apart along the first axis are held exactly in double
  # precision; sheared, they lie apart along a slanted direction, where each rounding of a centred row
  # moved the spread within the groups by 1e-16 of the distance: the log posterior from scratch was
  # off by 1.5e-5 of its size, and the running one by up to 4e-5 (groups 2^37 apart), or 2.4e-6 for
  # collinear rows 1e12 long.
  shear <- function(D) { T <- diag(D); T[upper.tri(T)] <- rep_len(c(1, -2, 3), D * (D - 1) / 2); T }
  fresh <- function(Y, K, m, p) torvane_off_scale(Y, K, m, specify_sampler(gibbs = TRUE), initial_partition = p,
                                                  n_iter = 1, burnin = 0, thin = 0, step = 0)$log_p[1]
  cases <- list(
    list(name = "groups 2^37 apart", D = 7, n = 8, K = 20, seed = 1, iter = 300,
         sampler = specify_sampler(reversible = TRUE, informed = TRUE, g = 0),
         rows = function(n, D) 2^30 + outer(rep(0:2, length.out = n), c(2^37, rep(0, D - 1))) +
           matrix(round(8 * rnorm(n * D)), n)),
    list(name = "collinear rows 1e12 long", D = 3, n = 20, K = 2, seed = 2, iter = 10,
         sampler = specify_sampler(gibbs = TRUE),
         rows = function(n, D) cbind(round(1e6 * rnorm(n)) * 2^20, matrix(0, n, D - 1))),
    list(name = "Pitman-Yor, groups 2^36 apart", D = 4, n = 12, K = 0, seed = 3, iter = 60,
         sampler = specify_sampler(gibbs = TRUE, SAM = TRUE),
         rows = function(n, D) outer(rep(0:1, length.out = n), c(2^36, rep(0, D - 1))) +
           matrix(round(4 * rnorm(n * D)), n)))
  for (cs in cases) {
    set.seed(cs$seed)
    Y <- cs$rows(cs$n, cs$D)
    T <- shear(cs$D)
    mu0 <- round(colMeans(Y))
    m <- specify_model("MGaussian", dense = TRUE, alpha0 = cs$D + 1, mu0 = mu0, B0 = diag(cs$D), alpha = 1)
    ms <- specify_model("MGaussian", dense = TRUE, alpha0 = cs$D + 1, mu0 = as.vector(mu0 %*% T),
                        B0 = t(T) %*% T, alpha = 1)
    if (cs$K > 0) m$alpha <- ms$alpha <- rep(1, cs$K)
    set.seed(cs$seed)
    f <- torvane_off_scale(Y %*% T, cs$K, ms, cs$sampler, n_iter = cs$iter, burnin = 0, step = 0, return_partitions = TRUE)
    keep <- unique(c(1:10, round(seq(1, cs$iter, length.out = 10))))
    rel <- vapply(keep, function(t) {
      p <- if (cs$K > 0) f$c[t, ] + 1 else match(f$c[t, ], unique(f$c[t, ]))
      aligned <- fresh(Y, cs$K, m, p)
      c(f$log_p[t] - aligned, fresh(Y %*% T, cs$K, ms, p) - aligned) / max(1, abs(aligned))
    }, c(0, 0))
    expect_lt(max(abs(rel[1, ])), 1e-9, label = paste(cs$name, "running"))
    expect_lt(max(abs(rel[2, ])), 1e-9, label = paste(cs$name, "from scratch"))
    if (identical(cs$K, 2)) {
      # a Gibbs sweep that moves no row leaves every component, and so the log posterior, as it was
      # (this guards against rows taken out to be scored and put back leaving them a few roundings away)
      still <- which(rowSums(f$c[-1, ] != f$c[-cs$iter, ]) == 0)
      expect_gt(length(still), 3)
      expect_identical(f$log_p[still + 1], f$log_p[still], label = cs$name)
    }
  }
})

test_that("the log posterior of Pitman-Yor split-merge fits does not drift", {
  # Guards against a log posterior kept as a running total of each accepted split or merge: it carries
  # the rounding of factors rebuilt later, and on these four rows drifts 0.12 below the exact value
  # within 1e5 sweeps.
  X <- structure(c(44721.2976190476, 44990.3452380952, 45257.6904761905, -581377.261904762,
                   -22360.6071428571, -22493.7142857143, -22629.9523809524, 290689.345238095), dim = c(4L, 2L))
  m <- specify_model("MGaussian", dense = TRUE, mu0 = c(0, 0), lambda0 = 0.01, alpha0 = 2, B0 = diag(2), alpha = 1,
                     delta = 0.25)
  set.seed(3)
  f <- torvane_off_scale(X, 0, m, specify_sampler(gibbs = TRUE, SAM = TRUE, n_restricted_steps = 3, thin_SAM = 2),
                         initial_partition = c(1, 1, 1, 1), n_iter = 1e5, burnin = 0, step = 0, return_partitions = TRUE)
  key <- apply(f$c, 1, function(p) paste(match(p, unique(p)), collapse = ""))
  exact <- vapply(unique(key), function(k) {
    torvane_off_scale(X, 0, m, specify_sampler(gibbs = TRUE), initial_partition = as.integer(strsplit(k, "")[[1]]), n_iter = 1,
                      burnin = 0, thin = 0, step = 0)$log_p[1]
  }, 0)
  rel <- (f$log_p - exact[key]) / pmax(1, abs(exact[key]))
  expect_gt(length(unique(key)), 2)
  expect_lt(max(abs(rel)), 1e-6)
  expect_lt(max(abs(rel[9e4:1e5])), 1e-6)
})

test_that("sampled baselines on data in the thousands and beyond: no factorisation stops, no library warnings", {
  # A sampled B0 is on the data's scale along some directions and near its prior along
  # others: an empty component's precision drawn from it loses its weak direction if it is
  # formed and factorised again for the component mean (the fit stops on "chol():
  # decomposition failed" at spreads of 1e5); the B0 update must give the matrix library
  # nothing to warn of; and B0 must factorise the same way wherever the chain takes it.
  cases <- list(
    list(D = 3, scale = 1e5, seed = 3, sampler = NULL, atoms = FALSE),
    list(D = 3, scale = 1e4, seed = 9, sampler = specify_sampler(gibbs = TRUE), atoms = TRUE),
    list(D = 6, scale = 1e5, seed = 1, sampler = specify_sampler(gibbs = TRUE), atoms = FALSE),
    list(D = 3, scale = 1e7, seed = 2, sampler = specify_sampler(gibbs = TRUE), atoms = TRUE))
  for (cs in cases) {
    info <- paste(cs$D, cs$scale, cs$seed)
    set.seed(cs$seed)
    Y <- rbind(matrix(rnorm(20 * cs$D), 20), matrix(rnorm(20 * cs$D), 20) + 5) * cs$scale
    m <- specify_model("MGaussian", dense = TRUE, hyperpar_baseline = TRUE, nu0 = cs$D, alpha0 = cs$D + 0.01)
    printed <- utils::capture.output(type = "message", {
      fit <- torvane(Y, K = 5, model_spec = m, sampler_spec = cs$sampler, n_iter = 200, burnin = 100, step = 0,
                     return_atoms = cs$atoms)
    })
    expect_identical(printed, character(0), info = info)
    expect_true(all(is.finite(fit$log_p)), info = info)
    if (cs$atoms) expect_true(all(is.finite(unlist(fit$atoms))), info = info)
  }
})

test_that("sampled baselines on groups of very different spreads run to the end", {
  # Groups of sd 1, sd 1e10 and sd 1 at 1e7 from the first: a rebuild of a component from its rows
  # checks the running mean against the rows' own, and needs a floor for the rounding the mean takes
  # at every step (7e-12 against 7e-20); without it the rebuild drops the member log and the fit
  # stops ("not positive definite") on each of these.
  D <- 4
  for (seed in 1:3) {
    set.seed(seed)
    Y <- rbind(matrix(rnorm(50 * D), 50), matrix(rnorm(50 * D, 0, 1e10), 50), matrix(rnorm(50 * D), 50) + 1e7) + 1e6
    m <- specify_model("MGaussian", dense = TRUE, hyperpar_baseline = TRUE, nu0 = D + 2, mu0 = colMeans(Y),
                       B0 = diag(apply(Y, 2, var)), alpha0 = D + 0.01, alpha = 1)
    set.seed(seed)
    fit <- torvane(Y, 0, m, specify_sampler(reversible = TRUE, informed = TRUE, g = 1), n_iter = 100, burnin = 0,
                   step = 0)
    expect_true(all(is.finite(fit$log_p)), info = seed)
  }
})

test_that("parameter draws: keys, shapes, Wishart and normal means", {
  skip_if_no_harness()
  N <- 4000
  for (cls in mgd_classes) {
    inf <- startsWith(cls, "inf_")
    p <- mpar(cls)
    set.seed(21)
    r <- h_mgd_save(cls, p, N)
    expect_equal(r$changed, 0)
    d1 <- r$draws[[1]]
    expect_named(d1, c("w", "mu", "Prec", "alpha", if (inf) "delta", "mu0", "lambda0", "alpha0", "B0"))
    expect_equal(dim(d1$w), c(3 + inf, 1))
    expect_equal(dim(d1$mu), c(2, 3))
    expect_equal(dim(d1$Prec), c(2, 2, 3))
    expect_equal(dim(d1$B0), c(2, 2))
    expect_named(h_mgd_save(cls, mpar(cls, flags = 0), 1)$draws[[1]], c("w", "mu", "Prec"))
    gr <- groups_of(p, inf)
    for (k in 1:3) {
      post <- nw_post(gr[[k]], p$mu0, p$lambda0, p$alpha0, p$B0)
      W <- solve(post$B)
      P <- sapply(r$draws, function(d) as.vector(d$Prec[, , k]))
      # Wishart(nu, W): mean nu W, var of entry (i, j) nu (W_ij^2 + W_ii W_jj)
      se <- sqrt(post$nu * (as.vector(W)^2 + outer(diag(W), diag(W))[1:4])) / sqrt(N)
      expect_true(all(abs(rowMeans(P) - post$nu * as.vector(W)) < 5 * se), info = paste(cls, k))
      M <- sapply(r$draws, function(d) d$mu[, k])
      # marginal of mu: Student-t, covariance B / (kappa (nu - D - 1))
      se_m <- sqrt(diag(post$B) / (post$kappa * (post$nu - 3))) / sqrt(N)
      expect_true(all(abs(rowMeans(M) - post$mean) < 5 * se_m), info = paste(cls, k))
    }
  }
})

test_that("the B0 update targets its full conditional under the Wishart prior on B0^-1", {
  skip_if_no_harness()
  # D = 1: the conditional density of b = B0 is b^((S a - nu0 - 2) / 2) exp(-(P b + Psi0 / b) / 2)
  for (case in list(c(S = 3, a = 2.5, nu0 = 4, P = 1.7, Psi = 2), c(S = 1, a = 1.2, nu0 = 6, P = 50, Psi = 0.1))) {
    dens <- function(b) exp((case[["S"]] * case[["a"]] - case[["nu0"]] - 2) / 2 * log(b) -
                              (case[["P"]] * b + case[["Psi"]] / b) / 2)
    Z <- integrate(dens, 0, Inf)$value
    eb <- integrate(function(b) b * dens(b), 0, Inf)$value / Z
    elb <- integrate(function(b) log(b) * dens(b), 0, Inf)$value / Z
    set.seed(14)
    b <- unlist(h_mgd_B0_chain(matrix(eb), matrix(case[["P"]]), case[["S"]], case[["a"]], case[["nu0"]],
                               matrix(case[["Psi"]]), 20000))
    bse <- function(x) sd(colMeans(matrix(x, ncol = 50))) / sqrt(50)
    expect_lt(abs(mean(b) - eb), 4 * bse(b))
    expect_lt(abs(mean(log(b)) - elb), 4 * bse(log(b)))
  }
})

test_that("joint distribution: hyperparameters and allocations sampled with redrawn data follow their prior", {
  skip_if_no_harness()
  # Alternating data drawn from the model with sampler sweeps leaves the prior
  # invariant; the marginals of the sampled quantities must match it.
  bm <- function(x, b = 40) { v <- colMeans(matrix(x[seq_len(b * floor(length(x) / b))], ncol = b)); sd(v) / sqrt(b) }
  check_mean <- function(x, m, label) expect_lt(abs(mean(x) - m), 4.5 * bm(x) + 1e-3, label = label)
  Psi0 <- matrix(c(2, 0.5, 0.5, 1), 2)
  nu0 <- 5
  joint_par <- function(cls, A1, A2) {
    inf <- startsWith(cls, "inf_")
    list(Y = matrix(rnorm(10), 5, 2), K = 2, alpha = if (inf) 1 else 1.5, delta = 0.3, mu0 = c(0.5, -0.5),
         lambda0 = 1, alpha0 = 3.5, B0 = solve(nu0 * solve(Psi0)), a0 = if (inf) 0.2 else 3,
         b0 = if (inf) 3 else 2, lwr_bound = 0.05, upr_bound = 0.7, m0 = c(0.5, -0.5), V0 = 0.5, L1 = 4,
         L2 = 4, A1 = A1, A2 = A2, nu0 = nu0, Psi0 = Psi0, allocation = c(0, 0, 1, 1, 0),
         hyperpar_alpha = 1, hyperpar_delta = 1, hyperpar_baseline = 1)
  }
  for (cls in mgd_classes) {
    inf <- startsWith(cls, "inf_")
    p <- joint_par(cls, 4, 2)
    set.seed(if (inf) 62 else 61)
    h <- h_mgd_joint(cls, p, 30000)[-(1:200), ]
    check_mean(h[, "alpha"], if (inf) (0.2 + 3) / 2 else 3 / 2, paste(cls, "alpha"))
    if (inf) check_mean(h[, "delta"], (0.05 + 0.7) / 2, "delta")
    check_mean(h[, "lambda0"], 1, paste(cls, "lambda0"))
    check_mean(h[, "alpha0"], 2 + 2, paste(cls, "alpha0"))
    check_mean(h[, "mu01"], 0.5, paste(cls, "mu0[1]"))
    check_mean(h[, "mu02"], -0.5, paste(cls, "mu0[2]"))
    check_mean((h[, "mu02"] + 0.5)^2, 0.5, paste(cls, "var mu0[2]"))
    # B0^-1 ~ Wishart(nu0, Psi0^-1): mean nu0 Psi0^-1, and E log (B0^-1)_11 = log S_11 + digamma(nu0 / 2) + log 2
    W <- t(apply(h[, c("B01", "B02", "B03", "B04")], 1, function(b) solve(matrix(b, 2))))
    S <- solve(Psi0)
    for (j in 1:4) check_mean(W[, j], nu0 * S[j], paste(cls, "B0^-1 entry", j))
    check_mean(log(W[, 1]), log(S[1, 1]) + digamma(nu0 / 2) + log(2), paste(cls, "log B0^-1 [1,1]"))
    # the partition: probability that all 5 observations share one component
    a <- h[, "alpha"]
    p_one <- if (inf) {
      d <- h[, "delta"]
      exp(lgamma(a + 1) + lgamma(5 - d) - lgamma(a + 5) - lgamma(1 - d))
    } else {
      2 * exp(lgamma(2 * a) + lgamma(a + 5) - lgamma(a) - lgamma(2 * a + 5))
    }
    one <- (h[, "clusters"] == 1) * 1
    expect_lt(abs(mean(one) - mean(p_one)), 4.5 * bm(one) + 0.005, label = paste(cls, "one cluster"))
  }
  # The default prior of alpha0 - D = r, Gamma(0.1, 0.1), puts 2.6 % of its mass below 1e-15, where
  # alpha0 itself rounds to D (the spacing of doubles at D = 2 is 4.4e-16): the state log r must keep
  # the prior there too. E log r = digamma(0.1) - log(0.1); the long left tail of log r (sd 10) mixes
  # slowly, so its batch means use 20 batches.
  for (cls in mgd_classes) {
    inf <- startsWith(cls, "inf_")
    set.seed(if (inf) 64 else 63)
    h <- h_mgd_joint(cls, joint_par(cls, 0.1, 0.1), 50000)[-(1:200), ]
    expect_gt(sum(h[, "alpha0"] == 2), 0)
    lr <- h[, "log_alpha0_excess"]
    expect_lt(abs(mean(lr) - (digamma(0.1) - log(0.1))), 4.5 * bm(lr, 20), label = paste(cls, "E log r"))
    low <- (lr < log(1e-15)) * 1
    expect_lt(abs(mean(low) - pgamma(1e-15, 0.1, 0.1)), 4.5 * bm(low, 20) + 0.002,
              label = paste(cls, "P(r < 1e-15)"))
    check_mean(h[, "lambda0"], 1, paste(cls, "lambda0, default prior of alpha0"))
  }
})

test_that("constructors refuse baseline values outside the model", {
  skip_if_no_harness()
  bad <- list(
    list(list(alpha0 = 1), "'alpha0' must exceed D - 1"),
    list(list(alpha0 = 2, hyperpar_baseline = 1), "'alpha0' must exceed D = 2"),
    list(list(nu0 = 0.5, hyperpar_baseline = 1), "'nu0' must exceed D - 1"),
    list(list(mu0 = c(0, 0, 0)), "'mu0' must hold one value per data column"),
    list(list(B0 = diag(3)), "'B0' must be a D x D matrix"),
    list(list(B0 = matrix(c(1, 2, 2, 1), 2)), "'B0' \\(baseline scale matrix\\) must be positive definite\\.$"),
    list(list(Psi0 = matrix(c(1, 2, 2, 1), 2), hyperpar_baseline = 1),
         "'Psi0' \\(scale matrix of the prior of B0\\) must be positive definite\\.$"),
    list(list(lambda0 = 0), "'lambda0' must be positive"))
  for (cls in mgd_classes) for (b in bad)
    expect_error(h_mgd_construct(cls, do.call(mpar, c(list(cls, flags = 0), b[[1]]))), b[[2]], info = b[[2]])
})

test_that("Pitman-Yor Gibbs moves on inf_MGauss sample the exact partition posterior", {
  skip_if_no_harness()
  X <- rbind(c(-1.2, 0.4), c(-0.8, 0.9), c(1.1, -0.3), c(1.9, 0.2))
  B0 <- matrix(c(1.2, 0.3, 0.3, 0.7), 2)
  p <- list(Y = X, alpha = 0.8, delta = 0.2, mu0 = c(0.2, 0.1), lambda0 = 0.5, alpha0 = 3, B0 = B0,
            allocation = c(0, 0, 0, 0))
  states <- set_partitions(4)
  lp <- apply(states, 1, function(cl) log_eppf(cl, 0.8, 0.2) +
                sum(vapply(seq_len(max(cl)), function(k)
                  lm_normal_wishart(X[cl == k, , drop = FALSE], p$mu0, p$lambda0, p$alpha0, B0), 0)))
  post <- exp(lp - max(lp))
  post <- post / sum(post)
  set.seed(15)
  r <- h_mgd_gibbs_trace("inf_MGauss", p, 40000)
  idx <- match(state_key(first_appearance(r$allocation)), state_key(states))
  expect_false(anyNA(idx))
  expect_mc_match(outer(idx, seq_len(nrow(states)), "==") * 1, post, "inf_MGauss Gibbs")
  d <- r$log_post - lp[idx]
  expect_lt(max(d) - min(d), 1e-8)
})

test_that("sampled baselines on data spread 1e8 along a line run to the end with every sampler", {
  # a sampled B0 some 1e4 times the scatter and ill-conditioned: parameter draws that formed B0 + S again
  # in double precision would stop ("not positive definite") in most seeds
  far_line <- function(n, D, sc, seed) {
    set.seed(seed)
    g <- rep(1:3, length.out = n)[sample.int(n)]
    matrix(rnorm(n * D), n) + outer(c(0, 1, -1)[g], rnorm(D)) * sc
  }
  Y <- far_line(8, 7, 1e8, 594474)
  m <- specify_model("MGaussian", dense = TRUE, hyperpar_baseline = TRUE, nu0 = 6.5, B0 = diag(1e16, 7),
                     alpha0 = 7.01)
  for (sp in list(specify_sampler(informed = TRUE, g = 1), specify_sampler(reversible = TRUE)))
    for (seed in 1:2) {
      set.seed(seed)
      fit <- torvane(Y, 2, m, sp, n_iter = 1000, burnin = 50, step = 0, return_atoms = TRUE)
      expect_true(all(is.finite(fit$log_p)))
      expect_true(all(is.finite(unlist(lapply(fit$atoms, `[[`, "Prec")))))
    }
})

test_that("a B0 too ill-conditioned for a factor in double precision: scores as exact as where it is diagonal", {
  skip_if_no_harness()
  # A sampled B0 takes the data's offset from mu0 along one direction (condition numbers of 1e17 and
  # more); a given one may be ill-conditioned too. Formed, or factorised in double precision, such a B0
  # loses its weak directions: the scores of components built from it would be off by 1e-8 here, and
  # by 1e-4 and more with a sampled B0 rounded to a matrix. The exact change of coordinates y = T x (T
  # integer, unimodular) maps the model with B0 = T diag(b) T' onto the one with B0 = diag(b), which
  # double precision holds exactly, and leaves every score and the log posterior as they are.
  T <- rbind(c(1, 0, 0, 0), c(2, 1, 0, 0), c(-1, 3, 1, 0), c(1, -2, 1, 1))
  b <- 2^c(46, -4, -6, -6)
  set.seed(61)
  n <- 14
  g <- rep(0:1, length.out = n)
  X <- round(8 * (matrix(rnorm(n * 4), n) + outer(g, c(0, 3, -3, 2)))) / 8
  X[, 1] <- X[, 1] * 2^22  # the data on B0's scale in each direction
  mu0 <- c(2^23, 1, -1, 0.5)
  for (cls in mgd_classes) {
    px <- mpar(cls, Y = X, K = 3, alpha = 1, mu0 = mu0, lambda0 = 0.25, alpha0 = 6, B0 = diag(b),
               allocation = g, flags = 0)
    py <- modifyList(px, list(Y = X %*% t(T), mu0 = as.vector(T %*% mu0), B0 = T %*% diag(b) %*% t(T)))
    expect_identical(py$B0, t(py$B0))
    expect_equal(h_mgd_construct(cls, py)$log_post, h_mgd_construct(cls, px)$log_post, tolerance = 1e-12,
                 info = cls)
    set.seed(62); rx <- h_mgd_scores(cls, px, 3, 1)
    set.seed(62); ry <- h_mgd_scores(cls, py, 3, 1)
    expect_identical(ry$slot, rx$slot)
    rel <- function(a, e) { d <- abs(a - e) / pmax(1, abs(e)); if (all(is.na(d))) 0 else max(d, na.rm = TRUE) }
    expect_lt(rel(ry$other, rx$other), 1e-10, label = paste(cls, "other"))
    expect_lt(rel(ry$taken_out, rx$taken_out), 1e-10, label = paste(cls, "taken out"))
    expect_lt(rel(c(rx$in_place, ry$in_place), c(rx$taken_out, rx$taken_out)), 1e-10, label = paste(cls, "in place"))
    if (cls == "inf_MGauss") expect_lt(rel(ry$prior, rx$prior), 1e-10, label = "prior")
  }
})

test_that("sampled baselines: the factor each component's draws take keeps B^-1 in every direction", {
  skip_if_no_harness()
  # F with F F' = B^-1, checked as F' B F = I in double-double arithmetic: max |eigenvalue - 1| is the
  # error in every direction, the weak one along the component's offset from mu0 included (1e-24 of the
  # strong ones at 1e12 from mu0). A dense factor of B^-1 in double precision kept that direction only
  # to eps |v| of itself, |v| the whitened offset (2e-5 at 1e12), and so did one whose offset was
  # whitened in double precision.
  set.seed(63)
  D <- 3
  base <- c(0.6, -0.8, 0.35) * 1e12  # rounded to doubles: rows base + z are exact
  Z <- matrix(c(1, 0, 2, -1,  0, 1, 1, 2,  3, -1, 0, 1), 4)
  far <- sweep(Z, 2, base, "+")
  apart <- sweep(rbind(Z[1:2, ], Z[3:4, ] + 1e7), 2, base, "+")  # two groups 1e7 apart: the rotation form
  near <- matrix(c(0.5, -1, 0.25, 1.5, 0, 2, -0.5, 1), 4, 2)[, c(1, 2, 1)]
  for (cls in mgd_classes) for (case in list(far, apart)) {
    Y <- rbind(case, near)
    g <- rep(0:1, each = 4)
    p <- mpar(cls, Y = Y, K = 3, alpha = 1, mu0 = rep(0, D), lambda0 = 0.5, alpha0 = D + 1, B0 = diag(D),
              allocation = g, flags = 0)
    Fs <- h_mgd_held_factors(cls, p)
    for (k in seq_along(Fs)) {
      rows <- Y[g == k - 1, , drop = FALSE]
      F <- Fs[[k]]
      n <- nrow(rows)
      # F' B F = F' F + (X F)' (X F) + c (w' F)' (w' F), B = I + S + c w w', w = ybar - mu0, X the rows
      # centred exactly (their mean is dyadic here); c scales w' F, never w (whose rounding would
      # undo the cancellation in w' F)
      X <- dd_matmul(dd_t(F), F)
      if (n > 0) {
        centred <- sweep(rows, 2, colMeans(rows))
        stopifnot(identical(sweep(centred, 2, colMeans(rows), "+"), rows))
        w <- dd_two_sum(colSums(rows) / n, -p$mu0)
        XF <- dd_matmul(centred, F)
        wF <- dd_matmul(dd_t(list(hi = matrix(w$hi), lo = matrix(w$lo))), F)
        cw <- p$lambda0 * n / (p$lambda0 + n)
        X <- dd_add(dd_add(X, dd_matmul(dd_t(XF), XF)), dd_matmul(dd_t(wF), list(hi = wF$hi * cw, lo = wF$lo * cw)))
      }
      err <- max(abs(eigen((X$hi + X$lo) - diag(D), symmetric = TRUE, only.values = TRUE)$values))
      expect_lt(err, 1e-10, label = paste(cls, "slot", k, "of", n, "rows"))
    }
  }
})

# The precisions of the conditional tests below: T integer and unimodular, and d_k 2^-40
# along one axis, so that M_k M_k' = T^-T diag(d_k^2) T^-1 is 1e24 times weaker in one
# direction than in the others, along no coordinate.
weak_T <- rbind(c(1, 0, 0), c(3, 1, 0), c(-2, 5, 1))
weak_Tinv <- rbind(c(1, 0, 0), c(-3, 1, 0), c(17, -5, 1))
stopifnot(all(weak_T %*% weak_Tinv == diag(3)))
weak_d <- list(2^c(-40, 0, -1), 2^c(-41, 1, 0), 2^c(-39, -1, 2))

test_that("given the drawn atoms, the conditionals of mu0 and lambda0 are exact however weak their directions", {
  skip_if_no_harness()
  # Precisions M_k M_k' = T^-T diag(d_k^2) T^-1 with T integer and unimodular and d_k 2^-40 along one axis:
  # the strong directions 1e24 times the weak one, which lies along no coordinate. In the coordinates
  # x = T^-1 y the conditional of mu0 is diagonal; its mean, precision and lambda0's rate follow exactly.
  # P and sum_k P_k (mu_k - mu0) formed as matrices kept nothing of the weak direction (mean off by up to
  # 17 conditional sd), and the rate took M_k' (mu_k - mu0) with mu_k rounded to a double.
  T <- weak_T
  Tinv <- weak_Tinv
  d <- weak_d
  e <- list(c(3, -1, 2), c(-5, 4, 1), c(1, 1, -3))
  M <- lapply(d, function(dk) t(Tinv) %*% diag(dk))
  dmu <- lapply(e, function(ek) as.vector(T %*% ek))
  dx <- c(0.5, -0.25, 1)
  lambda0 <- 0.75
  r <- h_mgd_mu0_law(M, dmu, rep(0, 3), lambda0, rep(0, 3), 1e300, as.vector(T %*% dx), 0.5)
  # exact: in x, Q = lambda0 diag(sum_k d_k^2) and the mean is the weighted average of the e_k (1 / V0 is
  # 1e-276 of the weakest precision)
  w <- Reduce(`+`, lapply(d, function(dk) dk^2))
  mean_x <- Reduce(`+`, Map(function(dk, ek) dk^2 * ek, d, e)) / w
  got_x <- as.vector(Tinv %*% r$delta$hi) + as.vector(Tinv %*% r$delta$lo)
  expect_lt(sqrt(sum(lambda0 * w * (got_x - mean_x)^2)), 1e-9)  # in units of the conditional sd
  # precision: R T diag(1 / sqrt(lambda0 w)) is orthogonal
  W <- dd_matmul(list(hi = r$R$hi, lo = r$R$lo), T)
  W <- list(hi = W$hi %*% diag(1 / sqrt(lambda0 * w)), lo = W$lo %*% diag(1 / sqrt(lambda0 * w)))
  G <- dd_matmul(dd_t(W), W)
  expect_lt(max(abs(eigen((G$hi + G$lo) - diag(3), symmetric = TRUE, only.values = TRUE)$values)), 1e-9)
  rate <- 0.5 + 0.5 * sum(unlist(Map(function(dk, ek) sum((dk * (ek - dx))^2), d, e)))
  expect_equal(r$rate, rate, tolerance = 1e-14)
})

test_that("B0 far below the data's spread is refused up front, naming B0 and the range; within it the log posterior is exact", {
  # Guards against fits that run silently wrong with B0 far below the data's spread: on two rows 1e-3
  # apart in 12 dimensions, a log posterior off by 152 nats at B0 = 1e-80 I and 2,088 at 1e-200 I, and
  # Pitman-Yor fits with B0 = 1e-300 I sampling a wrong law
  Y <- rbind(c(0.99894319430532319, 1.0006802464124944, 1.0006113531916547, 0.99967256733484289,
               1.0004158806860479, 0.99988846993715508, 0.99988849499165533, 1.0007264120033155,
               1.0007062407207861, 0.9989517872673499, 0.99915324342796163, 0.99898078358931897),
             c(0.99877955013733866, 1.0006130261540811, 1.0017555873459967, 0.99875237734780842,
               0.99881422485745386, 1.0002949093584854, 1.0001673216944613, 0.99993167798050764,
               1.0000520568987905, 0.9983685451360792, 1.0000144661464565, 0.99895990720840577))
  D <- ncol(Y)
  fit <- function(b, K = 1, X = Y) {
    m <- specify_model("MGaussian", dense = TRUE, mu0 = rep(0, ncol(X)), alpha0 = ncol(X) + 0.01,
                       lambda0 = 1e-6, B0 = diag(b, ncol(X)), alpha = 1)
    set.seed(1)
    torvane_off_scale(X, K, m, specify_sampler(gibbs = TRUE), n_iter = 1, burnin = 0, step = 0)
  }
  for (b in c(1e-80, 1e-200)) expect_error(fit(b), "'B0' is too small for the spread of the data.*1e50")
  set.seed(2)
  expect_error(fit(1e-300, 0, matrix(1e10 + rnorm(9), 3)), "'B0' is too small")
  # within the range: one component of both rows, log det Bn = D log b + log det(I2 + G / b), G the Gram
  # matrix of s = (y1 - y2) / sqrt(2) and sqrt(c) ybar (both rows in one component, mu0 = 0)
  for (b in c(1e-40, 1e-30)) {
    s <- (Y[1, ] - Y[2, ]) / sqrt(2); w <- colMeans(Y); cc <- 1e-6 * 2 / (1e-6 + 2)
    lag <- 0
    for (i in 1:(D - 1)) for (j in (i + 1):D) lag <- lag + (s[i] * w[j] - s[j] * w[i])^2
    ldB <- D * log(b) + log(cc * lag) - 2 * log(b) + log1p((sum(s^2) + cc * sum(w^2)) * b / (cc * lag) + b^2 / (cc * lag))
    nu <- D + 2.01
    exact <- lgamma(3) - nu / 2 * ldB + sum(lgamma((nu - 0:(D - 1)) / 2)) - D / 2 * log(1e-6 + 2)
    expect_equal(as.vector(fit(b)$log_p), exact, tolerance = 1e-12)
  }
})

test_that("data beyond the reach of mu0 on the scale of B0, and hyperpriors centred beyond the range, are refused before any draw", {
  # Rows 1e100 from mu0 at B0 = 1e-250 I coincide as doubles, so their scatter is 0 and B0 passes the
  # spread bound: only the reach of mu0 refuses them. Let through, scores of empty components and new
  # clusters overflow to NaN (exact: about -4,000) and the samplers put the rows apart where the
  # posterior keeps them together, without a message; a sampled baseline stops in its first sweeps
  # naming neither mu0 nor B0; and a hyperprior centred beyond the range holds B0 at the range's wall,
  # its output the same for any Psi0 beyond it.
  set.seed(8)
  D <- 4
  same <- function(at) matrix(at + rnorm(4 * D), 4)
  unit <- matrix(rnorm(30 * 2), 30) + rep(c(-2, 2), 15)
  columns <- cbind(rnorm(20), 1e25 * rnorm(20))  # units 1e25 apart
  nw <- function(...) specify_model("MGaussian", dense = TRUE, alpha0 = D + 5, lambda0 = 0.01, ...)
  cases <- list(
    list(same(1e100), nw(mu0 = rep(0, D), B0 = diag(1e-250, D)), "'mu0' on the scale of 'B0'"),
    list(same(1e50), nw(mu0 = rep(0, D), B0 = diag(1e-300, D), hyperpar_baseline = TRUE, nu0 = D + 1),
         "'mu0' on the scale of 'B0'"),
    list(unit, nw(mu0 = c(1e145, 1e145), hyperpar_baseline = TRUE, nu0 = 3), "'mu0' on the scale of 'B0'"),
    # (with K = 0 the 30 rows could hold up to 30 clusters, whose precisions could lift B0: that fit runs)
    list(unit, nw(B0 = diag(2), hyperpar_baseline = TRUE, nu0 = 60, Psi0 = diag(1e-60, 2)),
         paste("hyperprior of 'B0' holds it beyond .* whatever the data say: with m = nu0 - S alpha0 = 42 .*",
               "B0 = Psi0 / m.* Give 'Psi0' on the scale of m times .*, or 'nu0' at most S alpha0 \\+ D - 1"),
         2),
    list(unit, nw(B0 = diag(1e-80, 2)), "'B0' is too small .* Give 'B0' on the scale of the data's covariance"),
    # B0 on each column's scale, or I: only rescaled columns suit every column (a B0 = c I that passes
    # swamps the first)
    list(columns, nw(B0 = diag(c(1, 1e50))), "'B0' is too small .* Rescale the columns .* deviation, say\\)\\.$"),
    list(columns, nw(), "variances lie too far apart for the range \\(from about [0-9.]+e-?[0-9] to [0-9.]+e5[0-9]\\).* Rescale the columns"))
  for (cs in cases) for (K in if (length(cs) > 3) cs[[4]] else c(2, 0)) {
    set.seed(9)
    seed <- .Random.seed
    # with K = 2 and no starting partition the fit would draw one first
    msg <- tryCatch({
      torvane(cs[[1]], K, cs[[2]], specify_sampler(gibbs = TRUE), n_iter = 5, burnin = 0, step = 0)
      "no error"
    }, error = conditionMessage)
    expect_match(msg, cs[[3]])
    expect_match(msg, "about [1-9]\\.[0-9]e[0-9]+, beyond the 1e(50|100) within")
    expect_identical(.Random.seed, seed, label = cs[[3]])
  }
  # The Psi0 case with K = 0 runs (judged with as many components as rows), and says that its chain met
  # the range.
  set.seed(9)
  expect_warning(torvane(unit, 0, cases[[4]][[2]], specify_sampler(gibbs = TRUE), n_iter = 5, burnin = 0, step = 0),
                 "proposals of 'B0' its steps made")
  # a trace of B0 beyond double range read as a B0 far too small
  set.seed(9)
  seed <- .Random.seed
  expect_error(torvane(unit, 2, nw(B0 = diag(1.7e308, 2)), specify_sampler(gibbs = TRUE), n_iter = 5, step = 0),
               "the trace of 'B0' leaves double range")
  expect_identical(.Random.seed, seed)
  # Within the reach the log posterior is exact, at every sweep of every sampler. One column holds
  # every row at 2^300 (so their spread lets B0 be 2^-60 along it): the reach is some 2^330 = 2.2e99.
  X <- cbind(2^300, c(-1.5, -1, 1, 1.25, 2))
  p <- list(mu0 = c(0, 0), lambda0 = 0.5, alpha0 = 3, B0 = diag(c(2^-60, 1)))
  lm <- function(i) {
    if (!length(i)) return(0)
    Xi <- X[i, , drop = FALSE]
    A <- p$B0 + crossprod(sweep(Xi, 2, colMeans(Xi)))
    w <- colMeans(Xi) - p$mu0
    cc <- p$lambda0 * nrow(Xi) / (p$lambda0 + nrow(Xi))
    lm_nw_from_ldet(nrow(Xi), 2, p$lambda0, p$alpha0, p$B0, ldet(A) + log1p(cc * sum(backsolve(chol(A), w, transpose = TRUE)^2)))
  }
  alpha <- c(0.5, 1, 2)
  # log_p = sum_k lgamma(alpha_k + n_k) + the log marginal of component k less its n-free constants
  empty <- -log(p$lambda0) - p$alpha0 / 2 * ldet(p$B0) + sum(lgamma((p$alpha0 - 0:1) / 2))
  exact <- function(cl) sum(vapply(1:3, function(k) lgamma(alpha[k] + sum(cl == k)) + lm(which(cl == k)), 0)) +
    5 * log(pi) + 3 * empty
  model <- do.call(specify_model, c(list("MGaussian", dense = TRUE, alpha = alpha), p))
  for (sp in list(specify_sampler(gibbs = TRUE), specify_sampler(), specify_sampler(informed = TRUE, g = 1))) {
    set.seed(10)
    fit <- torvane(X, 3, model, sp, initial_partition = c(1, 2, 3, 1, 2), n_iter = 10, burnin = 0, step = 0,
                   return_partitions = TRUE)
    ex <- apply(fit$c + 1, 1, exact)
    expect_lt(max(abs(fit$log_p - ex) / abs(ex)), 1e-12)
  }
})

test_that("a sampled baseline held within the range by its truncation says so after the fit; ordinary ones run silently", {
  # Two cases whose hyperprior is centred inside the range but whose posterior reaches its wall: B0 far
  # below the data's spread, and data 1e40 from m0 with B0 some 1e-119. Every proposal beyond it is
  # rejected; the fit must say how many its steps would have accepted, and its draws stay inside.
  set.seed(11)
  Y <- rbind(matrix(rnorm(30), 15), matrix(rnorm(30, 4), 15))
  tr <- sum(apply(Y, 2, function(x) sum((x - mean(x))^2)))
  model <- specify_model("MGaussian", dense = TRUE, B0 = diag(2), alpha0 = 3, nu0 = 60, Psi0 = diag(10^-45.3, 2),
                         hyperpar_baseline = TRUE)
  set.seed(1)
  expect_warning(fit <- torvane(Y, 2, model, specify_sampler(gibbs = TRUE), n_iter = 2000, burnin = 0, step = 0,
                                return_atoms = TRUE),
                 "truncated: of the 8000 proposals of 'B0' its steps made, [1-9][0-9]* that they would otherwise have accepted lay beyond it")
  spread <- vapply(fit$atoms, function(a) (sum(diag(a$B0)) + tr) * sum(diag(solve(a$B0))), 0)
  expect_lt(max(spread), 1e50 * (1 + 1e-9))
  expect_gt(max(spread), 1e49)
  # 8 rows at zero 1e40 from m0, B0 = pc I with Psi0 = nu0 pc I: the warning matches `truncated`, and every
  # draw's reach stays within 1e100
  far_from_m0 <- function(pc, V0, nu0, truncated) {
    model <- specify_model("MGaussian", dense = TRUE, mu0 = c(1e40, 1e40), m0 = c(1e40, 1e40), V0 = V0, nu0 = nu0,
                           Psi0 = diag(nu0 * pc, 2), B0 = diag(pc, 2), alpha0 = 3, alpha = 1, hyperpar_baseline = TRUE)
    set.seed(1)
    expect_warning(fit <- torvane(matrix(0, 8, 2), 0, model, specify_sampler(gibbs = TRUE), n_iter = 500, burnin = 0,
                                  step = 0, return_atoms = TRUE),
                   truncated)
    reach <- vapply(fit$atoms, function(a) sum(abs(a$mu0) * sqrt(diag(solve(a$B0)))), 0)
    expect_lt(max(reach), 1e100 * (1 + 1e-9))
  }
  far_from_m0(10^-118.8, V0 = 1, nu0 = 4,
              "of the 2000 proposals of 'B0' its steps made, [1-9][0-9]* that they would otherwise have accepted lay beyond it")
  # A prior of mu0 (sd 1e39) about m0, whose reach is 9.5e99, with B0 held at its start by nu0 = 1e12:
  # mu0 sits by m0 and its draws beyond the range are rejected, the only values the truncation changes,
  # which the warning must count.
  far_from_m0((2e40 / 9.5e99)^2, V0 = 1e78, nu0 = 1e12,
              "truncated: of the 500 draws of 'mu0', [1-9][0-9]* lay beyond it .*; so the fit")
  # the hyperpriors of the other tests, centred near the data
  model <- specify_model("MGaussian", dense = TRUE, alpha0 = 3, nu0 = 3, hyperpar_baseline = TRUE)
  for (K in c(2, 0)) {
    set.seed(2)
    expect_no_warning(torvane(Y, K, model, specify_sampler(gibbs = TRUE), n_iter = 500, burnin = 0, step = 0))
  }
})

test_that("a diffuse hyperprior centred beyond the range runs where the data decide, with the same draws", {
  # With nu0 below S alpha0 - D + 1 the data decide where B0 goes, and with V0 = 1e300 where mu0 goes: a
  # hyperprior centred beyond the range holds the chain nowhere near it (B0's condition bound peaks some
  # 1e3 here), and Psi0 moves the draws by rounding only, down to Psi0 = 1e-60 I and m0 1e101 from the
  # data.
  set.seed(12)
  Y <- rbind(matrix(rnorm(30), 15), matrix(rnorm(30, 4), 15))
  fit <- function(...) {
    m <- specify_model("MGaussian", dense = TRUE, B0 = diag(2), alpha0 = 3, nu0 = 1.5, hyperpar_baseline = TRUE, ...)
    set.seed(3)
    expect_no_warning(f <- torvane(Y, 2, m, specify_sampler(gibbs = TRUE), n_iter = 300, burnin = 0, step = 0,
                                   return_atoms = TRUE))
    f
  }
  ref <- fit(Psi0 = diag(1e-30, 2))
  for (p in c(1e-48, 1e-60)) {
    f <- fit(Psi0 = diag(p, 2))
    expect_identical(f$c, ref$c)
    expect_equal(f$log_p, ref$log_p, tolerance = 1e-12)
  }
  far <- fit(m0 = c(1e101, 0), V0 = 1e300)
  expect_lt(max(vapply(far$atoms, function(a) max(abs(a$mu0)), 0)), 100)
})

test_that("hyperparameters of a sampled baseline that its update cannot compute are refused by name before any draw", {
  # The rate L2 = 1e300 draws lambda0 near 1e-300, where an empty component's mean is drawn with variance
  # 1e300 times B0's and squared again: let through, the fit stops within 10 to 50 sweeps naming neither
  # lambda0 nor L2. Each case below, let through, would stop a fit, store NaN or keep its scores to 1e-3
  # only: each must be refused by name, before any draw.
  set.seed(1)
  Y <- matrix(rnorm(80), 20)
  D <- 4
  nw <- function(...) do.call(specify_model, modifyList(list(kernel = "MGaussian", dense = TRUE, B0 = diag(D), alpha0 = D + 1,
                                                            nu0 = D + 1, Psi0 = (D + 1) * diag(D),
                                                            hyperpar_baseline = TRUE), list(...)))
  cases <- list(
    list(nw(L2 = 1e300), "hyperprior of 'lambda0' holds it below 1e-250.*smaller 'L2'"),
    list(nw(L1 = 1e260, L2 = 1), "hyperprior of 'lambda0' holds it above 1e250.*larger 'L2' or a smaller 'L1'"),
    # (every draw of Gamma(1e249, 0.1) rounds to 1e250 and beyond)
    list(nw(L1 = 1e249, L2 = 0.1), "hyperprior of 'lambda0' holds it above 1e250"),
    list(nw(m0 = c(1e145, 0, 0, 0)), "hyperprior of 'mu0' holds it near 'm0'.* larger 'V0'"),
    # (with this m0, V0 up to 6.4e139 is refused, at K = 3 and 0 alike)
    list(nw(m0 = c(1e110, 0, 0, 0), V0 = 1e78), "hyperprior of 'mu0' holds it near 'm0'.* larger 'V0'"),
    list(nw(L1 = 1e301), "'L1' must not exceed 1e300"),
    list(nw(lambda0 = 1e-300), "starting 'lambda0' must lie within \\[1e-250, 1e250\\]"),
    list(nw(V0 = 1e-320), "'V0' .* must lie within \\[1e-300, 1e300\\]"),
    list(nw(V0 = 1e-300, m0 = c(10, 0, 0, 0)), "starting 'mu0' lies 1.0e301 times 'V0' from 'm0' in column 1"),
    list(nw(alpha0 = 1e9), "starting 'alpha0' must not exceed 1e8"),
    list(nw(A1 = 1e10), "hyperprior of 'alpha0' holds it above 1e8.*smaller 'A1' or a larger 'A2'"),
    list(nw(A2 = 4e307), "'A2' must not exceed 1e300"),
    list(nw(A1 = 5e307, A2 = 1e300), "'A1' must not exceed 1e300"),
    # (mu0 1e149 from m0 passes the spread check at B0 = 1e100 I)
    list(nw(mu0 = rep(1e149, D), V0 = 1e-10, B0 = 1e100 * diag(D)), "log density of mu0's hyperprior"),
    list(nw(nu0 = 1e200, Psi0 = 1e200 * diag(D)), "'nu0' must not exceed 1e150"),
    list(nw(lambda0 = 1e100, L2 = 1e250), "'L2' times the starting 'lambda0'"),
    list(nw(B0 = 1e-10 * diag(D), Psi0 = 1e300 * diag(D)), "'Psi0' lies too far above the starting 'B0': tr\\(Psi0 B0\\^-1\\) is about"))
  for (cs in cases) for (K in c(3, 0)) {
    set.seed(9)
    seed <- .Random.seed
    msg <- tryCatch({
      torvane(Y, K, cs[[1]], specify_sampler(gibbs = TRUE), n_iter = 5, burnin = 0, step = 0)
      "no error"
    }, error = conditionMessage)
    expect_match(msg, cs[[2]])
    expect_identical(.Random.seed, seed, label = cs[[2]])
  }
  # m0 as far from the data, with a V0 at which they pull mu0 a share f = V0 (2 L1 + D S) / |m0 - mean|^2
  # of 1e-2 or 1e-4 of the way from m0 (where a mode of mu0's posterior lies): started at the data, mu0
  # stays there, and the chain draws as under a prior of mu0 that pulls it nowhere.
  fit <- function(K, ...) {
    set.seed(9)
    expect_no_warning(out <- torvane(Y, K, nw(...), specify_sampler(gibbs = TRUE), n_iter = 20, burnin = 0,
                                     step = 0, return_atoms = TRUE))
    out[c("c", "atoms")]
  }
  m0 <- c(1e110, 0, 0, 0)
  for (K in c(3, 0)) {
    free <- fit(K, m0 = c(1e101, 0, 0, 0), V0 = 1e300)
    for (f in c(1e-2, 1e-4))
      expect_identical(fit(K, m0 = m0, V0 = f * sum((m0 - colMeans(Y))^2) / (0.2 + D * if (K > 0) K else nrow(Y))),
                       free, label = paste("K =", K, "f =", f))
  }
})

test_that("a sampled lambda0 or alpha0 held within its range by truncation says so, and its log posterior stays exact", {
  set.seed(1)
  Y <- matrix(rnorm(80), 20)
  D <- 4
  cl <- rep(1:3, length.out = 20)
  p <- list(m0 = rep(0, D), V0 = 10, L1 = 0.1, L2 = 1e250, A1 = 0.1, A2 = 0.1, nu0 = D + 1,
            Psi0 = (D + 1) * diag(D))
  # the log posterior of a stored iteration from its partition and baseline: Dirichlet sizes, the
  # components' marginal likelihoods and the hyperprior, up to n D / 2 log(pi)
  exact <- function(cl, a) {
    B0 <- a$B0
    lik <- sum(vapply(1:3, function(k) lgamma(1 + sum(cl == k)) +
                        lm_normal_wishart(Y[cl == k, , drop = FALSE], a$mu0, a$lambda0, a$alpha0, B0), 0))
    W <- solve(B0)
    lik + 20 * D / 2 * log(pi) - sum((a$mu0 - p$m0)^2) / (2 * p$V0) + p$L1 * log(a$lambda0) - p$L2 * a$lambda0 +
      p$A1 * log(a$alpha0 - D) - p$A2 * a$alpha0 + (p$nu0 - D - 1) / 2 * ldet(W) - sum(diag(p$Psi0 %*% W)) / 2
  }
  model <- function(...) do.call(specify_model, modifyList(c(list(kernel = "MGaussian", dense = TRUE, B0 = diag(D),
                                                                  alpha0 = D + 1, lambda0 = 1e-249,
                                                                  hyperpar_baseline = TRUE), p, list(alpha = rep(1, 3))),
                                                          list(...)))
  set.seed(4)
  expect_warning(fit <- torvane(Y, 3, model(), specify_sampler(gibbs = TRUE), initial_partition = cl, n_iter = 60,
                                burnin = 0, step = 0, return_atoms = TRUE, return_partitions = TRUE),
                 paste0("of the 60 draws of 'lambda0', (1 lay beyond it \\(outside \\[1e-250, 1e250\\]\\) and was drawn ",
                        "again from its|[2-9][0-9]* lay beyond it \\(outside \\[1e-250, 1e250\\]\\) and were drawn again ",
                        "from their) conditional"))
  lambda0 <- vapply(fit$atoms, `[[`, 0, "lambda0")
  expect_true(all(lambda0 >= 1e-250 & lambda0 < 1e-248))
  ex <- vapply(seq_along(fit$atoms), function(i) exact(fit$c[i, ] + 1, fit$atoms[[i]]), 0)
  expect_lt(max(abs(fit$log_p - ex) / abs(ex)), 1e-10)
  # With L2 = 2e251 nearly every draw of the conditional falls below 1e-250: kept instead of it, lambda0
  # stayed at its start for good; drawn again within the range, it follows the truncated conditional.
  p$L2 <- 2e251
  set.seed(4)
  expect_warning(fit <- torvane(Y, 3, model(), specify_sampler(gibbs = TRUE), initial_partition = cl, n_iter = 30,
                                burnin = 0, step = 0, return_atoms = TRUE, return_partitions = TRUE),
                 "of the 30 draws of 'lambda0', (29|30) lay beyond it .* and were drawn again from their conditional")
  lambda0 <- vapply(fit$atoms, `[[`, 0, "lambda0")
  expect_true(all(lambda0 >= 1e-250 & lambda0 < 2e-250) && length(unique(lambda0)) == 30)
  ex <- vapply(seq_along(fit$atoms), function(i) exact(fit$c[i, ] + 1, fit$atoms[[i]]), 0)
  expect_lt(max(abs(fit$log_p - ex) / abs(ex)), 1e-10)
  # A Pitman-Yor fit at L2 = 6e251, one cluster throughout: the conditional's mass inside the range lies
  # 1e-24 and less deep in its upper tail, which the draw must be taken again from (the other tail ends
  # at 1e250, where L2 lambda0 leaves double range)
  p$L2 <- 6e251
  set.seed(4)
  expect_warning(fit <- torvane(Y, 0, model(alpha = 1), specify_sampler(gibbs = TRUE), n_iter = 30, burnin = 0,
                                step = 0, return_atoms = TRUE),
                 "of the 30 draws of 'lambda0', (29|30) lay beyond it")
  lambda0 <- vapply(fit$atoms, `[[`, 0, "lambda0")
  expect_true(all(lambda0 >= 1e-250 & lambda0 < 2e-250) && length(unique(lambda0)) == 30)
  expect_true(all(is.finite(fit$log_p)))
  # alpha0 - D ~ Gamma(0.1, 1e-12) starting near 1e8: the first slices reach beyond it, and none after
  # alpha0 comes down, so the warning must advise the start, not a prior that already keeps alpha0 below
  p$L2 <- 0.1; p$A2 <- 1e-12
  set.seed(5)
  expect_warning(fit <- torvane(Y, 3, model(alpha0 = 9e7, lambda0 = 1), specify_sampler(gibbs = TRUE),
                                initial_partition = cl, n_iter = 20, burnin = 0, step = 0, return_atoms = TRUE,
                                return_partitions = TRUE),
                 paste0("in [1-9][0-9]* of the 20 slice moves of 'alpha0' the slice reached beyond it \\(alpha0 above ",
                        "1e8\\) and was cut there, (all )?while alpha0 came down from its start near that bound, and ",
                        "in none after; .* Give a starting 'alpha0' further below 1e8 \\(alpha0 - D below"))
  alpha0 <- vapply(fit$atoms, `[[`, 0, "alpha0")
  expect_true(all(alpha0 <= 1e8))
  ex <- vapply(seq_along(fit$atoms), function(i) exact(fit$c[i, ] + 1, fit$atoms[[i]]), 0)
  expect_lt(max(abs(fit$log_p - ex) / pmax(1, abs(ex))), 1e-10)
  # a prior that holds alpha0 within 1e3 of the bound (mean 1e8, sd 100): the slices reach beyond it
  # throughout, and the prior is what to change
  set.seed(5)
  expect_warning(torvane(Y, 3, model(alpha0 = 9e7, lambda0 = 1, A1 = 1e12, A2 = 1e4), specify_sampler(gibbs = TRUE),
                         initial_partition = cl, n_iter = 20, burnin = 0, step = 0),
                 "slice moves of 'alpha0' the slice reached beyond it \\(alpha0 above 1e8\\) and was cut there; .* Give 'A1' and 'A2' that keep alpha0 below 1e8\\.$")
  # The bound itself, in two dimensions (where D + exp(log(1e8 - D)) rounds above 1e8), a prior of
  # alpha0 as flat as A2 = 1e-100 makes it, which the data and B0's prior hold near their own scale,
  # and a rate L2 = 1e-308, whose quantiles a scale 1 / L2 would put beyond double range
  for (m in list(model(alpha0 = 1e8, lambda0 = 1, m0 = c(0, 0), nu0 = 3, Psi0 = 3 * diag(2), B0 = diag(2)),
                 model(lambda0 = 1, A2 = 1e-100, m0 = c(0, 0), nu0 = 3, Psi0 = 3 * diag(2), B0 = diag(2)),
                 model(lambda0 = 1, L2 = 1e-308, m0 = c(0, 0), nu0 = 3, Psi0 = 3 * diag(2), B0 = diag(2)))) {
    set.seed(6)
    fit <- suppressWarnings(torvane(Y[, 1:2], 3, m, specify_sampler(gibbs = TRUE), n_iter = 20, burnin = 0, step = 0,
                                    return_atoms = TRUE))
    expect_true(all(is.finite(fit$log_p)) && all(vapply(fit$atoms, `[[`, 0, "alpha0") <= 1e8))
  }
})

test_that("a draw of lambda0 beyond its range is drawn again from the conditional truncated to it", {
  skip_if_no_harness()
  # Both tails, holding 8e-5, 6e-214 and 3e-165 of the conditional: the draws' distribution function
  # against the truncated law's, from R's own Gamma tail probabilities.
  n <- 4000
  cases <- list(list(shape = 6.1, rate = 2e251, above = TRUE),   # below 1e-250, where L2 = 2e251 puts it
                list(shape = 2.5, rate = 5e252, above = TRUE),
                list(shape = 50, rate = 1e-252, above = FALSE))  # above 1e250
  set.seed(91)
  for (cs in cases) {
    x <- sort(h_mgd_truncated_gamma(cs$shape, cs$rate, 1e-250, 1e250, cs$above, n))
    expect_true(all(x >= 1e-250 & x <= 1e250))
    cdf <- if (cs$above) {
      -expm1(pgamma(x * cs$rate, cs$shape, lower.tail = FALSE, log.p = TRUE) -
               pgamma(1e-250 * cs$rate, cs$shape, lower.tail = FALSE, log.p = TRUE))
    } else {
      exp(pgamma(x * cs$rate, cs$shape, log.p = TRUE) - pgamma(1e250 * cs$rate, cs$shape, log.p = TRUE))
    }
    # Kolmogorov-Smirnov distance; its 0.999 quantile is 1.95 / sqrt(n)
    expect_lt(max(abs(cdf - seq_len(n) / n), abs(cdf - (seq_len(n) - 1) / n)), 1.95 / sqrt(n))
  }
})

test_that("sampled baselines: a component's scatter is taken from its rows again when B0 shrinks past its rounding", {
  skip_if_no_harness()
  # Rows 1.5e9 apart that leave a component leave some 1e2 of rounding in its scatter: nothing beside
  # the B0 of 1.8e13 they left under, everything beside the far smaller B0 later draws take. Guards
  # against the statistics of such a component, refreshed under each new B0 but not taken from its rows,
  # drifting from those of its rows, and the running log posterior and the scores with them from those
  # of the same state rebuilt (by 1e-3 of it here, and by 10 nats in other fits).
  D <- 6
  g <- c(1, 2, 2, 3, 1, 3, 3, 3, 2)
  for (seed in c(10, 33)) {
    set.seed(seed)
    Y <- matrix(rnorm(9 * D), 9) + rep(1, 9) %o% (rnorm(D) * 1.5e7) + matrix(rnorm(3 * D), 3)[g, ] * 1.5e9
    p <- list(Y = Y, K = 3, alpha = 1, mu0 = rep(0, D), lambda0 = 0.08, alpha0 = D + 1, B0 = diag(1.8e13, D),
              nu0 = 6.04, V0 = 1e30, m0 = rep(0, D), Psi0 = diag(D), allocation = seq_len(9) %% 3,
              hyperpar_alpha = 0, hyperpar_delta = 0, hyperpar_baseline = 1, L1 = 1, L2 = 1, A1 = 1, A2 = 1)
    set.seed(seed + 100)
    r <- h_mgd_gibbs("MGauss", p, 25, TRUE, 0)
    expect_equal(r$log_post, r$rebuilt, tolerance = 1e-9, info = seed)
  }
})

test_that("the conditional of mu0 given the drawn atoms does not move when atoms and baseline lie 1e12 from zero", {
  skip_if_no_harness()
  # Only the harness can show this: the auxiliary draws the conditional is taken from stay inside the
  # kernel, and the atoms a fit returns are rounded to doubles, which keep nothing of the weak directions.
  # The construction of the test of these conditionals above, translated: each mu_k lies mu0 + T e_k
  # from zero with e_k on a grid of 2^-20, so that mu_k rounded to a double near 1e12 (spacing 2^-12
  # to 2^-11) moves by up to 2e-4. The shift of the conditional's mean from mu0, its precision and
  # lambda0's rate are those of the untranslated atoms. A mean formed as Q^-1 (m0 / V0 + lambda0 sum_k P_k mu_k) and less
  # mu0 was off by 4e-3 conditional sd with mu_k rounded, and by 3e11 sd with the sum in double.
  T <- weak_T
  Tinv <- weak_Tinv
  d <- weak_d
  e <- lapply(list(c(3.3, -1.7, 2.1), c(-4.7, 3.3, 1.1), c(1.3, 0.3, -2.9)), function(ek) round(ek * 2^20) / 2^20)
  M <- lapply(d, function(dk) t(Tinv) %*% diag(dk))
  dmu <- lapply(e, function(ek) as.vector(T %*% ek))
  stopifnot(all(unlist(Map(function(dm, ek) Tinv %*% dm == ek, dmu, e))))
  dx <- c(0.5, -0.25, 1)
  lambda0 <- 0.75
  w <- Reduce(`+`, lapply(d, function(dk) dk^2))
  mean_x <- Reduce(`+`, Map(function(dk, ek) dk^2 * ek, d, e)) / w
  rate <- 0.5 + 0.5 * sum(unlist(Map(function(dk, ek) sum((dk * (ek - dx))^2), d, e)))
  for (offset in list(c(0, 0, 0), c(1, -1, 1) * 2^40 + c(0.25, 0.5, -0.75), c(-7e11, 3e12, 1.3e12))) {
    mu0 <- round(offset * 4) / 4
    mu0_new <- mu0 + as.vector(T %*% dx)
    stopifnot(all(mu0_new - mu0 == T %*% dx))
    if (any(mu0 != 0)) stopifnot(any(unlist(lapply(dmu, function(dm) (mu0 + dm) - mu0 != dm))))
    r <- h_mgd_mu0_law(M, dmu, mu0, lambda0, mu0, 1e300, mu0_new, 0.5)
    info <- paste("mu0 at", format(max(abs(mu0))))
    got_x <- as.vector(Tinv %*% r$delta$hi) + as.vector(Tinv %*% r$delta$lo)
    expect_lt(sqrt(sum(lambda0 * w * (got_x - mean_x)^2)), 1e-9, label = info)
    W <- dd_matmul(list(hi = r$R$hi, lo = r$R$lo), T)
    W <- list(hi = W$hi %*% diag(1 / sqrt(lambda0 * w)), lo = W$lo %*% diag(1 / sqrt(lambda0 * w)))
    G <- dd_matmul(dd_t(W), W)
    expect_lt(max(abs(eigen((G$hi + G$lo) - diag(3), symmetric = TRUE, only.values = TRUE)$values)), 1e-9, label = info)
    expect_equal(r$rate, rate, tolerance = 1e-14, info = info)
  }
})

test_that("a fit with a B0 held only by its double-double root: log posterior as where B0 is diagonal", {
  # B0 = T diag(b) T' with b = 2^(45, -4, -6, -6) and T integer and unimodular is a matrix of doubles,
  # 2^51 times stronger in one direction than in the others, whose factor in double precision loses its
  # weak directions: the kernel holds it by its root in double-double, whose low parts keep what the
  # strong entries lose to rounding. The change of coordinates x = T^-1 y maps the model onto the one
  # with B0 = diag(b) (held exactly), rows and mu0 exact in both, and leaves the log posterior of every
  # partition as it is. With the low parts dropped where the root is taken, or where the components'
  # roots are built from it, the log posterior of these partitions moved by 2e-11 to 2e-10 of itself.
  T <- rbind(c(1, 0, 0, 0), c(2, 1, 0, 0), c(-1, 3, 1, 0), c(1, -2, 1, 1))
  Tinv <- rbind(c(1, 0, 0, 0), c(-2, 1, 0, 0), c(7, -3, 1, 0), c(-12, 5, -1, 1))
  stopifnot(all(T %*% Tinv == diag(4)))
  e <- c(45, -4, -6, -6)
  b <- 2^e
  B0 <- dd_matmul(T %*% diag(b), t(T))
  stopifnot(all(B0$lo == 0), isSymmetric(B0$hi))
  set.seed(61)
  n <- 14
  g <- rep(1:2, length.out = n)
  X <- round(8 * (matrix(rnorm(n * 4), n) + outer(g - 1, c(0, 3, -3, 2)))) / 8
  X <- X %*% diag(2^floor(e / 2))  # the data on B0's scale in each direction
  mu0 <- c(2, 1, -1, 0.5) * 2^floor(e / 2)
  Y <- X %*% t(T)
  stopifnot(all(Y %*% t(Tinv) == X))
  fresh <- function(Z, m, K, part) torvane(Z, K, m, specify_sampler(gibbs = TRUE), initial_partition = part,
                                           n_iter = 1, burnin = 0, thin = 0, step = 0)$log_p[1]
  set.seed(1)
  parts <- rbind(g, rep(1, n), sample(1:3, n, TRUE), c(rep(1, n - 1), 2))
  for (K in c(3, 0)) {
    mx <- specify_model("MGaussian", dense = TRUE, mu0 = mu0, lambda0 = 0.25, alpha0 = 6, B0 = diag(b), alpha = 1)
    my <- specify_model("MGaussian", dense = TRUE, mu0 = as.vector(T %*% mu0), lambda0 = 0.25, alpha0 = 6,
                        B0 = B0$hi, alpha = 1)
    if (K > 0) mx$alpha <- my$alpha <- rep(1, K)
    for (i in seq_len(nrow(parts))) {
      p <- if (K > 0) parts[i, ] else match(parts[i, ], unique(parts[i, ]))
      lx <- fresh(X, mx, K, p)
      expect_lt(abs(fresh(Y, my, K, p) - lx) / abs(lx), 1e-13, label = paste("K =", K, "partition", i))
    }
  }
})

test_that("a B0 that only a double-double root holds: scores and log posterior as where it is diagonal", {
  skip_if_no_harness()
  # Only the harness can give B0 this way: a sampled B0 is held by its root, but a fit neither takes
  # one nor returns its draws unrounded. B0 = F F' with F = T diag(2^(30, 20, -5, -5)) (T integer,
  # unimodular and lower triangular, so F is exact) spans 70 binades and is no matrix of doubles: its
  # root, taken as a sampled B0's is, holds it in double-double, the low parts carrying the rounding of
  # the strong entries. The model in x = T^-1 y, with B0 = diag(2^(60, 40, -10, -10)), gives every score
  # and the log posterior. With the low parts dropped where the root is stored or read, where a
  # component's or an empty component's root is taken from it, or in the prior predictive, scores moved
  # by up to 5e-9 of themselves (and the log posterior, where it moved, by 3e-11 to 5e-11).
  T <- rbind(c(1, 0, 0, 0), c(2, 1, 0, 0), c(-1, 3, 1, 0), c(1, -2, 1, 1))
  Tinv <- rbind(c(1, 0, 0, 0), c(-2, 1, 0, 0), c(7, -3, 1, 0), c(-12, 5, -1, 1))
  stopifnot(all(T %*% Tinv == diag(4)))
  f <- 2^c(30, 20, -5, -5)
  F <- T %*% diag(f)
  root <- h_mgd_root_of_product(F)
  # the root C, flip(F F') = C C', exact: to 1e-28 of the largest entry (2^62)
  C <- list(hi = matrix(0, 4, 4), lo = matrix(0, 4, 4))
  C$hi[lower.tri(C$hi, diag = TRUE)] <- root[1:10]
  C$lo[lower.tri(C$lo, diag = TRUE)] <- root[11:20]
  flipped <- dd_matmul(F[4:1, 4:1], t(F[4:1, 4:1]))
  CC <- dd_matmul(C, dd_t(C))
  expect_lt(max(abs((CC$hi - flipped$hi) + (CC$lo - flipped$lo))), 1e-9)
  set.seed(61)
  n <- 14
  g <- rep(0:1, length.out = n)
  X <- round(8 * (matrix(rnorm(n * 4), n) + outer(g, c(0, 3, -3, 2)))) / 8
  mu0 <- c(2, 1, -1, 0.5)
  # two rows near mu0 on B0's weak scale, whose scores against the prior (an empty component, the prior
  # predictive) need no digits check: those take B0's factor in double precision as it stands
  X[c(3, 6), ] <- rep(mu0, each = 2) + rbind(c(0, 1, -0.5, 0.25), c(0, -0.75, 0.5, 1))
  X <- X %*% diag(f)
  mu0 <- mu0 * f
  Y <- X %*% t(T)
  stopifnot(all(Y %*% t(Tinv) == X))
  rel <- function(a, e) { d <- abs(a - e) / pmax(1, abs(e)); if (all(is.na(d))) 0 else max(d, na.rm = TRUE) }
  for (cls in mgd_classes) {
    px <- mpar(cls, Y = X, K = 3, alpha = 1, mu0 = mu0, lambda0 = 0.25, alpha0 = 6, B0 = diag(f^2),
               allocation = g, flags = 0)
    py <- modifyList(px, list(Y = Y, mu0 = as.vector(T %*% mu0), B0 = NULL, B0_root = root))
    expect_lt(rel(h_mgd_construct(cls, py)$log_post, h_mgd_construct(cls, px)$log_post), 1e-13, label = cls)
    # (the finite kernel's third component is empty, and is scored as such)
    set.seed(62); rx <- h_mgd_scores(cls, px, 3, 1)
    set.seed(62); ry <- h_mgd_scores(cls, py, 3, 1)
    expect_identical(ry$slot, rx$slot)
    expect_lt(rel(ry$other, rx$other), 1e-12, label = paste(cls, "other"))
    expect_lt(rel(ry$taken_out, rx$taken_out), 1e-12, label = paste(cls, "taken out"))
    expect_lt(rel(c(rx$in_place, ry$in_place), c(rx$taken_out, rx$taken_out)), 1e-12, label = paste(cls, "in place"))
    if (cls == "inf_MGauss") expect_lt(rel(ry$prior, rx$prior), 1e-12, label = "prior")
  }
})

# Rows near the posterior mean of a component 1e9 and more from mu0 along its offset w = ybar - mu0:
# the deviation f = y - ybar (about -b w, b = lambda0 / kappa) and its whitened form are long, the
# part of them the score needs (across w) is of order one, and in double precision that part carries
# the rounding of the long ones. The component's rows are integers with mean o, their first row, and
# w is exact; a row o + alpha w + g with alpha dyadic and g on a grid is exact, and so is its split,
# so that the oracle below (the line oracle's closed form) only sums terms of order one or divides
# long ones by the long 1 + c w' A^-1 w: its own rounding stays below 1e-12.
near_mean_parts <- function(X, p) {
  n <- nrow(X); kappa <- p$lambda0 + n; nu <- p$alpha0 + n
  A <- p$B0 + crossprod(sweep(X, 2, colMeans(X)))
  Ai <- solve(A)
  w <- colMeans(X) - p$mu0
  uu <- sum(w * (Ai %*% w)); cc <- p$lambda0 * n / kappa
  list(p = p, o = X[1, ], w = w, Ai = Ai, Aw = as.vector(Ai %*% w), uu = uu, cc = cc, kappa = kappa, nu = nu,
       h = (nu + 1) / 2, trace = sum(diag(Ai)),
       const = lgamma((nu + 1) / 2) - lgamma((nu - ncol(X) + 1) / 2) - ldet(A) / 2 - log1p(cc * uu) / 2 +
         ncol(X) / 2 * log(kappa / (kappa + 1)))
}
near_mean_q <- function(P, alpha, g) {
  gw <- sum(g * P$Aw); un <- sqrt(P$uu)
  (sum(g * (P$Ai %*% g)) - gw^2 / P$uu) + (alpha * un + gw / un + P$p$lambda0 / P$kappa * un)^2 / (1 + P$cc * P$uu)
}
near_mean_score <- function(P, alpha, g)
  P$const - P$h * log1p(P$kappa / (P$kappa + 1) * near_mean_q(P, alpha, g))
# Rows at |y - o|_inf = reach each, alpha w along the offset and g across it chosen so that q lies
# near 1 (where an error in q moves the score most), each with its mirror image through o (so that
# the data's mean, from which the kernel takes its score gates, stays at o).
near_mean_rows <- function(P, reach) {
  alpha <- -round(reach / max(abs(P$w)) * 2^30) / 2^30
  g <- t(vapply(alpha, function(a) repeat {
    g <- round(runif(length(P$o), -8, 8) * 16) / 16
    if (abs(near_mean_q(P, a, g) - 1.2) < 0.7 && abs(near_mean_q(P, -a, -g) - 1.2) < 0.7) return(g)
  }, P$o))
  list(alpha = c(alpha, -alpha), g = rbind(g, -g),
       y = rbind(sweep(outer(alpha, P$w) + g, 2, P$o, "+"), sweep(-outer(alpha, P$w) - g, 2, P$o, "+")))
}
# Every score of those rows against the component (slot `j`, 0-based) less the oracle's.
near_mean_errors <- function(P, rows, other, j) {
  stopifnot(all(sweep(outer(rows$alpha, P$w) + rows$g, 2, P$o, "+") == rows$y))
  ex <- vapply(seq_along(rows$alpha), function(i) near_mean_score(P, rows$alpha[i], rows$g[i, ]), 0)
  abs(other[seq_along(rows$alpha), j + 1] - ex)
}
# The reach within which the digits check vouches for a score taken in double precision whatever q:
# 1e-9 nats / (2 h 4 D eps sqrt(trace A^-1)).
near_mean_gate <- function(P) 1e-9 / (2 * P$h * 4 * length(P$o) * 2^-52 * sqrt(P$trace))

test_that("scores near a component's posterior mean 1e9 from mu0 are exact on both sides of the digits check's gate", {
  skip_if_no_harness()
  # Only the harness can show this: errors of 1e-10 nats in scores leave no mark on a fit's output.
  # The check's bound is 10 to 20 times the rounding a score takes in fact: rows just within the gate
  # (0.85 to 1 times its reach) are off by up to 5e-11, rows 8.5 to 10 times as far, taken in
  # double-double, by the oracle's rounding. A gate ten times looser left half of the latter off by
  # more than 1.5e-10, and by up to 4e-10.
  o <- c(3, -5)
  X <- rbind(c(0, 0), c(3, 1), c(-1, 2), c(-2, -3)) + rep(o, each = 4)
  dir <- c(0.6, -1)
  for (cls in mgd_classes) {
    p <- mpar(cls, Y = X, K = 2, alpha = 1, lambda0 = 0.01, alpha0 = 3, B0 = diag(2), allocation = rep(0, 4),
              flags = 0)
    P0 <- near_mean_parts(X, modifyList(p, list(mu0 = o - dir)))
    s <- round(12 * near_mean_gate(P0) / (p$lambda0 / P0$kappa) / 64) * 64  # posterior mean at 12 gates
    p$mu0 <- o - s * dir
    P <- near_mean_parts(X, p)
    gate <- near_mean_gate(P)
    set.seed(71)
    k <- c(runif(150, 0.85, 1), runif(150, 8.5, 10))
    rows <- near_mean_rows(P, k * gate)
    Y <- rbind(rows$y, X)
    stopifnot(all(colMeans(Y) == o))
    p <- modifyList(p, list(Y = Y, allocation = c(rep(1, nrow(rows$y)), rep(0, 4))))
    r <- h_mgd_scores(cls, p, 0, 0)
    err <- near_mean_errors(P, rows, r$other, r$slot[nrow(Y)])
    expect_lt(max(err[c(k, k) < 1]), 1.5e-10, label = paste(cls, "within the gate"))
    expect_lt(max(err[c(k, k) > 1]), 1.5e-10, label = paste(cls, "beyond the gate"))
  }
})

test_that("scores whose quadratic form passes 1e163 keep the digits check's promise", {
  skip_if_no_harness()
  # Only the harness can give B0 this way (a fit takes B0 as a matrix of doubles, which rounds its weak
  # direction away). B0 = F F' with F = (1 0; 1 s), s = 1.1e-10, held by its root: in x = T^-1 y,
  # T = (1 0; 1 1), it is diag(1, s^2). mu0 = -(X, X (1 + 2.2e-10)) with X = 1.2e85 puts rows near zero
  # 1.2e85 from mu0 along B0's strong direction and 2.7e75 across it, where 1 / s whitens it: the reach
  # is 2.2e95 and the quadratic form of an empty component 7.6e170. In double precision the weak part
  # keeps the rounding of the strong one, 1e-6 of it; the check's squares both overflowed to Inf past
  # q ~ 1e163, so that it passed every such score, off by 1.1e-6 nats.
  s <- 1.1e-10
  root <- h_mgd_root_of_product(rbind(c(1, 0), c(1, s)))
  Y <- rbind(c(0, 0), c(1, -2), c(-0.5, 3))
  a0 <- 4.5; l0 <- 0.3; ratio <- l0 / (l0 + 1)
  # and again with X = 5e89, the reach 9.3e99 just within the range's 1e100 and q = 1.3e180
  for (X in c(1.2345678901234567e85, 5.0000000000000012e89)) {
    mu0 <- -c(X, X * (1 + 2.2e-10))
    # the empty component's score: x1 = y1 - mu0_1 and x2 = (y2 - y1) - (mu0_2 - mu0_1), the last
    # difference exact
    q <- (Y[, 1] - mu0[1])^2 + (((Y[, 2] - Y[, 1]) - (mu0[2] - mu0[1])) / s)^2
    exact <- lgamma((a0 + 1) / 2) - lgamma((a0 - 1) / 2) - log(s) + log(ratio) - (a0 + 1) / 2 * log1p(ratio * q)
    stopifnot(min(q) > 1e170)
    for (cls in mgd_classes) {
      p <- mpar(cls, Y = Y, K = 2, alpha = 1, mu0 = mu0, lambda0 = l0, alpha0 = a0, B0 = NULL, B0_root = root,
                allocation = rep(0, 3), flags = 0)
      r <- h_mgd_scores(cls, p, 0, 0)
      got <- if (cls == "inf_MGauss") r$prior else r$other[, 2]
      expect_lt(max(abs(got - exact)), 1e-9, label = paste(cls, X))
    }
  }
})

test_that("with B0 near the largest doubles, or data at the largest spread admitted, fits run and stay exact", {
  # The checks of the moves and scores form products of B0 and of the data's squared deviations: with
  # B0 = 4e304 I, 4.5e6 times B0 (the removals' cancellation test) left double range. The rows below,
  # scaled by c = 2^496, reach n far^2 = 4.6e299, within the spread check's 1e300; with B0 = 2^20 I
  # scaled too it lies near the largest doubles, with 2^-66 I some 1e20 below the data's scale. Scaling
  # rows, mu0 and B0 by c and c^2 moves every hld by -D log c, so the log posterior by
  # -D log c (K alpha0 + n) whatever the partition, and the unscaled rows (a dyadic grid) have an oracle
  # exact at any spread. At B0 = (the largest double / 2) I trace(B0) plus the data's trace leaves double
  # range though the condition bound is 4: the range check must not read that sum as a B0 too small.
  X <- rbind(c(-1, 0.25), c(-0.75, -0.125), c(-0.875, 0.375), c(-1.125, 0), c(1, -0.25), c(0.875, 0),
             c(1.25, 0.125), c(0.75, 0.25))
  mu0 <- colMeans(X)
  l0 <- 0.5; a0 <- 3; c <- 2^496
  exact <- function(cl, B0) {
    empty <- -log(l0) - a0 / 2 * ldet(B0) + sum(lgamma((a0 - 0:1) / 2))
    sum(vapply(1:3, function(k) lgamma(1 + sum(cl == k)) +
                 lm_normal_wishart_2d(X[cl == k, , drop = FALSE], mu0, l0, a0, B0), 0)) + 8 * log(pi) + 3 * empty
  }
  for (b in c(2^20, 2^-66, .Machine$double.xmax / 2 / c^2)) {
    model <- specify_model("MGaussian", dense = TRUE, alpha = c(1, 1, 1), mu0 = c * mu0, lambda0 = l0, alpha0 = a0,
                           B0 = diag(c^2 * b, 2))
    for (sp in list(specify_sampler(gibbs = TRUE), specify_sampler())) {
      set.seed(15)
      fit <- torvane_off_scale(c * X, 3, model, sp, n_iter = 30, burnin = 0, step = 0, return_partitions = TRUE)
      ex <- apply(fit$c + 1, 1, exact, B0 = diag(b, 2)) - 2 * log(c) * (3 * a0 + 8)
      expect_lt(max(abs(fit$log_p - ex) / abs(ex)), 1e-12, label = paste(b, sp$gibbs))
    }
  }
})

test_that("moves taken back restore each slot bit for bit, gate and rounding bounds included, and its scores stay exact", {
  skip_if_no_harness()
  # Only the harness can show this: the state is internal, and the scores' errors are too small for a
  # fit's output. A component spread along (1, -1) (A = I + S 7.6e5 times stronger along it than
  # along (1, 1)) with its offset from mu0 along (1, -1) too, and a row R 1e4 from it along (1, 1).
  # Moved to the component tentatively, R makes A strong in every direction and its score gate 800
  # times looser; taken back, the component must be exactly as it was, its gate too. Rows near the
  # component's posterior mean out to 400 times its own gate are then scored against the oracle (above)
  # to the check's 1e-9 nats: within the gate they are off by up to 3e-11, beyond it exact. With the
  # gate and the scatter's rounding bound left out of what a move keeps, the gate stayed loose and rows
  # up to 400 gates away were scored in double precision, off by up to 6e-9.
  o <- c(3, -5)
  X <- outer(c(0, 500, -200, -300), c(1, -1)) + rep(o, each = 4)
  R <- o + 1e4
  for (cls in mgd_classes) {
    p <- mpar(cls, Y = X, K = 3, alpha = 1, lambda0 = 0.01, alpha0 = 3, B0 = diag(2), allocation = rep(0, 4),
              flags = 0)
    P0 <- near_mean_parts(X, modifyList(p, list(mu0 = o - c(1, -1))))
    s <- round(400 * near_mean_gate(P0) / (p$lambda0 / P0$kappa) / 64) * 64
    p$mu0 <- o - s * c(1, -1)
    P <- near_mean_parts(X, p)
    set.seed(72)
    k <- exp(seq(log(0.3), log(400), length.out = 200))
    rows <- near_mean_rows(P, k * near_mean_gate(P))
    nq <- nrow(rows$y)
    Y <- rbind(rows$y, R, X)
    p <- modifyList(p, list(Y = Y, allocation = c(rep(1, nq), 2, rep(0, 4))))
    # a member of the component (the one 500 along from o, whose removal leaves rounding in the
    # scatter), then R: each to every other slot and back
    u <- h_mgd_undone_moves(cls, p, c(nq + 2, nq))
    for (j in seq_along(u$before)) {
      before <- u$before[[j]]
      for (part in names(before))
        expect_identical(u$after[[j]][[part]], before[[part]], label = paste(cls, "slot", j, part))
    }
    err <- near_mean_errors(P, rows, u$scores$other, u$scores$slot[nrow(Y)])
    expect_lt(max(err), 1e-9, label = cls)
  }
})

# 60 rows 1e12 along a random line through the origin and `across` across it in D dimensions,
# alpha0 = 1e6, B0 = I, a random allocation to K components: harness settings under `seed`.
rows_near_a_line <- function(seed, K, across = 1e9, D = 2) {
  set.seed(seed)
  n <- 60
  dir <- rnorm(D); dir <- dir / sqrt(sum(dir^2))
  Y <- outer(runif(n, -1, 1), dir) * 1e12 + matrix(rnorm(n * D), n) * across
  list(Y = Y, K = K, alpha = 1, mu0 = colMeans(Y), lambda0 = 0.01, alpha0 = 1e6, B0 = diag(D),
       allocation = sample(0:(K - 1), n, TRUE), hyperpar_alpha = 0, hyperpar_delta = 0, hyperpar_baseline = 0)
}

test_that("in-place scores on rows near a line stay within 1e-6 of the component built afresh, at large alpha0", {
  skip_if_no_harness()
  # 60 rows 1e12 along a line and 1e9 across it, B0 = I, alpha0 = 1e6: components of a few rows,
  # whose factors removals leave ill-conditioned, and an error of s_e reaches the in-place score
  # multiplied by ((nu - 1) / 2)(1 / g - 1), some 1e7 here. Each in-place score a Gibbs move takes
  # (g below 0.5) against the score of the row against its component built from the other
  # members, whose factor is fresh (in the rotation form where its loss calls for it).
  # Over a family of such data (K from 3 to 10 components, 5e8 to 1e9 across, D = 2 and 3, 40 seeds
  # each): the scores where the guard's quick bound does not hold, and it falls back, are counted, so
  # that the family is seen to reach the regime the guard protects. The in-place scores where an
  # unguarded score, or one without the take-out fall-back, the growth of error_bound at a removal or
  # the error a factor is built with, passes 1e-6 are a handful among these, on different seeds.
  line_family <- function(seed, K, across, D) {
    p <- rows_near_a_line(seed, K, across, D)
    n <- nrow(p$Y)
    set.seed(seed)
    r <- h_mgd_own_at_moves("MGauss", p, 150, 0.5)
    err <- vapply(r, function(x) {
      q <- p; q$allocation <- ifelse(seq_len(n) %in% (x$members + 1), 0, 1); q$K <- 2
      ex <- h_mgd_scores("MGauss", q, 0, 0)$other[x$i + 1, 1]
      abs(x$score - ex) / max(1, abs(ex))
    }, 0)
    c(scores = length(r), fell_back = sum(!vapply(r, `[[`, TRUE, "quick")), worst = max(c(0, err)))
  }
  family <- expand.grid(seed = 1:40, K = c(3, 6, 10), across = c(5e8, 7e8, 1e9), D = 2:3)
  family <- family[with(family, (K == 3 & across == 1e9 & D == 2) | (K == 6 & D == 2) |
                                 (K == 10 & across == 5e8 & D == 2) | (K == 6 & across == 1e9 & D == 3)), ]
  r <- mapply(line_family, family$seed, family$K, family$across, family$D)
  expect_gt(sum(r["scores", ]), 3000)
  expect_gt(sum(r["fell_back", ]), 1000)
  expect_lt(max(r["worst", ]), 1e-6)
})

test_that("scores at alpha0 up to 1e12 keep their lgamma differences: a row at the prior mean", {
  skip_if_no_harness()
  # D even, so that lgamma((nu + 1) / 2) - lgamma((nu - D + 1) / 2) is the sum of D / 2 logarithms;
  # taken as a difference of lgamma at 5e11 it would lose 1e-3 nats. The row at mu0 has q = 0,
  # so that its score against an empty component is that difference plus -0.5 log det B0 and
  # (D / 2) log(lambda0 / (lambda0 + 1)), of order 30.
  for (D in c(2, 4)) for (a0 in c(1e5, 1e9, 1e12)) {
    set.seed(D)
    Y <- rbind(rep(0.5, D), matrix(rnorm(5 * D), 5))
    B0 <- diag(seq(1, 2, length.out = D))
    exact <- sum(log((a0 - seq(1, D - 1, by = 2)) / 2)) - 0.5 * ldet(B0) + D / 2 * log(0.3 / 1.3)
    for (cls in mgd_classes) {
      p <- mpar(cls, Y = Y, K = 2, alpha = 1, mu0 = rep(0.5, D), lambda0 = 0.3, alpha0 = a0, B0 = B0,
                allocation = rep(if (cls == "MGauss") 0 else 1, 6), flags = 0)
      r <- h_mgd_scores(cls, p, 0, 0)
      got <- if (cls == "inf_MGauss") r$prior[1] else r$other[1, 2]
      expect_lt(abs(got - exact) / abs(exact), 1e-13, label = paste(cls, D, a0))
    }
  }
  # In place, with B0 = alpha0 cov(iris), so that the scores are of order one: g = 1 - a s_e lies near
  # 1, where g formed in double precision rounds by eps, which ((nu - 1) / 2) log g would turn into
  # 2.8e-5 nats at alpha0 = 1e12. The oracle, the score against the other members, takes the lgamma
  # difference at D = 4 as log((nu - 3) / 2) + log((nu - 1) / 2).
  Y <- as.matrix(datasets::iris[, 1:4])
  cl <- as.integer(datasets::iris$Species) - 1
  a0 <- 1e12; l0 <- 0.01; mu0 <- colMeans(Y); B0 <- a0 * cov(Y)
  oracle <- function(i) {
    X <- Y[cl == cl[i] & seq_len(nrow(Y)) != i, ]
    n <- nrow(X); kappa <- l0 + n; nu <- a0 + n; xb <- colMeans(X)
    B <- B0 + crossprod(sweep(X, 2, xb)) + l0 * n / kappa * tcrossprod(xb - mu0)
    e <- Y[i, ] - (l0 * mu0 + n * xb) / kappa
    r <- kappa / (kappa + 1)
    log((nu - 3) / 2) + log((nu - 1) / 2) - 0.5 * ldet(B) + 2 * log(r) - (nu + 1) / 2 * log1p(r * sum(e * solve(B, e)))
  }
  for (cls in mgd_classes) {
    p <- mpar(cls, Y = Y, K = 3, alpha = 1, mu0 = mu0, lambda0 = l0, alpha0 = a0, B0 = B0,
              allocation = if (cls == "MGauss") cl else cl + 1, flags = 0)
    r <- h_mgd_own_scores(cls, p)
    expect_true(all(r[, "given"] == 1), info = cls)
    ex <- vapply(seq_len(nrow(Y)), oracle, 0)
    expect_lt(max(abs(r[, "in_place"] - ex) / pmax(1, abs(ex))), 1e-9, label = paste(cls, "in place"))
  }
})

test_that("a fixed alpha0 whose log posterior leaves double range, or whose split-and-merge ratios lose digits, is refused by name before any draw", {
  Y <- as.matrix(datasets::iris[, 1:4])
  nw <- function(a) specify_model("MGaussian", dense = TRUE, mu0 = colMeans(Y), B0 = diag(4), alpha0 = a)
  for (K in c(3, 0)) {
    set.seed(3)
    seed <- .Random.seed
    expect_error(torvane(Y, K, nw(1e305), specify_sampler(gibbs = TRUE), n_iter = 5, step = 0),
                 "'alpha0' \\(the Wishart degrees of freedom\\) is 1e\\+305: .* Give 'alpha0' at most about [0-9.]+e30[0-9]\\.")
    # at the largest double the terms overflow to Inf, which the check must still refuse
    expect_error(torvane(Y, K, nw(.Machine$double.xmax), specify_sampler(gibbs = TRUE), n_iter = 5, step = 0),
                 "'alpha0' \\(the Wishart degrees of freedom\\) is .*e\\+308: .* Give 'alpha0' at most about [0-9.]+e30[0-9]\\.")
    expect_identical(.Random.seed, seed)
    fit <- torvane_off_scale(Y, K, nw(1e12), specify_sampler(gibbs = TRUE), n_iter = 5, burnin = 0, step = 0)
    expect_true(all(is.finite(fit$log_p)))
  }
  # split-and-merge weighs proposals by differences of terms of size alpha0 log(alpha0)
  set.seed(3)
  seed <- .Random.seed
  expect_error(torvane(Y, 0, nw(1.5e8), specify_sampler(gibbs = TRUE, SAM = TRUE), n_iter = 5, step = 0),
               "'alpha0' .* is 150000000: the split-and-merge moves .* Give 'alpha0' at most 1e8, or fit without")
  expect_identical(.Random.seed, seed)
  fit <- torvane_off_scale(Y, 0, nw(1e8), specify_sampler(gibbs = TRUE, SAM = TRUE), n_iter = 5, burnin = 0, step = 0)
  expect_true(all(is.finite(fit$log_p)))
})

test_that("the in-place guard's bound does not change with the units of the columns: state.x77 in its own units keeps every member in place", {
  skip_if_no_harness()
  # state.x77's columns have standard deviations from 0.6 (Illiteracy) to 85,000 (Area). Rescaled by
  # powers of two, every statistic and factor of the kernel scales exactly, so a bound on the factor's
  # error measured in the factor's own metric is the same bit for bit along any sequence of moves. A
  # bound that weighs the scatter's rounding, on the scale of the largest column, by the inverse's
  # trace, on the scale of the smallest, grows with the ratio of the units (1e10 here) and sends the
  # guard to its fall-backs on data whose in-place scores are exact to 1e-13. (The kernel takes columns
  # whose units spread more than a factor 100 to units alike itself; the two rescalings compared here
  # lie within it, and the kernel keeps them.)
  Y <- unname(state.x77)
  D <- ncol(Y)
  to_unit <- 2^-round(log2(apply(Y, 2, sd)))
  spread <- to_unit * 2^c(-2, -1, 0, 1, 2, 3, -2, 0)
  settings <- function(Y, cls) {
    list(Y = Y, K = 3, alpha = 1, mu0 = colMeans(Y), lambda0 = 0.01, alpha0 = D + 2, B0 = cov(Y),
         allocation = rep(0:2, length.out = nrow(Y)) + (cls == "inf_MGauss"), hyperpar_alpha = 0,
         hyperpar_delta = 0, hyperpar_baseline = 0)
  }
  # moves that take no score and draw nothing (each row in turn to the next component), so that both
  # chains pass through the same states
  apart <- h_mgd_guard_at_moves("MGauss", settings(sweep(Y, 2, spread, "*"), "MGauss"), 4, TRUE)
  unit <- h_mgd_guard_at_moves("MGauss", settings(sweep(Y, 2, to_unit, "*"), "MGauss"), 4, TRUE)
  expect_identical(apart$error_bound, unit$error_bound)
  # Gibbs sweeps in the data's own units: the in-place score is offered at nearly every move, and the
  # guard never takes a member out
  for (cls in mgd_classes) {
    set.seed(2)
    g <- h_mgd_guard_at_moves(cls, settings(Y, cls), 200, FALSE)
    expect_gt(g$offered, 9000)
    expect_identical(g$taken_out, 0L, label = cls)
  }
})

test_that("the in-place guard's quick bound implies its full bound, over random tuples and at the quick bound's edge", {
  skip_if_no_harness()
  # The common path takes an in-place score on the quick bound alone, so wherever it holds the full
  # bound must hold too. Tuples over the ranges the kernel admits: nu = alpha0 + n from just above D + 1
  # to 1e300 (both sides of the log1p switch at 1e7), kappa > 2 (a = kappa / (kappa - 1) in (1, 2)),
  # g from nw_own_min_share to 1, delta from 0 to 1, and the terms t0, t1, t2 within 400 D each; then
  # the same tuples with delta set where the quick bound only just holds, and g at its first condition's
  # edge.
  set.seed(11)
  N <- 4000
  for (D in c(1, 2, 5, 12)) {
    nu <- c(D + 1 + 10^runif(N, -9, 1), 10^runif(N, log10(D + 2), 300), 1e7 * (1 + c(-4, -2, 0, 2, 4) * 2^-52))
    n <- length(nu)
    kappa <- 2 + 10^runif(n, -12, 12)
    a <- kappa / (kappa - 1)
    g <- ifelse(runif(n) < 0.5, 10^runif(n, -3, 0), 1 - 10^runif(n, -16, -1))
    t <- matrix(runif(3 * n, -400 * D, 400 * D), n) * sample(c(1e-6, 1e-2, 1), 3 * n, TRUE)
    delta <- ifelse(runif(n) < 0.1, 0, 10^runif(n, -20, 0))
    r <- h_mgd_own_bounds(D, nu, delta, a, g, t[, 1], t[, 2], t[, 3])
    expect_true(all(r[, "full"][r[, "quick"]]), label = paste("random, D", D))
    expect_gt(sum(r[, "quick"]), n / 10)
    expect_gt(sum(!r[, "full"]), n / 10)
    # delta where the quick bound's second condition is met with equality, from its terms
    t3 <- 0.5 * (nu - 1) * ifelse(nu < 1e7, log(g), log1p(-(1 - g)))
    score <- rowSums(t) + t3
    fixed <- 8.2e-9 + 2 * 1e7 * .Machine$double.eps + 1.5e-12 * D
    edge <- (g * 0.999e-6 * pmax(1, abs(score)) - fixed) / ((nu - 1) * (1 - g)) - 2 * .Machine$double.eps
    ok <- is.finite(edge) & edge > 0
    for (f in c(1 - 1e-9, 1, 1 + 1e-9)) {
      r <- h_mgd_own_bounds(D, nu[ok], edge[ok] * f, a[ok], g[ok], t[ok, 1], t[ok, 2], t[ok, 3])
      expect_true(all(r[, "full"][r[, "quick"]]), label = paste("at the edge, D", D, f))
      if (f < 1) expect_gt(sum(r[, "quick"]), 0.9 * sum(ok))
    }
    # g at the edge of the first condition, 2 (1 - g)(delta + 2 eps) + 1.7e-8 <= g
    d1 <- 10^runif(n, -12, 0)
    g1 <- (2 * (d1 + 2 * .Machine$double.eps) + 1.7e-8) / (1 + 2 * (d1 + 2 * .Machine$double.eps))
    g1 <- pmax(g1, 1e-3) * (1 + sample(-1:1, n, TRUE) * 1e-15)
    r <- h_mgd_own_bounds(D, nu, d1, a, g1, t[, 1], t[, 2], t[, 3])
    expect_true(all(r[, "full"][r[, "quick"]]), label = paste("first condition's edge, D", D))
  }
})

test_that("error_bound bounds the factor's own error at every move of chains on rows near a line", {
  skip_if_no_harness()
  # After each Gibbs move, every component's factor L_k against A_k = B0 + S_k formed from its
  # statistics: |E| / (1 - |E|), E = L^T A L - I, is what L_k's own arithmetic put in it, and
  # error_bound, with the formed A_k's rounding ((D + 3) times its loss), must cover it. Rows 1e12
  # along a line and 1e9 across, K = 10: removals that leave components of a few rows grow the error,
  # and on these data it comes within a factor of 30 of the bound; a bound that does not grow at a
  # removal falls below it.
  worst <- vapply(1:10, function(seed) {
    p <- rows_near_a_line(seed, 10)
    set.seed(seed)
    h_mgd_factor_error_at_moves("MGauss", p, 30, FALSE)$worst
  }, 0)
  expect_lt(max(worst), 1)
})

test_that("error_bound grows at each rank-one update at least by the update's growth factor, and by more for its own rounding", {
  skip_if_no_harness()
  # An update of L_k by a row multiplies the relative error the factor inherits, in the
  # direction the update stretches most, by up to det A_k' / det A_k (an addition) or
  # det A_k / det A_k' (a removal), and rounds its own, some (12 D + 1) ulps of the loss as
  # the update grows it. The error rounding leaves on real data stays far below the bound (at
  # most a fifth of it against the rows in double-double, on rows near lines and planes, far
  # rows and correlated columns), so no measured error shows a bound that leaves the update's
  # own rounding out; the growth is taken here from the determinants of B0 + S before and
  # after, formed in R from the rows. iris, B0 = cov / 100, a component of five virginica rows
  # and one setosa row beside the rest: that row out of it, rows of one species into
  # another's component.
  Y <- unname(as.matrix(datasets::iris[, 1:4]))
  sp <- as.integer(datasets::iris$Species)
  B0 <- cov(Y) / 100
  A <- function(rows) B0 + crossprod(sweep(Y[rows, , drop = FALSE], 2, colMeans(Y[rows, , drop = FALSE])))
  ldet <- function(M) as.numeric(determinant(M)$modulus)
  cl <- ifelse(sp == 1, 0L, 1L)
  cl[c(1, 101:105)] <- 2L  # five virginica rows and a setosa row
  p <- list(Y = Y, K = 3, alpha = c(1, 1, 1), mu0 = colMeans(Y), lambda0 = 0.01, alpha0 = 6, B0 = B0,
            allocation = cl, hyperpar_alpha = 0, hyperpar_delta = 0, hyperpar_baseline = 0)
  cases <- rbind(c(1, 0), c(1, 1), c(103, 0), c(60, 2), c(110, 0), c(2, 1), c(120, 2))
  out <- NULL
  for (r in seq_len(nrow(cases))) {
    i <- cases[r, 1]; to <- cases[r, 2]
    b <- h_mgd_bound_at_update(p, i - 1, to)
    from <- which(cl == cl[i])
    into <- which(cl == to)
    growth_out <- exp(ldet(A(from)) - ldet(A(setdiff(from, i))))
    growth_in <- exp(ldet(A(c(into, i))) - ldet(A(into)))
    out <- rbind(out, c(b, growth_out = growth_out, growth_in = growth_in))
  }
  # updates by rank-one changes only (error_growth not reset by a fresh factor)
  expect_true(all(out[, "out_growth"] > 0 & out[, "in_growth"] > 0))
  # growths of up to 409 (removals) and 19 (additions)
  expect_gt(sum(out[, "growth_out"] > 5), 1)
  expect_gt(sum(out[, "growth_in"] > 10), 1)
  expect_true(all(out[, "out_after"] >= out[, "out_before"] * out[, "growth_out"] * (1 + 1e-3)))
  expect_true(all(out[, "in_after"] >= out[, "in_before"] * out[, "growth_in"] * (1 + 1e-3)))
})

# ---- the kernel's own coordinates: columns whose units lie far apart are scaled by powers of two

test_that("state.x77 fitted in its own units and standardised stores the same partitions, log_p apart by the standardisation's Jacobian", {
  # Standardising is a change of coordinates: with the prior mapped along (mu0 and B0, or the default
  # mu0 = 0 and B0 = I) both fits target the same posterior of the partition, and the certified draws
  # decide as exact arithmetic would. The log posterior of the data in their own units is that of the
  # standardised ones plus log det T = -sum(log(sd)) for each row and, for each of the K components'
  # Wishart terms, alpha0 times it.
  Y <- unname(state.x77)
  n <- nrow(Y); D <- ncol(Y); K <- 3; alpha0 <- D + 2
  m <- colMeans(Y); s <- apply(Y, 2, sd)
  Z <- sweep(sweep(Y, 2, m), 2, s, "/")
  fit <- function(X, mu0, B0) {
    set.seed(4)
    torvane_off_scale(X, K, specify_model("MGaussian", dense = TRUE, alpha = rep(1, K), mu0 = mu0, lambda0 = 0.01,
                                          alpha0 = alpha0, B0 = B0),
                      specify_sampler(gibbs = TRUE), n_iter = 100, burnin = 0, step = 0, return_partitions = TRUE)
  }
  for (prior in list(list(raw = list(m, cov(Y)), scaled = list(rep(0, D), cor(Y))),
                     list(raw = list(rep(0, D), diag(D)), scaled = list(-m / s, diag(1 / s^2))))) {
    raw <- fit(Y, prior$raw[[1]], prior$raw[[2]])
    scaled <- fit(Z, prior$scaled[[1]], prior$scaled[[2]])
    expect_gt(length(unique(apply(raw$c, 1, paste, collapse = ""))), 3)  # the chain moves
    expect_identical(raw$c, scaled$c)
    expect_lt(max(abs(raw$log_p - scaled$log_p + sum(log(s)) * (n + K * alpha0))), 1e-10 * max(abs(raw$log_p)))
  }
})

test_that("in their own units the data give the draws of the same data rescaled by powers of two, bit for bit", {
  # Where the columns' units spread more than a factor 100, the kernel takes the rows times
  # T = diag(t), t_j the power of two nearest 1 / sd_j, and the baseline with them; a fit of the
  # rows rescaled by T beforehand (units within a factor 2 of one another, which the kernel keeps)
  # computes the very same numbers. So both draw the same partitions and parameters: mu and a sampled
  # mu0 T times the other's, Prec and a sampled B0^-1 T^-1 on both sides; log_p apart by the
  # Jacobian log det T times the rows and each component's alpha0 (fixed baseline, finite fit), the
  # rows alone (Pitman-Yor), or the rows and the Wishart prior's nu0 - D - 1 (sampled baseline, whose
  # mu0 hyperprior N(m0, V0 I) is V0 t_j^2 in column j after rescaling: V0 = 1e300 leaves it no weight
  # either way).
  Y <- unname(state.x77)
  n <- nrow(Y); D <- ncol(Y); alpha0 <- D + 2; nu0 <- D + 1
  t <- 2^-round(log2(apply(Y, 2, sd)))
  Yt <- sweep(Y, 2, t, "*")
  L <- sum(log(t))
  for (K in c(3, 0)) for (sampled in c(FALSE, TRUE)) {
    spec <- function(tt) {
      a <- list(kernel = "MGaussian", dense = TRUE, alpha = if (K > 0) rep(1, K) else 1, mu0 = colMeans(Y) * tt,
                lambda0 = 0.05, alpha0 = alpha0, B0 = cov(Y) * outer(tt, tt))
      if (sampled) a <- c(a, list(hyperpar_baseline = TRUE, m0 = colMeans(Y) * tt, V0 = 1e300, nu0 = nu0,
                                  Psi0 = nu0 * cov(Y) * outer(tt, tt)))
      do.call(specify_model, a)
    }
    fit <- function(X, tt) {
      set.seed(7)
      torvane_off_scale(X, K, spec(tt), specify_sampler(gibbs = TRUE), n_iter = 30, burnin = 0, step = 0,
                        return_partitions = TRUE, return_atoms = TRUE)
    }
    raw <- fit(Y, rep(1, D))
    scaled <- fit(Yt, t)
    label <- paste("K", K, if (sampled) "sampled" else "fixed")
    expect_identical(raw$c, scaled$c, label = label)
    for (i in c(1, 30)) {
      a <- raw$atoms[[i]]; b <- scaled$atoms[[i]]
      expect_identical(a$mu, b$mu / t, label = label)
      expect_identical(a$Prec, b$Prec * as.vector(outer(t, t)), label = label)
      if (sampled) {
        expect_identical(a$mu0, b$mu0 / t, label = label)
        expect_identical(a$B0, b$B0 / outer(t, t), label = label)
        expect_identical(a[c("w", "lambda0", "alpha0")], b[c("w", "lambda0", "alpha0")], label = label)
      }
    }
    weight <- n + if (sampled) nu0 - D - 1 else if (K > 0) K * alpha0 else 0
    expect_lt(max(abs(raw$log_p - scaled$log_p - L * weight)), 1e-12 * max(abs(raw$log_p)), label = label)
  }
})

test_that("the kernel leaves the data's units where the columns' standard deviations spread more than 100 and the values stay in range", {
  skip_if_no_harness()
  units_of <- function(Y, B0 = diag(pmax(apply(Y, 2, var), 1)), mu0 = colMeans(Y), ...) {
    p <- list(Y = Y, K = 2, alpha = 1, mu0 = mu0, lambda0 = 0.01, alpha0 = ncol(Y) + 2, B0 = B0,
              allocation = rep(0:1, length.out = nrow(Y)), hyperpar_alpha = 0, hyperpar_delta = 0,
              hyperpar_baseline = 0)
    h_mgd_units("MGauss", modifyList(p, list(...)), 0)
  }
  x <- c(-1, 1, -1, 1, 0); z <- c(1, 1, -1, -1, 0)  # standard deviation 1 exactly
  g <- scale(matrix(rnorm(40), 20))
  S <- unname(state.x77)
  # scaled by 2^-65, 1e-300 would fall below the normal doubles
  tiny <- cbind(rnorm(10), c(1e20, -1e20, rep(c(1e-300, -1e-300), 4)))
  cases <- list(
    # data, what the kernel does, its column factors where it rescales
    list(cbind(x, 100 * z), FALSE),
    list(cbind(x, 101 * z), TRUE, c(1, 2^-7)),
    list(cbind(x, 1000 * z, 5), TRUE, c(1, 2^-10, 1)),  # a constant column keeps its units
    list(S, TRUE, 2^-round(log2(apply(S, 2, sd)))),
    list(unname(as.matrix(iris[, 1:4])), FALSE),
    list(matrix(rnorm(10), 10), FALSE),
    list(tiny, FALSE, NULL, list(B0 = diag(c(1, 1e40)), mu0 = c(0, 0))),
    # B0 = I lies within the range in the data's units and far beyond it in units that make the columns alike
    list(cbind(g[, 1] * 1e-100, g[, 2] * 1e10), FALSE, NULL, list(B0 = diag(2), mu0 = c(0, 0))),
    # a Psi0 whose root the kernel's coordinates would take beyond double range
    list(cbind(g[, 1], g[, 2] * 2^-30), FALSE, NULL,
         list(B0 = diag(c(1, 2^-60)), hyperpar_baseline = 1, nu0 = 3, Psi0 = diag(c(1, .Machine$double.xmax * 2^-60)),
              m0 = c(0, 0), V0 = 1)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    u <- do.call(units_of, c(list(unname(cs[[1]])), if (length(cs) > 3) cs[[4]]))
    expect_identical(u$active, cs[[2]], label = paste("case", i))
    if (cs[[2]]) {
      expect_identical(u$t, cs[[3]], label = paste("case", i))
      expect_equal(u$log_det, sum(log(cs[[3]])))
    } else {
      expect_identical(u$t, rep(1, ncol(cs[[1]])), label = paste("case", i))
    }
  }
  # state.x77 in its own units, B0 = cov(Y) or the default B0 = I: nearly every score is let past the
  # digits check, as on standardised data (in the data's units the check's bound weighs Area's spread
  # against Illiteracy's scale, and no score passed)
  for (prior in list(list(colMeans(S), cov(S)), list(rep(0, ncol(S)), diag(ncol(S))))) {
    set.seed(3)
    h <- h_mgd_units("MGauss", list(Y = S, K = 3, alpha = 1, mu0 = prior[[1]], lambda0 = 0.01, alpha0 = 10,
                                    B0 = prior[[2]], allocation = rep(0:2, length.out = 50), hyperpar_alpha = 0,
                                    hyperpar_delta = 0, hyperpar_baseline = 0), 20)
    expect_gt(h$gated / h$scores, 0.95)
  }
})

test_that("mu0's conditional in the kernel's coordinates is the data's, moved by T exactly", {
  skip_if_no_harness()
  # Prec_k = M_k M_k^T in the data's units becomes T^-1 Prec_k T^-1 (M_k by T^-1), mu_k - mu0 and m0
  # by T, and mu0's hyperprior variance V0 becomes V0 t_j^2 in column j: the law's factor R is then
  # R T^-1 and its shift T delta, bit for bit.
  set.seed(5)
  D <- 3
  t <- 2^c(-8, 0, 5)
  M <- lapply(1:3, function(k) { A <- matrix(rnorm(D * D), D); A[upper.tri(A)] <- 0; A })
  dmu <- lapply(1:3, function(k) rnorm(D))
  mu0 <- rnorm(D); m0 <- rnorm(D); mu0_new <- rnorm(D)
  a <- h_mgd_mu0_law(M, dmu, mu0, 0.3, m0, 2.5, mu0_new, 0.5)
  b <- h_mgd_mu0_law(lapply(M, function(x) x / t), lapply(dmu, function(x) x * t), mu0 * t, 0.3, m0 * t, 2.5,
                     mu0_new * t, 0.5, t)
  expect_identical(b$delta, lapply(a$delta, function(x) x * t))
  expect_identical(b$R, lapply(a$R, function(x) sweep(x, 2, t, "/")))
  expect_identical(b$rate, a$rate)
})
