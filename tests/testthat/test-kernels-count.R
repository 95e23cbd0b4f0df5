# Poisson, Binomial and multivariate Bernoulli kernels (finite and Pitman-Yor
# classes): scores, running log posterior, slot operations, hyperparameter
# full conditionals and parameter draws, checked against textbook
# Poisson-Gamma, Binomial-Beta and Bernoulli-Beta marginals written here.

count_y <- c(0, 3, 1, 0, 7, 2, 2, 5)
binom_y <- c(0, 2, 5, 1, 0, 3, 4, 0)
binom_n <- c(0, 4, 5, 3, 2, 6, 4, 1)     # a pair with no trials, pairs with y = N
mbern_Y <- matrix(c(1, 0, 1,
                    1, 1, 0,
                    0, 0, 2,             # 2 counts as a failure
                    1, 0, 1,
                    0, 1, 1,
                    1, 1, 1,
                    0, 0, 0,
                    1, 0, 0), ncol = 3, byrow = TRUE)

fin_alloc <- c(0, 0, 2, 2, 0, 2, 0, 2)   # component 1 stays empty
inf_alloc <- c(5, 5, 2, 9, 2, 5, 9, 7)   # any label values; slots by first appearance

count_classes <- c("Poiss", "Binom", "MBern", "inf_Poiss", "inf_Binom", "inf_MBern")
family_of <- function(cls) sub("^inf_", "", cls)
is_inf <- function(cls) startsWith(cls, "inf_")

count_par <- function(cls, allocation = if (is_inf(cls)) inf_alloc else fin_alloc, ...) {
  par <- list(allocation = allocation, K = 3, alpha = 1.2, delta = 0.3,
              alpha0 = 1.5, beta0 = 0.7, A1 = 2, A2 = 1, B1 = 1.5, B2 = 2,
              a0 = 0.5, b0 = 2, lwr_bound = 0, upr_bound = 0.8,
              scale = 0.5, slice_max_iter = 10, gibbs = 0,
              hyperpar_alpha = 0, hyperpar_delta = 0, hyperpar_baseline = 0)
  fam <- family_of(cls)
  if (fam == "Poiss") par$y <- count_y
  if (fam == "Binom") { par$y <- binom_y; par$trials <- binom_n }
  if (fam == "MBern") par$Y <- mbern_Y
  extra <- list(...)
  par[names(extra)] <- extra
  par
}

# Log marginal likelihood of observations idx under one component, prior
# normaliser included, per-observation constants (log y!, binomial
# coefficients) left out.
count_marg <- function(fam, par, idx) {
  a <- par$alpha0; b <- par$beta0; m <- length(idx)
  switch(fam,
    Poiss = { S <- sum(par$y[idx])
              a * log(b) - lgamma(a) + lgamma(a + S) - (a + S) * log(b + m) },
    Binom = { S <- sum(par$y[idx]); Fl <- sum(par$trials[idx] - par$y[idx])
              lbeta(a + S, b + Fl) - lbeta(a, b) },
    MBern = { ones <- colSums(par$Y[idx, , drop = FALSE] == 1)
              sum(lbeta(a + ones, b + m - ones) - lbeta(a, b)) })
}
count_norm <- function(fam, par) {
  a <- par$alpha0; b <- par$beta0
  switch(fam, Poiss = a * log(b) - lgamma(a), Binom = -lbeta(a, b),
         MBern = -ncol(par$Y) * lbeta(a, b))
}

