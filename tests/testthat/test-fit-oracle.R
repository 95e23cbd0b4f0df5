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

state_key <- function(M) apply(M, 1, paste, collapse = "")

# Checks that the frequencies of summaries of the stored draws match exact
# probabilities, with standard errors from batch means (the chain is autocorrelated).
# `ind` is a draws x summaries 0/1 matrix, `p` the exact probabilities.
expect_mc_match <- function(ind, p, label, n_batch = 25, z = 5) {
  N <- nrow(ind)
  batch <- rep(seq_len(n_batch), each = ceiling(N / n_batch))[seq_len(N)]
  bm <- rowsum(ind, batch) / as.vector(table(batch))
  se <- apply(bm, 2, sd) / sqrt(n_batch)
  f <- colMeans(ind)
  tol <- z * pmax(se, sqrt(p * (1 - p) / N)) + 1e-3
  bad <- which(abs(f - p) > tol)
  expect(length(bad) == 0,
         sprintf("%s: %d of %d frequencies off, e.g. observed %.4f vs exact %.4f (tolerance %.4f)",
                 label, length(bad), length(p), f[bad[1]], p[bad[1]], tol[bad[1]]))
}

# Runs a long Gibbs chain and checks it against the enumerated posterior: labelled
# state frequencies, co-clustering probabilities, and the running log posterior.
check_oracle <- function(data, model, lml, label, n = 5, K = 3, n_iter = 40000, seed = 1) {
  alpha <- c(0.5, 1, 2)
  states <- all_allocations(n, K)
  lp <- exact_log_post(states, alpha, lml)
  post <- exp(lp - max(lp))
  post <- post / sum(post)

  set.seed(seed)
  fit <- torvane(data, K = K, model_spec = model, sampler_spec = gibbs, n_iter = n_iter, burnin = 500,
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

# ---- Pitman-Yor mixtures: exact posterior over set partitions ---------------------
#
# With K = 0 the chain moves over set partitions (labels are arbitrary). Every set
# partition of n = 5 observations (52 of them) is enumerated; its posterior is the
# Pitman-Yor exchangeable partition probability
#   prod_{j=1}^{K-1} (alpha + j delta) / (alpha + 1)_{n-1} * prod_k (1 - delta)_{n_k - 1}
# times the conjugate marginal likelihood of each cluster. A partition is identified
# by which pairs of observations share a cluster.

# All set partitions of n items as restricted growth strings (rows, labels 1..K).
set_partitions <- function(n) {
  out <- matrix(1L, 1, 1)
  if (n > 1) for (i in 2:n) {
    out <- do.call(rbind, lapply(seq_len(nrow(out)), function(r) {
      row <- out[r, ]
      t(sapply(seq_len(max(row) + 1), function(l) c(row, l)))
    }))
  }
  out
}

# Integer code of the co-clustering pattern of each row of a label matrix.
partition_code <- function(M) {
  pairs <- combn(ncol(M), 2)
  code <- numeric(nrow(M))
  for (p in seq_len(ncol(pairs))) code <- code + (M[, pairs[1, p]] == M[, pairs[2, p]]) * 2^(p - 1)
  code
}

log_eppf <- function(sizes, alpha, delta) {
  K <- length(sizes)
  n <- sum(sizes)
  j <- seq_len(K - 1)
  sum(log(alpha + j * delta)) - (lgamma(alpha + n) - lgamma(alpha + 1)) +
    sum(lgamma(sizes - delta) - lgamma(1 - delta))
}

py_exact <- function(parts, alpha, delta, lml) {
  apply(parts, 1, function(cl) {
    sizes <- tabulate(cl)
    log_eppf(sizes, alpha, delta) + sum(vapply(seq_along(sizes), function(k) lml(which(cl == k)), 0))
  })
}

py_samplers <- list(
  gibbs = specify_sampler(gibbs = TRUE),
  reversible = specify_sampler(reversible = TRUE),
  non_reversible = specify_sampler(xi = 1.5),  # refreshment with probability 0.3 per call
  informed_rev_sqrt = specify_sampler(reversible = TRUE, informed = TRUE, m = 3, g = 0),
  informed_rev_metropolis = specify_sampler(reversible = TRUE, informed = TRUE, m = 2, g = 1),
  informed_rev_barker = specify_sampler(reversible = TRUE, informed = TRUE, m = 20, g = 2),
  informed_nonrev_sqrt = specify_sampler(informed = TRUE, m = 2, g = 0, xi = 1.5),
  informed_nonrev_metropolis = specify_sampler(informed = TRUE, m = 3, g = 1, xi = 1.5),
  informed_nonrev_barker = specify_sampler(informed = TRUE, m = 20, g = 2, xi = 1.5)
)

# Runs every sampler form on one model and compares partition frequencies, the law
# of the number of clusters and the running log posterior with the exact posterior.
check_py_oracle <- function(data, model, lml, alpha, delta, label, n_iter = 30000, seed = 1,
                            samplers = py_samplers) {
  n <- if (is.matrix(data)) nrow(data) else length(data)
  parts <- set_partitions(n)
  lp <- py_exact(parts, alpha, delta, lml)
  post <- exp(lp - max(lp))
  post <- post / sum(post)
  codes <- partition_code(parts)
  n_clusters <- apply(parts, 1, max)
  k_exact <- vapply(seq_len(n), function(k) sum(post[n_clusters == k]), 0)
  for (nm in names(samplers)) {
    set.seed(seed)
    fit <- torvane(data, K = 0, model_spec = model, sampler_spec = samplers[[nm]], n_iter = n_iter,
                   burnin = 500, step = 0, return_partitions = TRUE)
    idx <- match(partition_code(fit$c), codes)
    expect_false(anyNA(idx))
    what <- paste(label, nm)
    expect_mc_match(outer(idx, seq_along(post), "==") * 1, post, paste(what, "partitions"))
    expect_mc_match(outer(as.vector(fit$K), seq_len(n), "==") * 1, k_exact, paste(what, "cluster counts"))
    expect_equal(as.vector(fit$K), n_clusters[idx])
    diff <- as.vector(fit$log_p) - lp[idx]
    expect_lt(max(diff) - min(diff), 1e-8, label = paste(what, "log_p offset range"))
  }
}

test_that("every Pitman-Yor sampler samples the exact posterior: Gaussian kernel, positive discount", {
  y <- c(-1.3, -0.7, 0.4, 1.6, 2.2)
  model <- specify_model("Gaussian", alpha = 0.8, delta = 0.3, mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8)
  check_py_oracle(y, model, function(i) lm_gauss_nig(y[i], 0.3, 0.4, 2, 0.8), 0.8, 0.3, "Gauss2")
})

test_that("every Pitman-Yor sampler samples the exact posterior: Poisson kernel", {
  y <- c(0, 1, 4, 6, 13)
  model <- specify_model("Poisson", alpha = 0.3, delta = 0.2, alpha0 = 2, beta0 = 0.5)
  check_py_oracle(y, model, function(i) lm_poisson(y[i], 2, 0.5), 0.3, 0.2, "Poisson")
})

test_that("every Pitman-Yor sampler samples the exact posterior: multivariate Bernoulli kernel", {
  X <- rbind(c(1, 1, 0, 0), c(1, 1, 1, 0), c(0, 0, 1, 1), c(0, 1, 1, 1), c(1, 0, 0, 1))
  model <- specify_model("MBernoulli", alpha = 0.7, delta = 0.4, alpha0 = 0.6, beta0 = 0.9)
  check_py_oracle(X, model, function(i) lm_mbern(X[i, , drop = FALSE], 0.6, 0.9), 0.7, 0.4, "MBern")
})

test_that("without a likelihood every Pitman-Yor sampler follows the prior: Stirling numbers at delta = 0", {
  # n = 5, alpha = 1: P(K = k) = |s(5, k)| / 5! = (24, 50, 35, 10, 1) / 120
  parts <- set_partitions(5)
  k_exact <- tabulate(apply(parts, 1, max) , 5) * 0 + c(24, 50, 35, 10, 1) / 120
  lp <- py_exact(parts, 1, 0, function(i) 0)
  p <- exp(lp) / sum(exp(lp))
  expect_equal(vapply(1:5, function(k) sum(p[apply(parts, 1, max) == k]), 0), k_exact)
  check_py_oracle(rnorm(5), specify_model("partition", alpha = 1, delta = 0), function(i) 0, 1, 0, "Partition")
  # a small concentration, so that births are often rejected
  check_py_oracle(rnorm(4), specify_model("partition", alpha = 0.3, delta = 0.1), function(i) 0, 0.3, 0.1,
                  "Partition, alpha 0.3")
})

test_that("with alpha and delta sampled under uniform priors the partitions follow the integrated posterior", {
  # p(partition) = int int EPPF(partition | a, d) L(partition) da dd over the uniform
  # priors, by nested quadrature for each of the 15 partitions of 4 observations
  y <- c(-1.1, -0.6, 0.9, 1.7)
  lml <- function(i) lm_gauss_nig(y[i], 0, 0.5, 2, 1)
  a0 <- 0.2; b0 <- 3; lwr <- 0.05; upr <- 0.7
  parts <- set_partitions(4)
  marg <- apply(parts, 1, function(cl) {
    sizes <- tabulate(cl)
    lik <- exp(sum(vapply(seq_along(sizes), function(k) lml(which(cl == k)), 0)))
    inner <- function(a) sapply(a, function(s) integrate(function(d) sapply(d, function(t) exp(log_eppf(sizes, s, t))),
                                                         lwr, upr, rel.tol = 1e-10)$value)
    lik * integrate(inner, a0, b0, rel.tol = 1e-10)$value
  })
  post <- marg / sum(marg)
  codes <- partition_code(parts)
  model <- specify_model("Gaussian", alpha = 1, delta = 0.3, hyperpar_alpha = TRUE, hyperpar_delta = TRUE, a0 = a0,
                         b0 = b0, lwr_bound = lwr, upr_bound = upr, mu0 = 0, lambda0 = 0.5, alpha0 = 2, beta0 = 1)
  for (nm in c("gibbs", "non_reversible", "informed_rev_sqrt")) {
    set.seed(4)
    fit <- torvane(y, K = 0, model_spec = model, sampler_spec = py_samplers[[nm]], n_iter = 40000, burnin = 500,
                   step = 0, return_partitions = TRUE)
    idx <- match(partition_code(fit$c), codes)
    expect_mc_match(outer(idx, seq_along(post), "==") * 1, post, paste("sampled alpha and delta,", nm))
  }
})
