# Exact-posterior oracles for the finite collapsed Gibbs chain.
#
# On 5 observations and K = 3 components every labelled allocation (3^5 = 243) is
# enumerated and its posterior probability computed from textbook conjugate
# marginal likelihoods written out below (not taken from the package). A long chain's
# allocation frequencies must match within Monte Carlo error (batch-means standard
# errors), and its running "log_p" must differ from the exact log posterior of the
# stored allocation by one constant.

gibbs <- specify_sampler(gibbs = TRUE)

# ---- textbook log marginal likelihoods of one component's observations ------------

# y_i ~ N(mu, s2), mu ~ N(mu0, s2 / lambda0): y ~ N(mu0 1, s2 (I + 11' / lambda0))
lm_gauss_known <- function(x, mu0, lambda0, sigma2) {
  m <- length(x)
  if (m == 0) return(0)
  S <- sigma2 * (diag(m) + matrix(1 / lambda0, m, m))
  r <- x - mu0
  as.numeric(-0.5 * m * log(2 * pi) - 0.5 * determinant(S)$modulus - 0.5 * crossprod(r, solve(S, r)))
}

# Normal-Inverse-Gamma(mu0, lambda0, alpha0, beta0) prior on (mu, s2)
lm_gauss_nig <- function(x, mu0, lambda0, alpha0, beta0) {
  m <- length(x)
  if (m == 0) return(0)
  xb <- mean(x)
  ln <- lambda0 + m
  an <- alpha0 + m / 2
  bn <- beta0 + 0.5 * sum((x - xb)^2) + lambda0 * m * (xb - mu0)^2 / (2 * ln)
  lgamma(an) - lgamma(alpha0) + alpha0 * log(beta0) - an * log(bn) + 0.5 * log(lambda0 / ln) -
    m / 2 * log(2 * pi)
}

# Poisson counts with a Gamma(alpha0, beta0) rate (shape, rate)
lm_poisson <- function(x, alpha0, beta0) {
  m <- length(x)
  if (m == 0) return(0)
  S <- sum(x)
  -sum(lfactorial(x)) + alpha0 * log(beta0) - lgamma(alpha0) + lgamma(alpha0 + S) -
    (alpha0 + S) * log(beta0 + m)
}

# Binomial successes y out of N with a Beta(alpha0, beta0) probability
lm_binomial <- function(y, N, alpha0, beta0) {
  if (length(y) == 0) return(0)
  sum(lchoose(N, y)) + lbeta(alpha0 + sum(y), beta0 + sum(N - y)) - lbeta(alpha0, beta0)
}

# Binary vectors (rows of X), each coordinate with its own Beta(alpha0, beta0) probability
lm_mbern <- function(X, alpha0, beta0) {
  m <- nrow(X)
  if (m == 0) return(0)
  ones <- colSums(X)
  sum(lbeta(alpha0 + ones, beta0 + m - ones) - lbeta(alpha0, beta0))
}

# Dirichlet-multinomial probability of a labelled allocation (labels 1..K)
log_dirmult <- function(cl, alpha) {
  nk <- tabulate(cl, length(alpha))
  lgamma(sum(alpha)) - lgamma(sum(alpha) + length(cl)) + sum(lgamma(alpha + nk) - lgamma(alpha))
}

# All labelled allocations of n observations to K components, one per row.
all_allocations <- function(n, K) {
  as.matrix(expand.grid(rep(list(seq_len(K)), n)))
}

# Exact log posterior (unnormalised) of every allocation; `lml(idx)` is the log
# marginal likelihood of the observations with indices idx.
exact_log_post <- function(states, alpha, lml) {
  apply(states, 1, function(cl) {
    log_dirmult(cl, alpha) + sum(vapply(seq_along(alpha), function(k) lml(which(cl == k)), 0))
  })
}