# The log posterior that every constructor must reproduce.
count_log_post <- function(cls, par) {
  fam <- family_of(cls); al <- par$allocation; n <- length(al)
  groups <- if (is_inf(cls)) match(al, unique(al)) else al + 1
  K <- if (is_inf(cls)) max(groups) else par$K
  sizes <- tabulate(groups, K)
  lik <- sum(vapply(seq_len(K), function(k) count_marg(fam, par, which(groups == k)), 0))
  if (!is_inf(cls)) {
    a <- rep_len(par$alpha, K)
    lp <- sum(lgamma(a + sizes)) + lik
    if (!par$hyperpar_baseline) lp <- lp - K * count_norm(fam, par)
    if (par$hyperpar_alpha) {
      a1 <- a[1]
      lp <- lp + lgamma(K * a1) - lgamma(K * a1 + n) - K * lgamma(a1) + par$a0 * log(a1) - par$b0 * a1
    }
  } else {
    al0 <- par$alpha; d <- par$delta
    lp <- lgamma(al0) - lgamma(n + al0) - K * lgamma(1 - d) +
      sum(log((seq_len(K) - 1) * d + al0) + lgamma(sizes - d)) + lik
    if (par$hyperpar_alpha) lp <- lp + log(al0 - par$a0) + log(par$b0 - al0) - log(par$b0 - par$a0)
    if (par$hyperpar_delta)
      lp <- lp + log(d - par$lwr_bound) + log(par$upr_bound - d) - log(par$upr_bound - par$lwr_bound)
  }
  if (par$hyperpar_baseline)
    lp <- lp + par$A1 * log(par$alpha0) - par$A2 * par$alpha0 + par$B1 * log(par$beta0) - par$B2 * par$beta0
  lp
}

all_flags <- list(hyperpar_alpha = 1, hyperpar_delta = 1, hyperpar_baseline = 1)

test_that("constructors give the closed-form log posterior, sizes and statistics", {
  skip_if_no_harness()
  for (cls in count_classes) for (flags in list(list(), all_flags)) {
    par <- do.call(count_par, c(list(cls), flags))
    res <- h_kern_count_construct(cls, par)
    lab <- paste(cls, length(flags))
    expect_equal(res$log_post, count_log_post(cls, par), tolerance = 1e-10, label = lab)
    groups <- if (is_inf(cls)) match(par$allocation, unique(par$allocation)) else par$allocation + 1
    K <- if (is_inf(cls)) 4 else 3
    expect_equal(res$atom_sizes, tabulate(groups, K), label = lab)
    fam <- family_of(cls)
    for (k in seq_len(K)) {
      idx <- which(groups == k)
      st <- res$stats[, k]
      expected <- switch(fam,
        Poiss = c(length(idx), par$alpha0 + sum(par$y[idx]), par$beta0 + length(idx)),
        Binom = c(length(idx), par$alpha0 + sum(par$y[idx]),
                  par$beta0 + sum(par$trials[idx] - par$y[idx])),
        MBern = c(length(idx), colSums(par$Y[idx, , drop = FALSE] == 1)))
      expect_equal(st[seq_along(expected)], expected, label = paste(lab, "component", k))
    }
  }
})

test_that("Pitman-Yor constructors relabel by first appearance and fill the label bookkeeping", {
  skip_if_no_harness()
  for (cls in c("inf_Poiss", "inf_Binom", "inf_MBern")) {
    res <- h_kern_count_construct(cls, count_par(cls))
    expect_equal(res$allocation, c(0, 0, 1, 2, 1, 0, 2, 3), label = cls)
    expect_equal(res$n_atoms, 4)
    expect_equal(res$free_labels, c(7, 6, 5, 4))
    expect_equal(sort(res$label2atom_keys), 0:3)
    expect_equal(res$label2atom_vals[order(res$label2atom_keys)], 0:3)
    expect_equal(res$cluster_members, list(c(0, 1, 5), c(2, 4), c(3, 6), 7, numeric(0), numeric(0),
                                           numeric(0), numeric(0)))
  }
  res <- h_kern_count_construct("Binom", count_par("Binom", gibbs = 1, slice_max_iter = -1))
  expect_true(all(lengths(res$cluster_members) == 0))
  expect_equal(res$slice_max_iter, 4294967295)
})

# Scores of observation i under a component with members idx (which may hold
# i itself, as the kernel scores without removing it): the change of the
# component's marginal when i joins.
count_score <- function(fam, par, idx, i) count_marg(fam, par, c(idx, i)) - count_marg(fam, par, idx)

