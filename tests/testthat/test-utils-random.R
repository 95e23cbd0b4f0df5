# Urns, Dirichlet, multivariate normal and Wishart draws, replayed in R.

expect_replay <- function(seed, cpp, r, tolerance = NULL, info = NULL) {
  set.seed(seed); a <- cpp(); a_next <- runif(1)
  set.seed(seed); b <- r(); b_next <- runif(1)
  if (is.null(tolerance)) expect_identical(a, b, info = info)
  else expect_equal(a, b, tolerance = tolerance, info = info)
  expect_identical(a_next, b_next, info = info)
}

pack <- function(L) L[lower.tri(L, diag = TRUE)]
sequential_sum <- function(x) Reduce(`+`, x, accumulate = FALSE)

urn_py_r <- function(n, alpha, delta) {
  if (n == 0) return(numeric(0))
  sizes <- 1; K <- 1; w <- c(log(1 - delta), log(alpha + delta))
  for (item in seq_len(n - 1)) {
    e <- which.max(w[1:(K + 1)] - log(-log(runif(K + 1)))) - 1
    if (e == K) {
      K <- K + 1; sizes <- c(sizes, 1)
      w[e + 1] <- log(1 - delta); w <- c(w, log(alpha + K * delta))
    } else {
      sizes[e + 1] <- sizes[e + 1] + 1; w[e + 1] <- log(sizes[e + 1] - delta)
    }
  }
  sizes
}

urn_finite_r <- function(n, alpha) {
  w <- log(rgamma(length(alpha), shape = alpha, scale = 1))
  seen <- integer(0); counts <- numeric(0)
  for (item in seq_len(n)) {
    e <- which.max(w - log(-log(runif(length(w)))))
    p <- match(e, seen)
    if (is.na(p)) { seen <- c(seen, e); counts <- c(counts, 0); p <- length(seen) }
    counts[p] <- counts[p] + 1
  }
  counts
}

bartlett_r <- function(nu, d) {
  A <- matrix(0, d, d)
  for (i in seq_len(d)) {
    A[i, i] <- sqrt(rchisq(1, nu - (i - 1)))
    if (i < d) for (j in (i + 1):d) A[j, i] <- rnorm(1)
  }
  A
}

test_that("urns replay in R", {
  skip_if_no_harness()
  py_cases <- list(c(1, 1, 0), c(2, 1, 0), c(30, 1, 0), c(50, 2.5, 0.3), c(40, 0.1, 0.8))
  for (cs in py_cases) for (seed in 1:5) {
    expect_replay(seed, function() h_utils_urn_py(cs[1], cs[2], cs[3]),
                  function() urn_py_r(cs[1], cs[2], cs[3]), info = cs)
  }
  set.seed(4)
  for (i in 1:20) expect_identical(sum(h_utils_urn_py(37, 1.3, 0.25)), 37)
  # no items: the empty partition, without a draw
  expect_replay(1, function() h_utils_urn_py(0, 1, 0), function() numeric(0))
  expect_replay(1, function() h_utils_urn_py(1, 1, 0), function() 1)

  fin_cases <- list(list(5, c(1, 1, 1)), list(0, c(2, 3)), list(60, c(0.5, 4, 1, 0.2)), list(7, 3))
  for (cs in fin_cases) for (seed in 1:5)
    expect_replay(seed, function() h_utils_urn_finite(cs[[1]], cs[[2]]),
                  function() urn_finite_r(cs[[1]], cs[[2]]), info = cs[[1]])
  expect_error(h_utils_urn_finite(3, numeric(0)), "index_max(): object has no elements", fixed = TRUE)
})