# Runs a long Gibbs chain and checks it against the enumerated posterior: labelled
# state frequencies, co-clustering probabilities, and the running log posterior.
check_oracle <- function(data, model, lml, label, n = 5, K = 3, n_iter = 40000, seed = 1, sampler = gibbs) {
  alpha <- c(0.5, 1, 2)
  states <- all_allocations(n, K)
  lp <- exact_log_post(states, alpha, lml)
  post <- exp(lp - max(lp))
  post <- post / sum(post)

  set.seed(seed)
  fit <- torvane(data, K = K, model_spec = model, sampler_spec = sampler, n_iter = n_iter, burnin = 500,
                 thin = 1, n_updates = 0, step = 0, return_partitions = TRUE)
  draws <- fit$c + 1
  expect_equal(dim(draws), c(n_iter, n))

  key <- state_key(draws)
  idx <- match(key, state_key(states))
  expect_false(anyNA(idx))

  # the 40 most probable labelled allocations, and the co-clustering pairs
  top <- order(post, decreasing = TRUE)[1:40]
  ind <- outer(idx, top, "==") * 1
  expect_mc_match(ind, post[top], paste(label, "allocations"))

  pairs <- combn(n, 2)
  co_draws <- apply(pairs, 2, function(p) (draws[, p[1]] == draws[, p[2]]) * 1)
  co_exact <- apply(pairs, 2, function(p) sum(post[states[, p[1]] == states[, p[2]]]))
  expect_mc_match(co_draws, co_exact, paste(label, "co-clustering"))

  # hyperparameters fixed: log_p and the exact log posterior differ by a constant
  diff <- as.vector(fit$log_p) - lp[idx]
  expect_lt(max(diff) - min(diff), 1e-8)
  invisible(fit)
}

test_that("Gaussian kernel with known variance samples the exact allocation posterior", {
  y <- c(-1.3, -0.7, 0.4, 1.6, 2.2)
  model <- specify_model("Gaussian", alpha = c(0.5, 1, 2), sigma2 = 0.5, mu0 = 0.3, lambda0 = 0.4)
  check_oracle(y, model, function(i) lm_gauss_known(y[i], 0.3, 0.4, 0.5), "Gauss1")
})

test_that("Gaussian kernel with unknown variance samples the exact allocation posterior", {
  y <- c(-1.3, -0.7, 0.4, 1.6, 2.2)
  model <- specify_model("Gaussian", alpha = c(0.5, 1, 2), mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8)
  check_oracle(y, model, function(i) lm_gauss_nig(y[i], 0.3, 0.4, 2, 0.8), "Gauss2")
})

test_that("Poisson kernel samples the exact allocation posterior", {
  y <- c(0, 1, 4, 6, 13)
  model <- specify_model("Poisson", alpha = c(0.5, 1, 2), alpha0 = 2, beta0 = 0.5)
  check_oracle(y, model, function(i) lm_poisson(y[i], 2, 0.5), "Poisson")
})

test_that("Binomial kernel samples the exact allocation posterior", {
  Y <- cbind(c(0, 1, 5, 7, 9), c(6, 8, 9, 10, 9))
  model <- specify_model("Binomial", alpha = c(0.5, 1, 2), alpha0 = 1.5, beta0 = 0.7)
  check_oracle(Y, model, function(i) lm_binomial(Y[i, 1], Y[i, 2], 1.5, 0.7), "Binomial")
})

test_that("multivariate Bernoulli kernel samples the exact allocation posterior", {
  X <- rbind(c(1, 1, 0, 0), c(1, 1, 1, 0), c(0, 0, 1, 1), c(0, 1, 1, 1), c(1, 0, 0, 1))
  model <- specify_model("MBernoulli", alpha = c(0.5, 1, 2), alpha0 = 0.6, beta0 = 0.9)
  check_oracle(X, model, function(i) lm_mbern(X[i, , drop = FALSE], 0.6, 0.9), "MBern")
})

test_that("partition-only model samples the Dirichlet-multinomial prior", {
  model <- specify_model("partition", alpha = c(0.5, 1, 2))
  check_oracle(rnorm(5), model, function(i) 0, "Partition")
})