test_that("log_pred and log_pred_prior are the Poisson-Gamma, Beta-Binomial and Beta-Bernoulli predictives", {
  skip_if_no_harness()
  # covers counts of 0, an empty finite component, a pair with no trials,
  # pairs with y = N and a Bernoulli entry of 2
  for (cls in count_classes) {
    par <- count_par(cls)
    fam <- family_of(cls)
    sc <- h_kern_count_scores(cls, par)
    groups <- if (is_inf(cls)) match(par$allocation, unique(par$allocation)) else par$allocation + 1
    K <- if (is_inf(cls)) 4 else 3
    expected <- outer(seq_along(groups), seq_len(K), Vectorize(function(i, k)
      count_score(fam, par, which(groups == k), i)))
    if (is_inf(cls))
      expected <- cbind(expected, vapply(seq_along(groups), function(i) count_score(fam, par, integer(0), i), 0))
    expect_equal(sc, expected, tolerance = 1e-10, label = cls)
  }
  # the textbook forms of the edge cases, spelled out once
  par <- count_par("Poiss")
  sc <- h_kern_count_scores("Poiss", par)
  a <- 1.5 + 12; b <- 0.7 + 4                      # component 0: counts 0, 3, 7, 2
  expect_equal(sc[1, 1], a * log(b) - a * log(1 + b))
  expect_equal(sc[1, 2], 1.5 * log(0.7) - 1.5 * log(1.7))   # empty component: the prior predictive
  sc <- h_kern_count_scores("inf_Binom", count_par("inf_Binom"))
  expect_equal(sc[1, ], rep(0, 5))                 # no trials: 0 under every slot and the prior
})

test_that("update_par moves only the statistics the observation carries", {
  skip_if_no_harness()
  pick <- function(cls, i, k, s) {
    r <- h_kern_count_step(cls, count_par(cls), i, k, s)
    list(before = r$before[, k + 1], after = r$after[, k + 1], others = max(abs(r$after[, -(k + 1)] - r$before[, -(k + 1)])))
  }
  r <- pick("Binom", 0, 1, 1)                       # no trials: size only
  expect_equal(r$after[-1], r$before[-1]); expect_equal(r$after[1], r$before[1] + 1)
  r <- pick("inf_Binom", 2, 0, 1)                   # y = N = 5: failures unchanged
  expect_equal(r$after[1:3] - r$before[1:3], c(1, 5, 0)); expect_equal(r$others, 0)
  r <- pick("MBern", 2, 1, 1)                       # row (0, 0, 2): no ones
  expect_equal(r$after[1:4] - r$before[1:4], c(1, 0, 0, 0))
  r <- pick("inf_Poiss", 4, 1, -1)                  # the count 7 leaves slot 1 (labels 2)
  expect_equal(r$after[1:3] - r$before[1:3], c(-1, -7, -1)); expect_equal(r$others, 0)
})

test_that("chain rule: predictive scores multiply to the closed-form marginal", {
  skip_if_no_harness()
  for (cls in count_classes) {
    par <- count_par(cls, allocation = rep(0, 8), K = 2)
    res <- h_kern_count_chain_rule(cls, par)
    expected <- count_marg(family_of(cls), par, 1:8)
    expect_equal(res$sum, expected, tolerance = 1e-10, label = cls)
    if (is_inf(cls)) {
      expect_equal(res$log_marginal, expected, tolerance = 1e-10, label = cls)
      expect_lt(res$prior_diff, 1e-12)
    }
  }
})

test_that("update_par(+1) then (-1) restores a component, caches included", {
  skip_if_no_harness()
  for (cls in count_classes) {
    expect_lt(h_kern_count_restore(cls, count_par(cls)), 1e-12, label = cls)
  }
})

test_that("a slot from add_new_atom predicts like log_pred_prior and has log_marginal 0", {
  skip_if_no_harness()
  for (cls in c("inf_Poiss", "inf_Binom", "inf_MBern")) {
    set.seed(11)
    res <- h_kern_count_new_atom(cls, do.call(count_par, c(list(cls), all_flags)), 5)
    expect_lt(res$pred_diff, 1e-12, label = cls)
    expect_equal(res$log_marginal_empty, 0, tolerance = 1e-12, label = cls)
    expect_equal(res$n_slots_after, 4)
  }
  res <- h_kern_count_new_atom("inf_MBern", count_par("inf_MBern"), 0)
  expect_identical(res$log_marginal_empty, 0)
  expect_identical(res$pred_diff, 0)
})

