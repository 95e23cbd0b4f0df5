# Kernel classes Partition, Gauss1, Gauss2 and their Pitman-Yor twins, through the
# internal harness. One table of cases drives the generic checks; closed forms are
# written here from the textbook conjugate formulas.

y10 <- c(-2.1, -1.5, -1.9, 0.3, 2.2, 2.8, 1.9, 2.5, -0.7, 3.1)
fin_alloc <- c(0, 0, 0, 1, 2, 2, 2, 2, 1, 2)
inf_labels <- c(4, 4, 4, 7, 1, 1, 1, 1, 7, 1)

base_par <- list(
  Partition = list(K = 3, alpha = 0.8, a0 = 2, b0 = 1.5),
  inf_Partition = list(alpha = 1.3, delta = 0.25, a0 = 0.1, b0 = 8, lwr_bound = 0.05, upr_bound = 0.9),
  Gauss1 = list(y = y10, K = 3, alpha = 0.8, sigma2 = 0.7, mu0 = 0.4, lambda0 = 0.6, a0 = 2, b0 = 1.5,
                m0 = 0.2, V0 = 5, L1 = 2, L2 = 1.5),
  inf_Gauss1 = list(y = y10, alpha = 1.3, delta = 0.25, sigma2 = 0.7, mu0 = 0.4, lambda0 = 0.6,
                    a0 = 0.1, b0 = 8, lwr_bound = 0.05, upr_bound = 0.9, m0 = 0.2, V0 = 5, L1 = 2, L2 = 1.5),
  Gauss2 = list(y = y10, K = 3, alpha = 0.8, mu0 = 0.4, lambda0 = 0.6, alpha0 = 2.5, beta0 = 1.2,
                a0 = 2, b0 = 1.5, m0 = 0.2, V0 = 5, L1 = 2, L2 = 1.5, A1 = 3, A2 = 1, B1 = 2, B2 = 1),
  inf_Gauss2 = list(y = y10, alpha = 1.3, delta = 0.25, mu0 = 0.4, lambda0 = 0.6, alpha0 = 2.5,
                    beta0 = 1.2, a0 = 0.1, b0 = 8, lwr_bound = 0.05, upr_bound = 0.9, m0 = 0.2, V0 = 5,
                    L1 = 2, L2 = 1.5, A1 = 3, A2 = 1, B1 = 2, B2 = 1)
)
classes <- names(base_par)
is_inf <- function(cls) startsWith(cls, "inf_")

# settings of one case: all flags on unless overridden
kpar <- function(cls, ..., flags = 1) {
  p <- base_par[[cls]]
  p$allocation <- if (is_inf(cls)) inf_labels else fin_alloc
  p$hyperpar_alpha <- flags
  p$hyperpar_delta <- flags
  p$hyperpar_baseline <- flags
  modifyList(p, list(...))
}

# sampled hyperparameters: which, name, scale (0 plain, 1 log, 2 logit (a0, b0), 3 logit (lwr, upr))
hyper_table <- list(
  Partition = list(list(0, "alpha", 1)),
  inf_Partition = list(list(0, "alpha", 2), list(1, "delta", 3)),
  Gauss1 = list(list(0, "alpha", 1), list(1, "mu0", 0), list(2, "lambda0", 1)),
  inf_Gauss1 = list(list(0, "alpha", 2), list(1, "delta", 3), list(2, "mu0", 0), list(3, "lambda0", 1)),
  Gauss2 = list(list(0, "alpha", 1), list(1, "mu0", 0), list(2, "lambda0", 1), list(3, "alpha0", 1),
                list(4, "beta0", 1)),
  inf_Gauss2 = list(list(0, "alpha", 2), list(1, "delta", 3), list(2, "mu0", 0), list(3, "lambda0", 1),
                    list(4, "alpha0", 1), list(5, "beta0", 1))
)

# log marginal likelihood of y in one component, textbook conjugate forms
log_marg_gauss1 <- function(y, sigma2, mu0, lambda0) {
  n <- length(y)
  S <- sigma2 * (diag(n) + matrix(1 / lambda0, n, n))
  r <- y - mu0
  -0.5 * n * log(2 * pi) - 0.5 * as.numeric(determinant(S)$modulus) - 0.5 * sum(r * solve(S, r))
}
log_marg_gauss2 <- function(y, mu0, lambda0, alpha0, beta0) {
  n <- length(y)
  ln <- lambda0 + n
  mn <- (lambda0 * mu0 + sum(y)) / ln
  an <- alpha0 + n / 2
  bn <- beta0 + 0.5 * sum((y - mean(y))^2) + lambda0 * n * (mean(y) - mu0)^2 / (2 * ln)
  lgamma(an) - lgamma(alpha0) + alpha0 * log(beta0) - an * log(bn) + 0.5 * (log(lambda0) - log(ln)) -
    0.5 * n * log(2 * pi)
}

