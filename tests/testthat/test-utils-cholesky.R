# Packed Cholesky algebra against fresh factorisations in R.

pack <- function(L) L[lower.tri(L, diag = TRUE)]
lower <- function(S) t(chol(S))
random_spd <- function(d) { X <- matrix(rnorm(d * (d + 2)), d + 2); crossprod(X) + diag(0.5, d) }

test_that("the packed layout stores columns of the lower factor", {
  skip_if_no_harness()
  for (d in 1:5) {
    ix <- h_utils_packed_index(d)
    expected <- outer(0:(d - 1), 0:(d - 1), function(i, j) {
      lo <- pmin(i, j); hi <- pmax(i, j); lo * d - lo * (lo - 1) / 2 + (hi - lo)
    })
    expect_identical(ix, expected)
    expect_identical(ix[lower.tri(ix, diag = TRUE)], as.numeric(seq_len(d * (d + 1) / 2) - 1))
  }
  expect_identical(dim(h_utils_packed_index(0)), c(0L, 0L))
})

test_that("products, expansion and half log-determinant of a packed factor", {
  skip_if_no_harness()
  set.seed(1)
  for (d in 1:4) {
    L <- lower(random_spd(d)); x <- rnorm(d)
    r <- h_utils_chol_ops(pack(L), x, d)
    expect_equal(r$hld, sum(log(diag(L))))
    expect_equal(as.vector(r$Rx), as.vector(t(L) %*% x))
    expect_equal(as.vector(r$Lx), as.vector(L %*% x))
    expect_identical(r$full, L * lower.tri(L, diag = TRUE))
    expect_equal(h_utils_inv_outer_chol(pack(L), d), solve(L %*% t(L)))
  }
  expect_identical(h_utils_half_log_det(numeric(0), 0), 0)
  expect_error(h_utils_half_log_det(c(1, 0), 2), "index out of bounds")
  expect_equal(h_utils_inv_outer_chol(pack(diag(3)), 3), diag(3))
  expect_error(h_utils_inv_outer_chol(c(1, 0, 0), 2), "singular")
})

test_that("rank-one update and downdate agree with a fresh factor", {
  skip_if_no_harness()
  set.seed(2)
  for (d in c(1, 2, 3, 6)) for (rep in 1:3) {
    S <- random_spd(d); L <- lower(S); x <- rnorm(d)
    up <- h_utils_chol_update(pack(L), x, TRUE)
    expect_equal(as.vector(up), pack(lower(S + tcrossprod(x))), tolerance = 1e-10)
    y <- 0.3 * x / sqrt(sum(solve(S, x) * x))  # small enough to keep S - y y' definite
    down <- h_utils_chol_update(pack(L), y, FALSE)
    expect_equal(as.vector(down), pack(lower(S - tcrossprod(y))), tolerance = 1e-10)
    # down after up restores the factor
    back <- h_utils_chol_update(as.vector(up), x, FALSE)
    expect_equal(as.vector(back), pack(L), tolerance = 1e-10)
  }
  expect_equal(as.vector(h_utils_chol_update(2, 1.5, TRUE)), sqrt(4 + 2.25))
  for (u in c(2, 3, -2.5, NaN))
    expect_error(h_utils_chol_update(2, u, FALSE), "Downdate would destroy positive definiteness.",
                 fixed = TRUE)
  expect_error(h_utils_chol_update(pack(diag(2)), c(NaN, 1), TRUE), "non-finite")
  S <- diag(c(1, 1)); S[1, 2] <- S[2, 1] <- 0.9
  expect_error(h_utils_chol_update(pack(lower(S)), c(0, 1), FALSE), "Downdate would destroy")
})

test_that("Sherman-Morrison changes match the inverse of the changed precision", {
  skip_if_no_harness()
  set.seed(3)
  for (d in c(1, 2, 4)) for (rep in 1:3) {
    S <- random_spd(d); L <- lower(S); x <- rnorm(d)
    add <- h_utils_sm_update(x, pack(L), TRUE)
    expect_equal(as.vector(add), pack(lower(solve(solve(S) + tcrossprod(x)))), tolerance = 1e-9)
    # removal with x' S x < 1 keeps the precision definite
    xs <- 0.5 * x / sqrt(sum(x * (S %*% x)))
    rem <- h_utils_sm_update(xs, pack(L), FALSE)
    expect_equal(as.vector(rem), pack(lower(solve(solve(S) - tcrossprod(xs)))), tolerance = 1e-9)
  }
  L <- lower(random_spd(3))
  expect_identical(as.vector(h_utils_sm_update(c(0, 0, 0), pack(L), TRUE)), pack(L))
  # x' S x = 1: the changed precision is singular and has no factor
  expect_error(h_utils_sm_update(c(1, 0), pack(diag(2)), FALSE), "singular")
  # x' S x > 1: the changed precision is indefinite
  expect_error(h_utils_sm_update(c(2, 0), pack(diag(2)), FALSE), "Downdate would destroy")
})

test_that("decompose returns a square root of a semi-definite matrix", {
  skip_if_no_harness()
  set.seed(4)
  A <- random_spd(4)
  E <- h_utils_decompose(A)
  expect_equal(E %*% t(E), A, tolerance = 1e-10)
  v <- c(1, 2, -1); B <- tcrossprod(v)  # rank one: two eigenvalues at rounding level
  E <- h_utils_decompose(B)
  expect_false(anyNA(E))
  expect_equal(E %*% t(E), B, tolerance = 1e-10)
  expect_identical(dim(h_utils_decompose(matrix(0, 0, 0))), c(0L, 0L))
  expect_error(suppressWarnings(h_utils_decompose(matrix(c(1, NaN, NaN, 1), 2))),
               "Eigen decomposition not executed well!", fixed = TRUE)
  expect_identical(h_utils_trace(matrix(1:9, 3) + 0), 15)
  expect_identical(h_utils_trace(matrix(0, 0, 0)), 0)
})