test_that("merge_atoms equals a slot rebuilt from the members of both", {
  skip_if_no_harness()
  for (cls in c("inf_Poiss", "inf_Binom", "inf_MBern")) {
    par <- count_par(cls)
    res <- h_kern_count_merge(cls, par, 0, 2)
    expect_lt(res$stats_diff, 1e-12, label = cls)
    expect_equal(res$untouched_diff, 0, label = cls)
    members <- which(par$allocation %in% c(5, 9))
    expect_equal(res$log_marginal_merged, count_marg(family_of(cls), par, members), tolerance = 1e-10,
                 label = cls)
    expect_equal(res$log_marginal_merged, res$log_marginal_built, tolerance = 1e-10)
  }
})

test_that("opening and closing slots repeatedly keeps the other slots and reuses storage cleanly", {
  skip_if_no_harness()
  for (cls in c("inf_Poiss", "inf_Binom", "inf_MBern")) {
    res <- h_kern_count_slot_cycle(cls, count_par(cls), 25)
    expect_lt(res$fresh_diff, 1e-12, label = cls)
    expect_lt(res$kept_diff, 1e-12, label = cls)
    expect_equal(res$n_slots, 4)
  }
})

test_that("running log_post after moves and hyperparameter updates equals the closed form; check is silent", {
  skip_if_no_harness()
  for (cls in count_classes) {
    set.seed(5)
    par <- do.call(count_par, c(list(cls), all_flags))
    expect_silent(res <- h_kern_count_moves(cls, par, 30, 0))
    hyper <- res$hyper
    expect_equal(res$log_post, res$rebuilt, tolerance = 1e-8, label = cls)
    expect_equal(res$log_post, count_log_post(cls, hyper), tolerance = 1e-8, label = cls)
    # the hyperparameters did move
    expect_true(hyper$alpha != par$alpha && hyper$alpha0 != par$alpha0 && hyper$beta0 != par$beta0)
  }
  set.seed(5)
  expect_output(res <- h_kern_count_moves("inf_MBern", count_par("inf_MBern"), 3, 0.5),
                "^log_post_diff: 0\\.5")
  expect_equal(res$log_post_after_check, res$log_post + 0.5)
})

test_that("hyperpar_lfc differences equal log_post differences; update_atoms matches a rebuild", {
  skip_if_no_harness()
  fin <- list(list(0, "alpha", 1, 0.8, 1.7), list(1, "alpha0", 1, 1.5, 0.4), list(2, "beta0", 1, 0.7, 2.2))
  inf <- list(list(0, "alpha", 2, 0.9, 1.6), list(1, "delta", 3, 0.3, 0.6),
              list(2, "alpha0", 1, 1.5, 0.4), list(3, "beta0", 1, 0.7, 2.2))
  for (cls in count_classes) {
    par <- do.call(count_par, c(list(cls), all_flags))
    for (case in if (is_inf(cls)) inf else fin) {
      res <- do.call(h_kern_count_lfc, c(list(cls, par), case))
      lab <- paste(cls, case[[2]])
      expect_equal(res$dlfc, res$dpost, tolerance = 1e-9, label = lab)
      if (case[[2]] %in% c("alpha0", "beta0")) {
        expect_lt(res$stats_diff, 1e-12, label = lab)
        expect_lt(res$pred_diff, 1e-10, label = lab)
      }
    }
    raw <- h_kern_count_lfc_raw(cls, par, 0.3, if (is_inf(cls)) 4 else 3, 2)
    expect_identical(raw$lfc, 0)
    expect_identical(raw$update_atoms_diff, 0)
  }
})

test_that("update_hyperpars sets every finite alpha entry to one value and draws nothing with flags off", {
  skip_if_no_harness()
  for (cls in c("Poiss", "Binom", "MBern")) {
    set.seed(2)
    a <- h_kern_count_alpha_after(cls, count_par(cls, alpha = c(0.5, 1, 3), hyperpar_alpha = 1), 1)
    expect_length(a, 3)
    expect_identical(a, rep(a[1], 3), label = cls)
  }
  for (cls in count_classes) {
    set.seed(9); h_kern_count_hyper_trace(cls, count_par(cls), 3); u <- runif(1)
    set.seed(9); expect_identical(runif(1), u, label = cls)
  }
})