test_that("worked examples: Gauss1 with y = (1, 3), Partition and inf_Partition", {
  skip_if_no_harness()
  g <- h_kern_construct("Gauss1", list(y = c(1, 3), K = 2, alpha = c(1, 1), sigma2 = 1, mu0 = 0,
                                       lambda0 = 1, allocation = c(0, 0)))
  expect_equal(g$atom_sizes, c(2, 0))
  expect_equal(g$stats[2, ], c(4 / 3, 0))
  expect_equal(g$stats[3, ], c(4 / 3, 2))
  expect_equal(g$stats[4, ], c(2, 0)) # mean of the members
  # the data term is written about the mean of all the data, leaving out the total
  # sum of squared deviations (2 here), the same for every partition
  expect_equal(g$log_post, log(2) - 0.5 * log(3) - 4 / 3)
  expect_equal(g$cluster_members, list(c(0, 1), numeric(0)))

  p <- list(K = 3, alpha = c(1, 1, 1), allocation = c(0, 0, 2))
  expect_equal(h_kern_construct("Partition", p)$atom_sizes, c(2, 0, 1))
  expect_equal(h_kern_construct("Partition", p)$log_post, log(2))
  expect_equal(h_kern_construct("Partition", modifyList(p, list(hyperpar_alpha = 1, a0 = 1, b0 = 1)))$log_post,
               2 * log(2) - log(120) - 1)

  ip <- h_kern_construct("inf_Partition", list(alpha = 1, delta = 0, allocation = c(4, 4, 7)))
  expect_equal(ip$allocation, c(0, 0, 1))
  expect_equal(ip$atom_sizes, c(2, 1))
  expect_equal(ip$log_post, -log(6))
})

test_that("Pitman-Yor constructors relabel by first appearance and set up the label maps", {
  skip_if_no_harness()
  for (cls in c("inf_Partition", "inf_Gauss1", "inf_Gauss2")) {
    r <- h_kern_construct(cls, kpar(cls, y = c(0.1, 0.5, -1, 2, 0.3), allocation = c(5, 5, 2, 9, 2),
                                    flags = 0))
    expect_equal(r$allocation, c(0, 0, 1, 2, 1))
    expect_equal(r$n_atoms, 3)
    expect_equal(r$atom_sizes, c(2, 2, 1))
    expect_equal(sort(r$label2atom_keys), 0:2)
    expect_equal(r$label2atom_vals[order(r$label2atom_keys)], 0:2)
    expect_equal(r$atom2label_vals[order(r$atom2label_keys)], 0:2)
    expect_equal(r$free_labels, c(4, 3)) # 3 on top
    expect_equal(r$cluster_members[1:3], list(c(0, 1), c(2, 4), 3))

    r0 <- h_kern_construct(cls, kpar(cls, y = c(0.1, 0.5, -1, 2, 0.3), allocation = rep(0, 5), flags = 0,
                                     gibbs = 1))
    expect_equal(r0$n_atoms, 1)
    expect_equal(r0$free_labels, 4:1)
    expect_true(all(lengths(r0$cluster_members) == 0))
  }
})

test_that("finite constructors keep empty components at their prior values", {
  skip_if_no_harness()
  r <- h_kern_construct("Gauss2", list(y = y10, K = 3, alpha = 1, mu0 = 0.4, lambda0 = 0.6, alpha0 = 2.5,
                                       beta0 = 1.2, allocation = rep(0, 10)))
  expect_equal(r$atom_sizes, c(10, 0, 0))
  # rows: n, S, Q, mu_n, lambda_n, alpha_n, beta_n
  expect_equal(unname(r$stats[, 2]), c(0, 0, 0, 0.4, 0.6, 2.5, 1.2))
  expect_equal(unname(r$stats[, 3]), c(0, 0, 0, 0.4, 0.6, 2.5, 1.2))
  g <- h_kern_construct("Gauss1", kpar("Gauss1", allocation = rep(1, 10), flags = 0))
  expect_equal(unname(g$stats[, 1]), c(0, 0.4, 0.7 * (1 + 1 / 0.6), 0))
  expect_error(h_kern_construct("Gauss1", kpar("Gauss1", allocation = c(rep(0, 9), 3))), "out of bounds")
  expect_error(h_kern_construct("Partition", kpar("Partition", allocation = c(0, 5))), "out of bounds")
})