test_that("a sampled Dirichlet concentration integrates out to the exact marginal", {
  # alpha ~ Gamma(a0, b0), common to all components: p(c) = int DirMult(c | a) p(a) da,
  # by numerical integration over a for every allocation.
  n <- 4
  K <- 3
  a0 <- 2
  b0 <- 1.5
  states <- all_allocations(n, K)
  marg <- apply(states, 1, function(cl) {
    integrate(function(a) sapply(a, function(s) exp(log_dirmult(cl, rep(s, K)))) * dgamma(a, a0, b0),
              0, Inf, rel.tol = 1e-10)$value
  })
  post <- marg / sum(marg)

  model <- specify_model("partition", hyperpar_alpha = TRUE, a0 = a0, b0 = b0)
  set.seed(3)
  fit <- torvane(rnorm(n), K = K, model_spec = model, sampler_spec = gibbs, n_iter = 40000, burnin = 500,
                 step = 0, return_partitions = TRUE, return_atoms = FALSE)
  expect_null(fit$hyperpars$alpha)
  idx <- match(state_key(fit$c + 1), state_key(states))
  ind <- outer(idx, seq_len(nrow(states)), "==") * 1
  expect_mc_match(ind, post, "Partition, sampled alpha")
})

# ---- multivariate Gaussian kernels with known spherical and unknown diagonal covariance --
#
# Exact posterior over the allocations of 4 two-dimensional observations: every labelled
# allocation to K = 3 components, and every set partition under a Pitman-Yor prior. With a
# spherical covariance and prior the coordinates are independent given the allocation,
# each a dense normal over the observations; with a diagonal one each coordinate has its
# own Normal-Inverse-Gamma marginal. Fits with samplers or mixtures that this version does
# not run yet skip with the reason.

X4 <- rbind(c(-1.2, 0.3), c(-0.6, -0.4), c(1.5, 1.1), c(2.1, 0.6))
mg_spherical_lml <- function(i) {
  sum(vapply(1:2, function(j) lm_gauss_known(X4[i, j], c(0.2, 0.1)[j], 0.5, 0.6), 0))
}
mg_diagonal_lml <- function(i) {
  sum(vapply(1:2, function(j) lm_gauss_nig(X4[i, j], c(0.2, 0.1)[j], 0.5, 1.5, 0.7), 0))
}
mg_model <- function(kind, alpha, delta = 0) {
  if (kind == "spherical") {
    specify_model("MGaussian", alpha = alpha, delta = delta, sigma2 = 0.6, mu0 = c(0.2, 0.1), lambda0 = 0.5)
  } else {
    specify_model("MGaussian", alpha = alpha, delta = delta, mu0 = c(0.2, 0.1), lambda0 = 0.5, alpha0 = 1.5,
                  beta0 = 0.7)
  }
}
mg_lml <- list(spherical = mg_spherical_lml, diagonal = mg_diagonal_lml)

