# Log-space arithmetic, log-Beta, progress checkpoints and small conversions.

test_that("log_sum_exp of two numbers and of a vector", {
  skip_if_no_harness()
  expect_equal(h_utils_lse2(0, 0), log(2))
  expect_equal(h_utils_lse2(-1000, -1001), -1000 + log1p(exp(-1)))
  expect_equal(h_utils_lse2(800, 800), 800 + log(2))
  expect_true(is.nan(h_utils_lse2(-Inf, -Inf)))
  expect_identical(h_utils_lse(3.5), 3.5)
  x <- c(-1000, -1001, -999.5, -1200)
  expect_equal(h_utils_lse(x), -999.5 + log(sum(exp(x + 999.5))))
  expect_equal(h_utils_lse(c(700, 710, 705)), 710 + log(sum(exp(c(-10, 0, -5)))))
  expect_error(h_utils_lse(numeric(0)), "max(): object has no elements", fixed = TRUE)
})

test_that("log_sum_exp_g matches the balancing functions on the natural scale", {
  skip_if_no_harness()
  g_fun <- list(function(t) sqrt(t), function(t) pmin(1, t), function(t) t / (1 + t))
  x <- c(-3.2, -0.4, 0, 0.7, 5.1)
  for (g in 0:2) expect_equal(h_utils_lse_g(x, g), log(sum(g_fun[[g + 1]](exp(x)))))
  # every code other than 0 and 1 is Barker
  for (g in c(7, 123456)) expect_identical(h_utils_lse_g(x, g), h_utils_lse_g(x, 2))
  expect_equal(h_utils_lse_g(x, 0), h_utils_lse(x / 2))
  expect_equal(h_utils_lse_g(c(-1, 0, 2), 1), log(exp(-1) + 1 + 1))
  # ratios whose exponentials overflow
  big <- c(800, 801, -800)
  expect_equal(h_utils_lse_g(big, 0), 400.5 + log(sum(exp(big / 2 - 400.5))))
  expect_equal(h_utils_lse_g(big, 1), log(2))
  expect_equal(h_utils_lse_g(big, 2), log(2), tolerance = 1e-12)
  expect_equal(h_utils_lse_g(c(-800, -801), 2), -800 + log1p(exp(-1)))
  # Metropolis: an entry that is not below 0, NaN included, adds exactly 1
  expect_equal(h_utils_lse_g(c(NaN, -Inf), 1), 0)
  expect_identical(h_utils_lse_g(numeric(0), 1), -Inf)
  for (g in c(0, 2))
    expect_error(h_utils_lse_g(numeric(0), g), "max(): object has no elements", fixed = TRUE)
})

test_that("two-vector log_sum_exp_g weights each term by e^y", {
  skip_if_no_harness()
  x <- c(-1.5, 0.3, 2); y <- c(0.2, -1, 0.5)
  g_fun <- list(function(t) sqrt(t), function(t) pmin(1, t), function(t) t / (1 + t))
  for (g in 0:2) expect_equal(h_utils_lse_g2(x, y, g), log(sum(exp(y) * g_fun[[g + 1]](exp(x)))))
  expect_error(h_utils_lse_g2(x, y[1:2], 0), "addition")
})

test_that("lbeta in all its forms", {
  skip_if_no_harness()
  a <- c(0.5, 2, 10); b <- c(3, 0.1, 7)
  A <- matrix(c(1, 2, 3, 4), 2); B <- matrix(c(0.5, 1, 1.5, 9), 2)
  r <- h_utils_lbeta(2.5, 4, a, b, A, B)
  expect_equal(r[[1]], lbeta(2.5, 4))
  expect_equal(as.vector(r[[2]]), lbeta(a, b))
  expect_equal(as.vector(r[[3]]), lbeta(2.5, b))
  expect_equal(as.vector(r[[4]]), lbeta(a, 4))
  expect_equal(r[[5]], lbeta(A, B))
  expect_error(h_utils_lbeta(1, 1, a, b[1:2], A, B), "addition")
})

test_that("sequence gives the progress checkpoints with the sentinel n + 1", {
  skip_if_no_harness()
  cases <- list(
    list(10, 0.25, c(2, 4, 6, 8, 10, 11)),
    list(10, 0.3, c(3, 6, 9, 11)),
    list(10, 1, c(10, 11)),
    list(7, 0.1, 8),
    list(10, 1.5, 11),
    list(0, 0.1, 1),
    list(10, -0.5, 11),
    list(10, NaN, 11),
    list(10, Inf, 11),
    # a step whose product wraps around 32 bits must not become b = 1
    list(10, 429496729.7, 11),
    list(100, 0.1, c(seq(10, 100, by = 10), 101))
  )
  for (cs in cases)
    expect_identical(h_utils_sequence(cs[[1]], cs[[2]]), as.numeric(cs[[3]]), info = paste(cs[1:2]))
  # the largest counts: b = 1 with n = 4294967295 would need 2^32 entries
  expect_identical(h_utils_sequence(4294967294, 0.5), c(2147483647, 4294967294, 4294967295))
  expect_error(h_utils_sequence(4294967295, 2.4e-10), "more checkpoints than can be held")
})

test_that("bit conversions, temporary directory, description, checked conversion", {
  skip_if_no_harness()
  expect_identical(h_utils_bin2dec(c(1L, 0L, 1L)), 5)
  expect_identical(h_utils_bin2dec(integer(0)), 0)
  expect_identical(h_utils_bin2dec(c(1L, rep(0L, 31))), 2^31)
  expect_identical(h_utils_dec2uvec(5, 4), c(0, 1, 0, 1))
  expect_identical(h_utils_dec2uvec(5, 34), c(rep(0, 31), 1, 0, 1))
  expect_identical(h_utils_tempdir(), tempdir())
  expect_identical(h_utils_describe("Gaussian", 3, 1000, TRUE, FALSE, FALSE, 20),
                   "3-components Gaussian mixture model, 1000 draws obtained using a gibbs sampler")
  expect_identical(h_utils_describe("Gaussian", 0, 1000, FALSE, TRUE, TRUE, 5),
                   paste0("Gaussian infinite-mixture model, 1000 draws obtained using a informed ",
                          "reversible Metropolis-Hastings sampler with neighborhood size 5"))
  expect_identical(h_utils_describe("Poisson", 2, 10, FALSE, FALSE, FALSE, 5),
                   "2-components Poisson mixture model, 10 draws obtained using a non-reversible Metropolis-Hastings sampler")
  expect_identical(h_utils_checked_unsigned(3), 3)
  expect_error(h_utils_checked_unsigned(3.7), "'x' must be a whole number; it is 3.7.", fixed = TRUE)
  expect_identical(h_utils_checked_unsigned(4294967295), 4294967295)
  for (bad in c(-1, NaN, 2^32, Inf))
    expect_error(h_utils_checked_unsigned(bad), "'x' must be a number between 0 and 4294967295, not",
                 fixed = TRUE)
})