test_that("Dirichlet draws replay in R and have the right means", {
  skip_if_no_harness()
  dir_r <- function(a) { g <- rgamma(length(a), shape = a, scale = 1); g / sequential_sum(g) }
  for (a in list(2, c(1, 1), c(0.3, 5, 2, 0.01), rep(0.5, 10))) for (seed in 1:3)
    expect_replay(seed, function() as.vector(h_utils_rdirichlet(a)), function() dir_r(a))
  expect_identical(as.vector(h_utils_rdirichlet(2)), 1)
  expect_length(h_utils_rdirichlet(numeric(0)), 0)

  py_r <- function(sizes, alpha, delta) {
    K <- length(sizes)
    g <- c(rgamma(K, shape = sizes - delta, scale = 1), rgamma(1, shape = alpha + K * delta, scale = 1))
    g / sequential_sum(g)
  }
  for (seed in 1:3) {
    expect_replay(seed, function() as.vector(h_utils_rdirichlet_py(c(5, 2), 1, 0.5)),
                  function() py_r(c(5, 2), 1, 0.5))
    expect_replay(seed, function() as.vector(h_utils_rdirichlet_py(numeric(0), 2, 0)),
                  function() py_r(numeric(0), 2, 0))
  }
  # the shapes are n_k - delta, then alpha + K delta
  set.seed(8); w <- h_utils_rdirichlet_py(c(5, 2), 1, 0.5)
  set.seed(8); g <- c(rgamma(1, 4.5), rgamma(1, 1.5), rgamma(1, 2))
  expect_equal(as.vector(w), g / sum(g))

  a <- c(0.5, 2, 4, 1.5)
  N <- 20000
  set.seed(21)
  m <- as.vector(h_utils_rdirichlet_mean(a, N))
  p <- a / sum(a)
  se <- sqrt(p * (1 - p) / (sum(a) + 1) / N)
  expect_true(all(abs(m - p) < 5 * se))
})

test_that("normal draws from a precision factorise first, then draw in order", {
  skip_if_no_harness()
  mu <- c(1, -2, 0.5)
  for (seed in 1:3) {
    expect_replay(seed, function() as.vector(h_utils_rmvnorm(mu, diag(3))), function() mu + rnorm(3))
    expect_replay(seed, function() as.vector(h_utils_rmvnorm2(mu, diag(3))), function() mu + rnorm(3))
  }
  Q <- matrix(c(4, 1, 0.5, 1, 3, -0.2, 0.5, -0.2, 2), 3)
  R <- chol(Q)
  b <- c(0.3, -1, 2)
  for (seed in 1:3) {
    expect_replay(seed, function() as.vector(h_utils_rmvnorm(mu, Q)),
                  function() mu + backsolve(R, rnorm(3)), tolerance = 1e-12)
    expect_replay(seed, function() as.vector(h_utils_rmvnorm2(b, Q)),
                  function() { z <- rnorm(3); as.vector(solve(Q, b)) + backsolve(R, z) },
                  tolerance = 1e-12)
  }
  bad <- matrix(c(1, 2, 2, 1), 2)
  set.seed(2); u <- runif(1)
  set.seed(2); expect_error(h_utils_rmvnorm(c(0, 0), bad), "chol(): decomposition failed", fixed = TRUE)
  expect_identical(runif(1), u)
  set.seed(2); expect_error(h_utils_rmvnorm2(c(0, 0), bad), "chol(): decomposition failed", fixed = TRUE)
  expect_identical(runif(1), u)
  # scales 1e100 apart: the back substitution is exact, without the condition estimate's
  # console warning ("system is singular") and its least-squares fallback
  Q <- matrix(c(1e-200, 1e-101, 1e-101, 1), 2)
  R <- chol(Q)
  for (seed in 1:3) {
    msg <- utils::capture.output(type = "message",
                                 expect_replay(seed, function() as.vector(h_utils_rmvnorm(c(0, 0), Q)),
                                               function() backsolve(R, rnorm(2)), tolerance = 1e-12))
    expect_identical(msg, character(0))
  }
})