test_that("sequential log_pred sums equal the closed-form marginal likelihood (chain rule)", {
  skip_if_no_harness()
  y <- y10
  n <- length(y)
  for (cls in classes) {
    p <- kpar(cls, allocation = rep(0, n), flags = 0)
    r <- h_kern_chain_rule(cls, p)
    lm <- switch(sub("inf_", "", cls),
      Partition = 0,
      # log_pred leaves out -0.5 log(2 pi) per observation
      Gauss1 = log_marg_gauss1(y, p$sigma2, p$mu0, p$lambda0) + 0.5 * n * log(2 * pi),
      # the Student-t score leaves out -0.5 log(pi)
      Gauss2 = log_marg_gauss2(y, p$mu0, p$lambda0, p$alpha0, p$beta0) + 0.5 * n * log(pi))
    expect_equal(r$sum, lm, tolerance = 1e-10, info = cls)
    if (is_inf(cls)) {
      expect_lt(r$prior_diff, 1e-12)
      lmarg <- switch(cls,
        inf_Partition = 0,
        inf_Gauss1 = log_marg_gauss1(y, p$sigma2, p$mu0, p$lambda0) + 0.5 * n * log(2 * pi * p$sigma2) +
          sum((y - mean(y))^2) / (2 * p$sigma2),
        inf_Gauss2 = log_marg_gauss2(y, p$mu0, p$lambda0, p$alpha0, p$beta0) + 0.5 * n * log(2 * pi))
      expect_equal(r$log_marginal, lmarg, tolerance = 1e-10, info = cls)
    }
  }
})

test_that("update_par +1 then -1 restores every component's statistics", {
  skip_if_no_harness()
  for (cls in classes) expect_lt(h_kern_restore(cls, kpar(cls)), 1e-12)
})

test_that("a new slot predicts like log_pred_prior, also after hyperparameter updates", {
  skip_if_no_harness()
  set.seed(11)
  for (cls in c("inf_Partition", "inf_Gauss1", "inf_Gauss2")) {
    for (u in c(0, 3)) {
      r <- h_kern_new_atom(cls, kpar(cls), u)
      expect_lt(r$pred_diff, 1e-12)
      expect_equal(r$log_marginal_empty, 0, tolerance = 1e-12)
    }
  }
})

test_that("merge_atoms equals a slot built from the union of the two components", {
  skip_if_no_harness()
  for (cls in c("inf_Partition", "inf_Gauss1", "inf_Gauss2")) {
    r <- h_kern_merge(cls, kpar(cls), 0, 2)
    expect_lt(r$stats_diff, 1e-12)
    expect_equal(r$log_marginal_merged, r$log_marginal_built, tolerance = 1e-12)
    expect_equal(r$untouched_diff, 0)
    expect_equal(r$merged_stats[1], 3 + 5)
  }
})

test_that("hyperpar_lfc differences equal differences of the recomputed log_post", {
  skip_if_no_harness()
  for (cls in classes) {
    p <- kpar(cls)
    for (h in hyper_table[[cls]]) {
      v1 <- p[[h[[2]]]]
      v2 <- if (h[[3]] == 0) v1 + 0.7 else if (h[[3]] == 3) v1 + 0.3 else v1 * 1.6
      r <- h_kern_lfc(cls, p, h[[1]], h[[2]], h[[3]], v1, v2)
      expect_equal(r$dlfc, r$dpost, tolerance = 1e-10, info = paste(cls, h[[2]]))
      if (!is.na(r$stats_diff)) {
        # update_atoms moves the statistics to those of a kernel built at the new value
        expect_lt(r$stats_diff, 1e-12)
        expect_lt(r$pred_diff, 1e-12)
      }
    }
    # unknown indices: lfc 0, update_atoms changes nothing
    u <- h_kern_lfc_raw(cls, p, 0.3, length(hyper_table[[cls]]), 4)
    expect_equal(u$lfc, 0)
    expect_equal(u$update_atoms_diff, 0)
  }
})

test_that("check is silent after random moves and hyperparameter updates, and reports a perturbed log_post", {
  skip_if_no_harness()
  for (cls in classes) {
    set.seed(3)
    expect_silent(r <- h_kern_moves(cls, kpar(cls), 30, 0))
    # the running value equals a kernel rebuilt at the final allocation and hyperparameters
    expect_equal(r$log_post, r$rebuilt, tolerance = 1e-9, info = cls)
    set.seed(3)
    expect_output(r2 <- h_kern_moves(cls, kpar(cls), 30, 0.01), "^log_post_diff: 0\\.01$")
    expect_equal(r2$log_post_after_check, r2$log_post + 0.01) # check changes nothing
    set.seed(3)
    expect_silent(h_kern_moves(cls, kpar(cls), 1, 5e-5)) # below the reporting threshold
  }
  # with every flag off as well (the hyperparameter terms drop out)
  set.seed(4)
  for (cls in classes) expect_silent(h_kern_moves(cls, kpar(cls, flags = 0), 5, 0))
  # update_hyperpars with every flag off draws nothing and changes nothing
  for (cls in classes) {
    set.seed(6)
    tr <- h_kern_hyper_trace(cls, kpar(cls, flags = 0), 3)
    u <- runif(1)
    set.seed(6)
    expect_identical(u, runif(1))
    expect_equal(tr$log_post, rep(h_kern_construct(cls, kpar(cls, flags = 0))$log_post, 3))
  }
})