test_that("constructors refuse a baseline outside its support instead of scoring NaN", {
  skip_if_no_harness()
  for (cls in count_classes) {
    expect_error(h_kern_count_construct(cls, count_par(cls, alpha0 = 0)),
                 "'alpha0' must be positive and finite: got 0.", fixed = TRUE)
    expect_error(h_kern_count_construct(cls, count_par(cls, beta0 = -1)),
                 "'beta0' must be positive and finite: got -1.", fixed = TRUE)
  }
  expect_error(h_kern_count_construct("Poiss", count_par("Poiss", K = 2)), "index out of bounds")
})

test_that("Binomial failures are formed without unsigned wrap-around", {
  skip_if_no_harness()
  par <- count_par("Binom", allocation = c(0, 0), y = c(5, 1), trials = c(3, 2))
  res <- h_kern_count_construct("Binom", par)
  expect_equal(res$stats[1:3, 1], c(2, 1.5 + 6, 0.7 + (-2 + 1)))
})

save_names <- function(cls, flags) {
  comp <- if (family_of(cls) == "Poiss") "lambda" else "theta"
  c("w", comp, if (isTRUE(flags$hyperpar_alpha == 1)) "alpha",
    if (is_inf(cls) && isTRUE(flags$hyperpar_delta == 1)) "delta",
    if (isTRUE(flags$hyperpar_baseline == 1)) c("alpha0", "beta0"))
}

test_that("save_parameters appends one draw with the keys and shapes of its class", {
  skip_if_no_harness()
  for (cls in count_classes) for (flags in list(list(), all_flags, list(hyperpar_baseline = 1))) {
    par <- do.call(count_par, c(list(cls), flags))
    set.seed(1)
    res <- h_kern_count_save(cls, par, 2)
    lab <- paste(cls, paste(names(flags), collapse = ","))
    expect_length(res$draws, 2)
    expect_equal(res$changed, 0)
    d <- res$draws[[2]]
    expect_identical(names(d), save_names(cls, flags), label = lab)
    K <- if (is_inf(cls)) 4L else 3L
    expect_identical(dim(d$w), c(if (is_inf(cls)) K + 1L else K, 1L), label = lab)
    expect_identical(dim(d[[2]]), if (family_of(cls) == "MBern") c(3L, K) else c(K, 1L), label = lab)
    for (nm in setdiff(names(d), c("w", "lambda", "theta"))) expect_length(d[[nm]], 1)
    if (length(flags)) expect_equal(d$alpha0, par$alpha0)
    if (length(flags) == 3) expect_equal(d$alpha, par$alpha)
    if (length(flags) == 3 && is_inf(cls)) expect_equal(d$delta, par$delta)
  }
  # one occupied cluster: two weights, one parameter
  res <- h_kern_count_save("inf_Poiss", count_par("inf_Poiss", allocation = rep(3, 8)), 1)
  expect_identical(dim(res$draws[[1]]$w), c(2L, 1L))
  expect_identical(dim(res$draws[[1]]$lambda), c(1L, 1L))
  # one coordinate: theta is 1 x K
  res <- h_kern_count_save("MBern", count_par("MBern", Y = mbern_Y[, 1, drop = FALSE]), 1)
  expect_identical(dim(res$draws[[1]]$theta), c(1L, 3L))
})

# Conjugate posterior parameters of the draws for the fixture allocation.
count_posterior <- function(cls, par) {
  fam <- family_of(cls)
  groups <- if (is_inf(cls)) match(par$allocation, unique(par$allocation)) else par$allocation + 1
  K <- if (is_inf(cls)) max(groups) else par$K
  n_k <- tabulate(groups, K)
  w_shape <- if (is_inf(cls)) c(n_k - par$delta, K * par$delta + par$alpha) else rep_len(par$alpha, K) + n_k
  p <- switch(fam,
    Poiss = list(a = par$alpha0 + vapply(1:K, function(k) sum(par$y[groups == k]), 0), b = par$beta0 + n_k),
    Binom = list(a = par$alpha0 + vapply(1:K, function(k) sum(par$y[groups == k]), 0),
                 b = par$beta0 + vapply(1:K, function(k) sum((par$trials - par$y)[groups == k]), 0)),
    MBern = { ones <- vapply(1:K, function(k) colSums(par$Y[groups == k, , drop = FALSE] == 1), numeric(3))
              list(a = par$alpha0 + ones, b = par$beta0 + (rep(n_k, each = 3) - ones)) })
  c(list(w_shape = w_shape), p)
}

