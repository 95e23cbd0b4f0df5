# Prior of the number of clusters and the co-clustering matrix, against closed forms
# and independent computations written here.

# Pitman-Yor exchangeable partition probability of blocks with sizes nk.
py_eppf <- function(nk, alpha, delta) {
  k <- length(nk)
  rising <- function(x, m) if (m == 0) 1 else prod(x + 0:(m - 1))
  prod(alpha + delta * seq_len(k - 1)) / rising(alpha + 1, sum(nk) - 1) *
    prod(sapply(nk, function(m) rising(1 - delta, m - 1)))
}

test_that("priorK matches the Stirling law and the enumerated Pitman-Yor partition law", {
  expect_equal(as.vector(priorK(1, 0, 5)), c(24, 50, 35, 10, 1) / 120, tolerance = 1e-14)
  parts <- set_partitions(6)
  expect_equal(nrow(parts), 203)  # Bell number
  for (case in list(c(1, 0), c(0.3, 0.5), c(2.5, 0.25), c(1e-3, 0.9), c(40, 0.7))) {
    a <- case[1]
    d <- case[2]
    p <- apply(parts, 1, function(cl) py_eppf(tabulate(cl), a, d))
    exact <- tapply(p, apply(parts, 1, max), sum)
    got <- priorK(a, d, 6)
    expect_equal(dim(got), c(6L, 1L))
    expect_equal(as.vector(got), as.vector(exact), tolerance = 1e-12, info = paste(case, collapse = ", "))
  }
  expect_equal(as.vector(priorK(3, 0.2, 1)), 1)
  expect_equal(as.vector(priorK(1, 0.4, 2)), c(1 - 1.4 / 2, 1.4 / 2))
})

test_that("priorK stays exact for a huge concentration and keeps its mean at large n", {
  # Under a huge alpha nearly every observation opens its own cluster; the chance of
  # exactly one shared pair is choose(n, 2) (1 - delta) / alpha times the product of
  # the opening factors, a value the one-minus-a-ratio form loses entirely.
  for (a in c(1e16, 1e17, 1e300)) {
    for (d in c(0, 0.5)) {
      n <- 50
      p <- as.vector(priorK(a, d, n))
      expect_false(anyNA(p))
      i <- 1:(n - 1)
      log_open <- sum(log1p((d * i - i) / (a + i)))
      expect_equal(p[n], exp(log_open), tolerance = 1e-11)
      expect_equal(p[n - 1] / (choose(n, 2) * (1 - d) / a), 1, tolerance = 1e-9)
      expect_equal(sum(p), 1, tolerance = 1e-12)
    }
  }
  # E[K] = sum_i alpha / (alpha + i) (delta = 0), (alpha / delta) ((alpha + delta)_n / (alpha)_n - 1)
  for (case in list(c(1, 0, 1e5), c(500, 0, 1e4), c(2, 0.5, 1e4), c(0.5, 0.95, 2000))) {
    a <- case[1]
    d <- case[2]
    n <- case[3]
    p <- as.vector(priorK(a, d, n))
    expected <- if (d == 0) sum(a / (a + 0:(n - 1))) else
      a / d * (exp(lgamma(a + d + n) - lgamma(a + d) - lgamma(a + n) + lgamma(a)) - 1)
    expect_equal(sum(p), 1, tolerance = 1e-10)
    expect_equal(sum(p * seq_len(n)), expected, tolerance = 1e-9, info = paste(case, collapse = ", "))
  }
})

test_that("priorK refuses values outside its domain, first failing check first", {
  cases <- list(
    list(c(0, 1, 0), "'alpha' must be > 0."),
    list(c(-1, 0, 3), "'alpha' must be > 0."),
    list(c(NaN, 0, 3), "'alpha' must be > 0."),
    list(c(Inf, 0, 3), "'alpha' must be finite."),
    list(c(1, 1, 0), "'delta' must satisfy 0 <= delta < 1."),
    list(c(1, -0.1, 3), "'delta' must satisfy 0 <= delta < 1."),
    list(c(1, NA, 3), "'delta' must satisfy 0 <= delta < 1."),
    list(c(1, 0, 0), "'n' must be >= 1."),
    list(c(1, 0, -2), "'n' must be a number between 0 and 4294967295"),
    list(c(1, 0, 3e9), "'n' must be at most 2147483647")
  )
  for (cs in cases)
    expect_error(priorK(cs[[1]][1], cs[[1]][2], cs[[1]][3]), cs[[2]], fixed = TRUE)
})

# Co-clustering frequencies computed pair by pair in R.
similarity_in_r <- function(P) {
  n <- ncol(P)
  S <- matrix(0, n, n)
  for (i in seq_len(n)) for (j in seq_len(n)) if (i != j) S[i, j] <- mean(P[, i] == P[, j])
  S
}

test_that("the similarity matrix holds the co-clustering frequencies, 0 on the diagonal", {
  set.seed(3)
  small <- matrix(sample(0:3, 13 * 9, TRUE), 13, 9)
  relabelled <- t(apply(small, 1, function(r) c(7, 2, 11, 5)[r + 1]))  # within each row, one-to-one
  huge_labels <- small * 1e9 + 4  # labels far above n
  for (P in list(small, relabelled, huge_labels, small[1, , drop = FALSE])) {
    S <- compute_similarity_matrix(P)
    expect_equal(S, similarity_in_r(P))
    expect_identical(S, t(S))
  }
  expect_identical(compute_similarity_matrix(relabelled), compute_similarity_matrix(small))
  # more rows than one pass of the 16-bit counters covers
  P <- cbind(rep(1, 70001), c(rep(1, 69999), 2, 2), rep(c(1, 2), length.out = 70001))
  expect_equal(compute_similarity_matrix(P), similarity_in_r(P))
  expect_equal(compute_similarity_matrix(matrix(4, 3, 1)), matrix(0, 1, 1))
  expect_equal(dim(compute_similarity_matrix(matrix(0, 2, 0))), c(0L, 0L))
})

test_that("the similarity matrix refuses input it cannot summarise", {
  expect_error(compute_similarity_matrix(matrix(0, 0, 3)), "'partitions' has no rows", fixed = TRUE)
  expect_error(compute_similarity_matrix(1:4), "Not a matrix.", fixed = TRUE)
  expect_error(compute_similarity_matrix(matrix(c(1, NA), 1)), "'partitions' must be a number", fixed = TRUE)
  expect_error(compute_similarity_matrix(matrix(0, 1, 65536)),
               "similarity matrix is larger than can be held; at most 65535 observations", fixed = TRUE)
})