test_that("start values outside a hyperparameter's support are refused before construction", {
  skip_if_no_harness()
  bad <- list(
    list("Partition", list(alpha = 0), "'alpha' must be positive"),
    list("Gauss1", list(alpha = -1), "'alpha' must be positive"),
    list("Gauss2", list(alpha = NaN), "'alpha' must be positive"),
    list("inf_Partition", list(alpha = 9), "inside \\(a0, b0\\)"),
    list("inf_Gauss1", list(delta = 0.95), "inside \\(lwr_bound, upr_bound\\)"),
    list("inf_Gauss2", list(delta = 0, lwr_bound = 0), "inside \\(lwr_bound, upr_bound\\)"),
    list("inf_Partition", list(delta = 1, hyperpar_delta = 0), "0 <= delta < 1"),
    list("inf_Gauss1", list(delta = -0.1, hyperpar_delta = 0), "0 <= delta < 1"),
    list("inf_Gauss2", list(alpha = -0.3, delta = 0.25, hyperpar_alpha = 0), "greater than -delta"),
    list("inf_Partition", list(upr_bound = 1.5), "upr_bound <= 1"),
    list("inf_Gauss1", list(allocation = numeric(0), y = numeric(0)), "at least one observation"),
    list("inf_Partition", list(allocation = numeric(0)), "at least one observation")
  )
  for (b in bad) expect_error(h_kern_construct(b[[1]], do.call(kpar, c(list(b[[1]]), b[[2]]))), b[[3]],
                              info = b[[1]])
  # fixed (unsampled) values need not lie inside the hyperprior's interval
  expect_silent(h_kern_construct("inf_Partition", kpar("inf_Partition", alpha = 9, delta = 0.95, flags = 0)))
  # the driver can run the same checks on its own
  expect_error(h_kern_validate("pitman-yor", 2, 0, TRUE, FALSE, 3, 4, 0, 1), "inside \\(a0, b0\\)")
  expect_silent(h_kern_validate("finite", 0.5, 0, TRUE, FALSE, 1, 1, 0, 1))
})

test_that("a Pitman-Yor concentration between -delta and 0 keeps log_post finite and exact", {
  skip_if_no_harness()
  eppf <- function(sizes, a, d) {
    K <- length(sizes); n <- sum(sizes)
    sum(log(a + d * seq_len(K - 1))) - sum(log(a + seq_len(n - 1))) +
      sum(vapply(sizes, function(m) sum(log(seq_len(m - 1) - d)), 0))
  }
  for (a in c(-0.2, 0, 1.7)) {
    r <- h_kern_construct("inf_Partition", list(alpha = a, delta = 0.5, allocation = inf_labels))
    expect_equal(r$log_post, eppf(c(3, 2, 5), a, 0.5), tolerance = 1e-12)
  }
  set.seed(5)
  expect_silent(h_kern_moves("inf_Gauss1", kpar("inf_Gauss1", alpha = -0.2, delta = 0.5, flags = 0), 5, 0))
  # sampled delta with a negative alpha: the j = 0 factor is constant in delta
  p <- kpar("inf_Partition", alpha = -0.1, delta = 0.5, hyperpar_alpha = 0)
  r <- h_kern_lfc("inf_Partition", p, 1, "delta", 3, 0.5, 0.7)
  expect_equal(r$dlfc, r$dpost, tolerance = 1e-10)
})

test_that("slice_max_iter is stored as the low 32 bits of its truncation", {
  skip_if_no_harness()
  expect_equal(h_slice_budget(10.9), 10)
  expect_equal(h_slice_budget(-1), 4294967295)
  expect_equal(h_kern_construct("Gauss1", kpar("Gauss1", slice_max_iter = 10.9))$slice_max_iter, 10)
})