test_that("Wishart draws replay the Bartlett construction in R", {
  skip_if_no_harness()
  # d = 1: l^2 chi-square(nu)
  expect_replay(3, function() h_utils_rwish_packed(4.5, 1.7, 1),
                function() matrix(1.7^2 * rchisq(1, 4.5)), tolerance = 1e-14)
  # d = 2: chi-square(nu), one normal, chi-square(nu - 1)
  set.seed(5); W <- h_utils_rwish_packed(3, c(1, 0, 1), 2)
  set.seed(5); c1 <- rchisq(1, 3); z <- rnorm(1); c2 <- rchisq(1, 2)
  A <- matrix(c(sqrt(c1), z, 0, sqrt(c2)), 2)
  expect_equal(W, A %*% t(A), tolerance = 1e-14)

  S <- matrix(c(2, 0.3, -0.4, 0.3, 1, 0.2, -0.4, 0.2, 1.5), 3)
  Lsc <- t(chol(solve(S)))
  for (nu in c(2.5, 3, 10)) for (seed in 1:3) {
    expect_replay(seed, function() h_utils_rwish(nu, S),
                  function() { M <- Lsc %*% bartlett_r(nu, 3); M %*% t(M) }, tolerance = 1e-12)
    expect_replay(seed, function() h_utils_rwish_packed(nu, pack(Lsc), 3),
                  function() { M <- Lsc %*% bartlett_r(nu, 3); M %*% t(M) }, tolerance = 1e-12)
  }
  # degrees of freedom that give no Wishart draw are refused before drawing
  set.seed(1); u <- runif(1); set.seed(1)
  expect_error(h_utils_rwish(2, S), "Wishart degrees of freedom must exceed")
  expect_error(h_utils_rwish_packed(NaN, pack(Lsc), 3), "Wishart degrees of freedom must exceed")
  expect_identical(runif(1), u)
  expect_error(h_utils_rwish(3, matrix(0, 2, 2)), "singular")
})

test_that("Wishart draws from an inverse scale whose inverse will not factorise stay silent and exact", {
  skip_if_no_harness()
  silently <- function(expr) {
    msg <- utils::capture.output(type = "message", value <- expr)
    expect_identical(msg, character(0))
    value
  }
  # symmetric within 1e-9 but not exactly: its general inverse is no more symmetric than
  # that, and factorising it as it is would print the library's asymmetry warning
  S <- matrix(c(2, 0.3, 0.3 + 1e-9, 1), 2)
  for (seed in 1:2)
    expect_replay(seed, function() silently(h_utils_rwish(3.5, S)),
                  function() { M <- t(chol(solve(S))) %*% bartlett_r(3.5, 2); M %*% t(M) }, tolerance = 1e-8)
  # inverses beyond double range: the lower factor of S^-1 comes from S itself, in
  # reversed order (J R^-1 J with R' R = J S J); only the entries that truly overflow are Inf
  J <- diag(2)[2:1, ]
  for (S in list(diag(c(1e-310, 1)), matrix(c(2e-310, 1e-311, 1e-311, 1), 2))) {
    L <- J %*% backsolve(chol(J %*% S %*% J), diag(2)) %*% J
    set.seed(3); W <- silently(h_utils_rwish(3, S))
    set.seed(3); M <- L %*% bartlett_r(3, 2); expected <- M %*% t(M)
    expect_identical(W[1, 1], Inf)
    expect_equal(W[-1], expected[-1], tolerance = 1e-12)
  }
  expect_error(silently(h_utils_rwish(3, matrix(c(1, 2, 2, 1), 2))),
               "The inverse scale matrix of a Wishart draw must be symmetric positive definite", fixed = TRUE)
})

test_that("Wishart draws have mean nu times the scale", {
  skip_if_no_harness()
  S <- matrix(c(2, 0.3, -0.4, 0.3, 1, 0.2, -0.4, 0.2, 1.5), 3)
  Sigma <- solve(S)
  nu <- 5.5; N <- 4000
  se <- sqrt(nu * (Sigma^2 + outer(diag(Sigma), diag(Sigma))) / N)
  set.seed(17)
  for (packed in c(FALSE, TRUE)) {
    m <- h_utils_rwish_mean(nu, S, N, packed)
    expect_true(all(abs(m - nu * Sigma) < 5 * se), info = packed)
  }
})