# Skips unless a short fit with this K and sampler runs in this version.
skip_unless_runs <- function(K, sampler, model) {
  msg <- tryCatch({
    torvane(X4, K = K, model_spec = model, sampler_spec = sampler, n_iter = 1, burnin = 0, step = 0)
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(msg) && grepl("not available yet", msg)) skip(msg)
  if (!is.null(msg)) stop(msg)
}

check_py_oracle <- function(data, model, lml, label, alpha, delta, sampler, n_iter = 40000, seed = 1) {
  states <- set_partitions(nrow(data))
  lp <- apply(states, 1, function(cl) {
    log_eppf(cl, alpha, delta) + sum(vapply(seq_len(max(cl)), function(k) lml(which(cl == k)), 0))
  })
  post <- exp(lp - max(lp))
  post <- post / sum(post)
  set.seed(seed)
  fit <- torvane(data, K = 0, model_spec = model, sampler_spec = sampler, n_iter = n_iter, burnin = 500,
                 step = 0, return_partitions = TRUE)
  canon <- t(apply(fit$c, 1, function(x) match(x, unique(x))))
  idx <- match(state_key(canon), state_key(states))
  expect_false(anyNA(idx))
  ind <- outer(idx, seq_len(nrow(states)), "==") * 1
  expect_mc_match(ind, post, paste(label, "partitions"))
  expect_equal(as.vector(fit$K), apply(canon, 1, max))
  diff <- as.vector(fit$log_p) - lp[idx]
  expect_lt(max(diff) - min(diff), 1e-8)
}

test_that("multivariate Gaussian kernels (spherical, diagonal): the finite Gibbs chain samples the exact posterior", {
  for (kind in c("spherical", "diagonal")) {
    check_oracle(X4, mg_model(kind, alpha = c(0.5, 1, 2)), mg_lml[[kind]], paste(kind, "Gibbs"), n = 4)
  }
})

test_that("multivariate Gaussian kernels (spherical, diagonal): finite Metropolis-Hastings chains sample the exact posterior", {
  samplers <- list(reversible = specify_sampler(reversible = TRUE), `non-reversible` = specify_sampler())
  for (s in samplers) skip_unless_runs(3, s, mg_model("diagonal", alpha = c(0.5, 1, 2)))
  for (kind in c("spherical", "diagonal")) {
    for (s in names(samplers)) {
      check_oracle(X4, mg_model(kind, alpha = c(0.5, 1, 2)), mg_lml[[kind]], paste(kind, s), n = 4,
                   sampler = samplers[[s]])
    }
  }
})

test_that("multivariate Gaussian kernels (spherical, diagonal): Pitman-Yor chains sample the exact posterior", {
  samplers <- list(Gibbs = gibbs, reversible = specify_sampler(reversible = TRUE))
  for (s in samplers) skip_unless_runs(0, s, mg_model("diagonal", alpha = 0.8, delta = 0.3))
  for (kind in c("spherical", "diagonal")) {
    for (s in names(samplers)) {
      check_py_oracle(X4, mg_model(kind, alpha = 0.8, delta = 0.3), mg_lml[[kind]],
                      paste(kind, "Pitman-Yor", s), 0.8, 0.3, samplers[[s]])
    }
  }
})

# ---- multivariate Gaussian kernel with unknown unstructured covariance (Normal-Wishart) --

nw_par <- list(mu0 = c(0.2, 0.1), lambda0 = 0.5, alpha0 = 3, B0 = matrix(c(1.2, 0.3, 0.3, 0.7), 2))
nw_lml <- function(i) lm_normal_wishart(X4[i, , drop = FALSE], nw_par$mu0, nw_par$lambda0, nw_par$alpha0, nw_par$B0)
nw_model <- function(...) do.call(specify_model, c(list("MGaussian", dense = TRUE, ...), nw_par))

test_that("dense multivariate Gaussian kernel: the finite Gibbs chain samples the exact posterior", {
  check_oracle(X4, nw_model(alpha = c(0.5, 1, 2)), nw_lml, "dense Gibbs", n = 4)
})

test_that("dense multivariate Gaussian kernel: a finite Metropolis-Hastings chain samples the exact posterior", {
  mh <- specify_sampler()
  skip_unless_runs(3, mh, nw_model(alpha = c(0.5, 1, 2)))
  check_oracle(X4, nw_model(alpha = c(0.5, 1, 2)), nw_lml, "dense non-reversible", n = 4, sampler = mh)
})

test_that("dense multivariate Gaussian kernel: Pitman-Yor chains sample the exact posterior", {
  samplers <- list(Gibbs = gibbs, reversible = specify_sampler(reversible = TRUE))
  for (s in samplers) skip_unless_runs(0, s, nw_model(alpha = 0.8, delta = 0.3))
  for (s in names(samplers)) {
    check_py_oracle(X4, nw_model(alpha = 0.8, delta = 0.3), nw_lml, paste("dense Pitman-Yor", s), 0.8, 0.3,
                    samplers[[s]])
  }
})

test_that("sampled baseline hyperparameters integrate out to the exact marginal", {
  # For every allocation the baseline hyperparameters are integrated out numerically,
  # giving the exact posterior of the allocation and the exact posterior means of the
  # hyperparameters; the chain's allocation frequencies and stored hyperparameter
  # draws must match both.
  n <- 4
  K <- 3
  alpha <- c(0.5, 1, 2)
  states <- all_allocations(n, K)
  # `marginal(cl)` returns the log marginal likelihood of allocation cl and the
  # posterior means of the hyperparameters given cl, named as in the draws
  check_marginal <- function(data, model, marginal, label, seed) {
    m <- lapply(seq_len(nrow(states)), function(s) marginal(states[s, ]))
    lp <- vapply(seq_len(nrow(states)), function(s) log_dirmult(states[s, ], alpha) + m[[s]]$log_lik, 0)
    post <- exp(lp - max(lp))
    post <- post / sum(post)
    set.seed(seed)
    fit <- torvane(data, K = K, model_spec = model, sampler_spec = gibbs, n_iter = 40000, burnin = 500,
                   step = 0, return_partitions = TRUE, return_atoms = TRUE)
    idx <- match(state_key(fit$c + 1), state_key(states))
    top <- order(post, decreasing = TRUE)[1:30]
    expect_mc_match(outer(idx, top, "==") * 1, post[top], paste(label, "allocations"))
    for (h in names(m[[1]]$means)) {
      exact <- sum(post * vapply(m, function(x) x$means[[h]], 0))
      draws <- vapply(fit$atoms, function(d) d[[h]], 0)
      se <- sd(colMeans(matrix(draws, ncol = 25))) / 5
      expect_lt(abs(mean(draws) - exact), 5 * se, label = paste(label, h))
    }
  }

  # Known variance, mu0 ~ N(m0, V0) and lambda0 ~ Gamma(L1, L2): given lambda0 the data
  # are jointly normal with covariance sigma2 I + sigma2 / lambda0 [same component] + V0;
  # lambda0 is integrated numerically.
  y <- c(-1.2, -0.4, 1.1, 2.0)
  s2 <- 0.5
  m0 <- 0.3
  V0 <- 2
  gauss_marginal <- function(cl) {
    same <- outer(cl, cl, "==")
    f <- function(lam, power = 0) sapply(lam, function(l) {
      S <- s2 * diag(n) + s2 / l * same + V0
      r <- y - m0
      l^power * exp(-0.5 * as.numeric(determinant(S)$modulus) - 0.5 * sum(r * solve(S, r))) * dgamma(l, 3, 2)
    })
    z <- integrate(f, 0, Inf, rel.tol = 1e-10)$value
    list(log_lik = log(z), means = list(lambda0 = integrate(f, 0, Inf, power = 1, rel.tol = 1e-10)$value / z))
  }
  model <- specify_model("Gaussian", alpha = alpha, sigma2 = s2, hyperpar_baseline = TRUE, m0 = m0, V0 = V0,
                         L1 = 3, L2 = 2, mu0 = 0, lambda0 = 1)
  check_marginal(y, model, gauss_marginal, "Gauss1, sampled mu0 and lambda0", 21)

  # Poisson, alpha0 ~ Gamma(A1, A2) and beta0 ~ Gamma(B1, B2), integrated on a grid of
  # their logarithms
  counts <- c(0, 2, 5, 9)
  g <- seq(-9, 5, length.out = 500)
  a <- rep(exp(g), times = length(g))
  b <- rep(exp(g), each = length(g))
  log_prior <- dgamma(a, 3, 2, log = TRUE) + dgamma(b, 2, 1, log = TRUE) + log(a) + log(b)
  poisson_marginal <- function(cl) {
    l <- log_prior
    for (k in unique(cl)) {
      S <- sum(counts[cl == k])
      m <- sum(cl == k)
      l <- l + a * log(b) - lgamma(a) + lgamma(a + S) - (a + S) * log(b + m)
    }
    top <- max(l)
    w <- exp(l - top)
    list(log_lik = top + log(sum(w)), means = list(alpha0 = sum(w * a) / sum(w), beta0 = sum(w * b) / sum(w)))
  }
  model <- specify_model("Poisson", alpha = alpha, hyperpar_baseline = TRUE, A1 = 3, A2 = 2, B1 = 2, B2 = 1,
                         alpha0 = 1, beta0 = 1)
  check_marginal(counts, model, poisson_marginal, "Poisson, sampled alpha0 and beta0", 22)
})