test_that("parameter draws: keys, shapes and conjugate posterior means", {
  skip_if_no_harness()
  keys <- list(
    Partition = c("w", "alpha"), inf_Partition = c("w", "alpha", "delta"),
    Gauss1 = c("w", "mu", "alpha", "mu0", "lambda0"),
    inf_Gauss1 = c("w", "mu", "alpha", "delta", "mu0", "lambda0"),
    Gauss2 = c("w", "mu", "sigma2", "alpha", "mu0", "lambda0", "alpha0", "beta0"),
    inf_Gauss2 = c("w", "mu", "sigma2", "alpha", "delta", "mu0", "lambda0", "alpha0", "beta0"))
  N <- 4000
  for (cls in classes) {
    p <- kpar(cls)
    K <- 3
    set.seed(21)
    r <- h_kern_save(cls, p, N)
    expect_equal(r$changed, 0)
    expect_length(r$draws, N)
    d1 <- r$draws[[1]]
    expect_named(d1, keys[[cls]])
    expect_equal(dim(d1$w), c(K + is_inf(cls), 1))
    if (!is.null(d1$mu)) expect_equal(dim(d1$mu), c(K, 1))
    expect_length(d1$alpha, 1)
    # flags off: only the weights and the component parameters
    set.seed(21)
    d0 <- h_kern_save(cls, kpar(cls, flags = 0), 1)$draws[[1]]
    expect_named(d0, setdiff(keys[[cls]], c("alpha", "delta", "mu0", "lambda0", "alpha0", "beta0")))

    # posterior means, sizes (3, 2, 5) in slot order
    n_k <- if (is_inf(cls)) c(3, 2, 5) else c(3, 2, 5)
    W <- t(sapply(r$draws, function(d) d$w[, 1]))
    ew <- if (is_inf(cls)) c(n_k - p$delta, p$alpha + K * p$delta) / (10 + p$alpha) else
      (n_k + p$alpha) / (10 + K * p$alpha)
    # Dirichlet weights: var = ew (1 - ew) / (sum of parameters + 1)
    se <- sqrt(ew * (1 - ew) / (10 + (if (is_inf(cls)) p$alpha else K * p$alpha) + 1)) / sqrt(N)
    expect_true(all(abs(colMeans(W) - ew) < 5 * se), info = cls)
    groups <- split(y10, if (is_inf(cls)) match(inf_labels, unique(inf_labels)) - 1 else fin_alloc)
    if (sub("inf_", "", cls) == "Gauss1") {
      M <- t(sapply(r$draws, function(d) d$mu[, 1]))
      sd_k <- sqrt(p$sigma2 / (p$lambda0 + n_k))
      m_k <- (p$lambda0 * p$mu0 + sapply(groups, sum)) / (p$lambda0 + n_k)
      expect_true(all(abs(colMeans(M) - m_k) < 5 * sd_k / sqrt(N)), info = cls)
      expect_true(all(abs(apply(M, 2, sd) / sd_k - 1) < 0.06), info = cls)
    }
    if (sub("inf_", "", cls) == "Gauss2") {
      M <- t(sapply(r$draws, function(d) d$mu[, 1]))
      S2 <- t(sapply(r$draws, function(d) d$sigma2[, 1]))
      ln <- p$lambda0 + n_k
      mn <- (p$lambda0 * p$mu0 + sapply(groups, sum)) / ln
      an <- p$alpha0 + n_k / 2
      bn <- p$beta0 + 0.5 * (sapply(groups, function(g) sum(g^2)) + p$lambda0 * p$mu0^2 - ln * mn^2)
      es2 <- bn / (an - 1)
      sd_s2 <- sqrt(bn^2 / ((an - 1)^2 * (an - 2)))
      expect_true(all(abs(colMeans(S2) - es2) < 5 * sd_s2 / sqrt(N)), info = cls)
      sd_mu <- sqrt(bn / (an - 1) / ln) # marginal sd of mu (Student-t)
      expect_true(all(abs(colMeans(M) - mn) < 5 * sd_mu / sqrt(N)), info = cls)
    }
  }
})