test_that("save_parameters draws weights then component parameters, in R's order", {
  skip_if_no_harness()
  for (cls in count_classes) {
    par <- count_par(cls)
    post <- count_posterior(cls, par)
    set.seed(42)
    d <- h_kern_count_save(cls, par, 1)$draws[[1]]
    set.seed(42)
    g <- rgamma(length(post$w_shape), post$w_shape)
    comp <- if (family_of(cls) == "Poiss") rgamma(length(post$a), post$a, rate = post$b)
            else rbeta(length(post$a), post$a, post$b)
    expect_equal(as.vector(d$w), g / sum(g), tolerance = 1e-14, label = cls)
    expect_identical(as.vector(d[[2]]), as.vector(comp), label = cls)
  }
})

test_that("for a fixed allocation the draws average to the conjugate posterior means", {
  skip_if_no_harness()
  n_draws <- 4000
  for (cls in count_classes) {
    par <- count_par(cls)
    post <- count_posterior(cls, par)
    set.seed(7)
    draws <- h_kern_count_save(cls, par, n_draws)$draws
    w <- vapply(draws, function(d) as.vector(d$w), numeric(length(post$w_shape)))
    th <- vapply(draws, function(d) as.vector(d[[2]]), numeric(length(post$a)))
    w_mean <- post$w_shape / sum(post$w_shape)
    th_mean <- if (family_of(cls) == "Poiss") post$a / post$b else post$a / (post$a + post$b)
    se_w <- apply(w, 1, sd) / sqrt(n_draws)
    se_th <- apply(th, 1, sd) / sqrt(n_draws)
    expect_true(all(abs(rowMeans(w) - w_mean) < 4 * se_w), label = paste(cls, "w"))
    expect_true(all(abs(rowMeans(th) - as.vector(th_mean)) < 4 * se_th), label = paste(cls, "parameters"))
  }
})

# Log likelihood of the fixed allocation as a function of the baseline
# (vectorised over a and b), prior normalisers included.
count_base_loglik <- function(cls, par, a, b) {
  fam <- family_of(cls)
  groups <- if (is_inf(cls)) match(par$allocation, unique(par$allocation)) else par$allocation + 1
  out <- 0
  for (k in unique(groups)) {
    idx <- which(groups == k); m <- length(idx)
    out <- out + switch(fam,
      Poiss = { S <- sum(par$y[idx]); a * log(b) - lgamma(a) + lgamma(a + S) - (a + S) * log(b + m) },
      Binom = { S <- sum(par$y[idx]); Fl <- sum(par$trials[idx] - par$y[idx])
                lbeta(a + S, b + Fl) - lbeta(a, b) },
      MBern = { ones <- colSums(par$Y[idx, , drop = FALSE] == 1)
                Reduce(`+`, lapply(ones, function(c1) lbeta(a + c1, b + m - c1) - lbeta(a, b))) })
  }
  out
}

test_that("baseline updates sample the posterior of (alpha0, beta0) given the allocation", {
  skip_if_no_harness()
  # posterior means by quadrature on the log scale, where the density is
  # prior x likelihood x Jacobian = exp(A1 za - A2 a + B1 zb - B2 b + loglik)
  z <- seq(-7, 4, length.out = 301)
  grid <- expand.grid(za = z, zb = z)
  for (cls in c("Binom", "inf_Poiss", "inf_MBern")) {
    par <- count_par(cls, hyperpar_baseline = 1)
    a <- exp(grid$za); b <- exp(grid$zb)
    lp <- par$A1 * grid$za - par$A2 * a + par$B1 * grid$zb - par$B2 * b +
      count_base_loglik(cls, par, a, b)
    wt <- exp(lp - max(lp)); wt <- wt / sum(wt)
    exact <- c(sum(wt * a), sum(wt * b))
    set.seed(21)
    tr <- h_kern_count_hyper_trace(cls, par, 20000)$draws
    draws <- cbind(vapply(tr, `[[`, 0, "alpha0"), vapply(tr, `[[`, 0, "beta0"))
    batch <- rep(1:25, each = 800)
    bm <- apply(draws, 2, function(v) tapply(v, batch, mean))
    se <- apply(bm, 2, sd) / sqrt(25)
    expect_true(all(abs(colMeans(draws) - exact) < 4 * se), label = cls)
  }
})