test_that("parameter draws follow the documented random stream", {
  skip_if_no_harness()
  # inf_Gauss2: K + 1 gammas for the weights, then per slot a gamma and a normal
  p <- kpar("inf_Gauss2", flags = 0)
  set.seed(8)
  d <- h_kern_save("inf_Gauss2", p, 1)$draws[[1]]
  n_k <- c(3, 2, 5)
  groups <- split(y10, match(inf_labels, unique(inf_labels)))
  ln <- p$lambda0 + n_k
  mn <- (p$lambda0 * p$mu0 + sapply(groups, sum)) / ln
  an <- p$alpha0 + n_k / 2
  bn <- p$beta0 + 0.5 * (sapply(groups, function(g) sum(g^2)) + p$lambda0 * p$mu0^2 - ln * mn^2)
  set.seed(8)
  g <- c(sapply(n_k - p$delta, function(s) rgamma(1, s)), rgamma(1, p$alpha + 3 * p$delta))
  s2 <- mu <- numeric(3)
  for (k in 1:3) {
    s2[k] <- 1 / rgamma(1, an[k], rate = bn[k])
    mu[k] <- rnorm(1, mn[k], sqrt(s2[k] / ln[k]))
  }
  expect_equal(d$w[, 1], g / sum(g), tolerance = 1e-12)
  expect_equal(d$sigma2[, 1], unname(s2), tolerance = 1e-10)
  expect_equal(d$mu[, 1], unname(mu), tolerance = 1e-10)

  # Gauss1: K gammas, then one normal per component; an empty component draws from the prior
  p <- kpar("Gauss1", allocation = c(rep(0, 9), 2), flags = 0)
  set.seed(9)
  d <- h_kern_save("Gauss1", p, 1)$draws[[1]]
  n_k <- c(9, 0, 1)
  S_k <- c(sum(y10[1:9]), 0, y10[10])
  set.seed(9)
  g <- sapply(n_k + p$alpha, function(s) rgamma(1, s))
  mu <- rnorm(3, (p$lambda0 * p$mu0 + S_k) / (p$lambda0 + n_k), sqrt(p$sigma2 / (p$lambda0 + n_k)))
  expect_equal(d$w[, 1], g / sum(g), tolerance = 1e-12)
  expect_equal(d$mu[, 1], mu, tolerance = 1e-10)

  set.seed(10); a <- h_kern_save("Gauss2", kpar("Gauss2"), 3)$draws
  set.seed(10); b <- h_kern_save("Gauss2", kpar("Gauss2"), 3)$draws
  expect_identical(a, b)
})

test_that("update_hyperpars samples alpha from its posterior (Partition, inf_Partition)", {
  skip_if_no_harness()
  batch_se <- function(x, b = 50) sd(colMeans(matrix(x, ncol = b))) / sqrt(b)
  # finite: Gamma(a0, b0) prior, Dirichlet-multinomial likelihood of sizes (3, 2, 5)
  n_k <- c(3, 2, 5)
  lpost <- function(a) (2 - 1) * log(a) - 1.5 * a + lgamma(3 * a) - lgamma(3 * a + 10) +
    sum(lgamma(n_k + a)) - 3 * lgamma(a)
  dens <- function(a) exp(sapply(a, lpost))
  Z <- integrate(dens, 0, Inf)$value
  ea <- integrate(function(a) a * dens(a), 0, Inf)$value / Z
  set.seed(30)
  tr <- h_kern_hyper_trace("Partition", kpar("Partition"), 20000)
  a <- sapply(tr$draws, `[[`, "alpha")
  expect_lt(abs(mean(a) - ea), 4 * batch_se(a))

  # Pitman-Yor: uniform priors on alpha in (0.1, 8) and delta in (0.05, 0.9), EPPF of sizes (3, 2, 5)
  lp2 <- function(a, d) lgamma(a) - lgamma(10 + a) - 3 * lgamma(1 - d) +
    log(a) + log(d + a) + log(2 * d + a) + lgamma(3 - d) + lgamma(2 - d) + lgamma(5 - d)
  ag <- seq(0.1, 8, length.out = 801)[-c(1, 801)]
  dg <- seq(0.05, 0.9, length.out = 401)[-c(1, 401)]
  L <- outer(ag, dg, lp2)
  P <- exp(L - max(L)); P <- P / sum(P)
  set.seed(31)
  tr <- h_kern_hyper_trace("inf_Partition", kpar("inf_Partition", hyperpar_baseline = 0), 20000)
  a <- sapply(tr$draws, `[[`, "alpha")
  d <- sapply(tr$draws, `[[`, "delta")
  expect_lt(abs(mean(a) - sum(rowSums(P) * ag)), 4 * batch_se(a) + 0.01)
  expect_lt(abs(mean(d) - sum(colSums(P) * dg)), 4 * batch_se(d) + 0.002)
})

test_that("log_post of the Gaussian kernels with every flag on moves as the textbook posterior density", {
  skip_if_no_harness()
  # Differences between two settings cancel every left-out constant, so the
  # log_post difference must equal that of: partition probability + conjugate
  # marginals + hyperpriors on the sampling scales (Gamma on log scale: s log x - r x;
  # uniform on a logit scale: log(x - lo) + log(hi - x); normal mean: -(x - m)^2 / (2 V)).
  dm <- function(sizes, a) { K <- length(sizes); n <- sum(sizes)
    lgamma(K * a) - lgamma(K * a + n) + sum(lgamma(sizes + a)) - K * lgamma(a) }
  eppf <- function(sizes, a, d) { K <- length(sizes); n <- sum(sizes)
    sum(log(a + d * seq_len(K - 1))) - sum(log(a + seq_len(n - 1))) +
      sum(vapply(sizes, function(m) sum(log(seq_len(m - 1) - d)), 0)) }
  oracle <- function(cls, p) {
    inf <- is_inf(cls)
    g <- if (inf) match(p$allocation, unique(p$allocation)) else p$allocation + 1
    K <- if (inf) max(g) else p$K
    groups <- lapply(seq_len(K), function(k) p$y[g == k])
    sizes <- lengths(groups)
    lik <- sum(vapply(groups[sizes > 0], function(yk)
      if (is.null(p$sigma2)) log_marg_gauss2(yk, p$mu0, p$lambda0, p$alpha0, p$beta0)
      else log_marg_gauss1(yk, p$sigma2, p$mu0, p$lambda0), 0))
    prior <- -(p$mu0 - p$m0)^2 / (2 * p$V0) + p$L1 * log(p$lambda0) - p$L2 * p$lambda0
    if (is.null(p$sigma2))
      prior <- prior + p$A1 * log(p$alpha0) - p$A2 * p$alpha0 + p$B1 * log(p$beta0) - p$B2 * p$beta0
    part <- if (inf) eppf(sizes, p$alpha, p$delta) + log(p$alpha - p$a0) + log(p$b0 - p$alpha) +
      log(p$delta - p$lwr_bound) + log(p$upr_bound - p$delta)
    else dm(sizes, p$alpha) + p$a0 * log(p$alpha) - p$b0 * p$alpha
    part + lik + prior
  }
  moves <- list(alpha = function(x) x * 1.7, delta = function(x) x + 0.2, mu0 = function(x) x - 0.9,
                lambda0 = function(x) x * 2.3, alpha0 = function(x) x * 0.6, beta0 = function(x) x * 1.9)
  for (cls in c("Gauss1", "inf_Gauss1", "Gauss2", "inf_Gauss2")) {
    for (alloc in list(NULL, if (is_inf(cls)) c(rep(3, 9), 8) else c(rep(0, 9), 2))) {
      p1 <- if (is.null(alloc)) kpar(cls) else kpar(cls, allocation = alloc)
      p2 <- p1
      for (nm in intersect(names(moves), names(p1))) p2[[nm]] <- moves[[nm]](p1[[nm]])
      d_code <- h_kern_construct(cls, p2)$log_post - h_kern_construct(cls, p1)$log_post
      expect_equal(d_code, oracle(cls, p2) - oracle(cls, p1), tolerance = 1e-10, info = cls)
    }
  }
})

test_that("baseline updates of Gauss1 sample the posterior of (mu0, lambda0) given the allocation", {
  skip_if_no_harness()
  p <- kpar("Gauss1", hyperpar_alpha = 0)
  groups <- split(p$y, p$allocation)
  # log marginal of every group on a grid of (mu0, z = log lambda0), textbook form
  mu <- seq(-6, 6, length.out = 241)
  z <- seq(-7, 4, length.out = 241)
  grid <- expand.grid(mu = mu, z = z)
  lam <- exp(grid$z)
  lp <- -(grid$mu - p$m0)^2 / (2 * p$V0) + p$L1 * grid$z - p$L2 * lam
  for (yk in groups) {
    n <- length(yk); S <- sum(yk)
    lp <- lp + 0.5 * log(lam / (lam + n)) - lam * grid$mu^2 / (2 * p$sigma2) +
      (lam * grid$mu + S)^2 / (2 * p$sigma2 * (lam + n))
  }
  wt <- exp(lp - max(lp)); wt <- wt / sum(wt)
  exact <- c(sum(wt * grid$mu), sum(wt * lam))
  set.seed(41)
  tr <- h_kern_hyper_trace("Gauss1", p, 20000)$draws
  draws <- cbind(vapply(tr, `[[`, 0, "mu0"), vapply(tr, `[[`, 0, "lambda0"))
  bm <- apply(draws, 2, function(v) colMeans(matrix(v, ncol = 25)))
  se <- apply(bm, 2, sd) / sqrt(25)
  expect_true(all(abs(colMeans(draws) - exact) < 4 * se))
})

test_that("a Pitman-Yor alpha or delta never leaves alpha > -delta, also with a single cluster", {
  skip_if_no_harness()
  # One cluster of n = 10: the partition probability is
  # Gamma(alpha + 1) / Gamma(alpha + n) * Gamma(n - delta) / Gamma(1 - delta), and the
  # uniform hyperprior must be cut at alpha = -delta (resp. delta = -alpha).
  batch_se <- function(x, b = 50) sd(colMeans(matrix(x, ncol = b))) / sqrt(b)
  one <- rep(0, 10)
  pa <- kpar("inf_Partition", allocation = one, alpha = 1, delta = 0.25, a0 = -0.5, b0 = 3,
             hyperpar_delta = 0)
  da <- function(a) exp(lgamma(a + 1) - lgamma(a + 10))
  ea <- integrate(function(a) a * da(a), -0.25, 3)$value / integrate(da, -0.25, 3)$value
  set.seed(51)
  a <- vapply(h_kern_hyper_trace("inf_Partition", pa, 20000)$draws, `[[`, 0, "alpha")
  expect_gt(min(a), -0.25)
  expect_lt(abs(mean(a) - ea), 4 * batch_se(a))

  pd <- kpar("inf_Partition", allocation = one, alpha = -0.1, delta = 0.3, lwr_bound = 0, upr_bound = 0.9,
             hyperpar_alpha = 0)
  dd <- function(d) exp(lgamma(10 - d) - lgamma(1 - d))
  ed <- integrate(function(d) d * dd(d), 0.1, 0.9)$value / integrate(dd, 0.1, 0.9)$value
  set.seed(52)
  d <- vapply(h_kern_hyper_trace("inf_Partition", pd, 20000)$draws, `[[`, 0, "delta")
  expect_gt(min(d), 0.1)
  expect_lt(abs(mean(d) - ed), 4 * batch_se(d))
})

test_that("Gauss2 scores stay right after a removal from an empty component and its undoing", {
  skip_if_no_harness()
  # The size-indexed cache of the predictive constant must not index with a size of -1.
  cases <- list(list(cls = "Gauss2", alloc = rep(0, 10), i = 0, k = 1, steps = c(-1, 1)),
                list(cls = "inf_Gauss2", alloc = c(rep(0, 9), 5), i = 9, k = 1, steps = c(-1, -1, 1)))
  for (cc in cases) {
    p <- kpar(cc$cls, allocation = cc$alloc, flags = 0)
    r <- h_kern_steps(cc$cls, p, cc$i, cc$k, cc$steps)
    m <- length(cc$steps)
    expect_equal(r$stats[[m]][1:3], c(0, 0, 0), tolerance = 1e-12, info = cc$cls)
    # an empty component scores the prior predictive: Student-t with 2 alpha0 degrees of
    # freedom, location mu0, squared scale beta0 (1 + 1 / lambda0) / alpha0 (less -0.5 log(pi))
    s <- sqrt(p$beta0 * (1 + 1 / p$lambda0) / p$alpha0)
    x <- p$y[cc$i + 1]
    prior_pred <- dt((x - p$mu0) / s, 2 * p$alpha0, log = TRUE) - log(s) + 0.5 * log(pi)
    expect_equal(r$log_pred[m], prior_pred, tolerance = 1e-9, info = cc$cls)
  }
})

test_that("a sampled Gaussian baseline on repeated values stores no variance of 0", {
  # Thirty equal values form a component without spread: the posterior of beta0 piles up
  # at 0 and the slice moves take it down to the smallest subnormals, where a drawn
  # precision overflows. Such draws stored sigma2 = 0 (seed 1: 57 of them in 600
  # iterations); they are held at the smallest normal double.
  set.seed(100)
  y <- c(rep(1, 30), rnorm(10))
  dmin <- .Machine$double.xmin
  for (K in c(2, 0)) {
    set.seed(1)
    fit <- torvane(y, K, specify_model("Gaussian", hyperpar_baseline = TRUE, alpha = if (K == 0) 1),
                   n_iter = 600, burnin = 0, step = 0, return_atoms = TRUE)
    s2 <- unlist(lapply(fit$atoms, `[[`, "sigma2"))
    expect_true(all(is.finite(fit$log_p)), info = K)
    expect_true(all(s2 >= dmin), info = K)
    expect_true(any(s2 == dmin), info = K)   # the floor is reached
    expect_false(anyNA(unlist(fit$atoms)), info = K)
  }
})

test_that("the data checks' column means are each column's running mean, digit for digit, at any width", {
  skip_if_no_harness()
  # The columns are taken several at a time: a block that read the wrong column, or
  # summed in another order, shows in the last digits of columns far from zero.
  running <- function(x) { m <- 0; for (i in seq_along(x)) m <- m + (x[i] - m) / i; m }
  set.seed(4)
  for (rows in c(0, 1, 7, 300)) for (cols in c(1, 3, 4, 5, 8, 9, 12, 17)) {
    X <- matrix(rnorm(rows * cols, mean = rep(10^(1:cols), each = rows), sd = 10^(cols:1 - 3)), rows, cols)
    expect_identical(h_kern_column_means(X), apply(X, 2, running), info = sprintf("%d x %d", rows, cols))
  }
})
