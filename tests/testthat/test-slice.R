# The univariate slice sampler of the hyperparameters, on fixed one-dimensional
# targets (the harness's stand-in kernel): kind 0 two peaks 0.7 N(-1, 0.6^2) +
# 0.3 N(2, 0.6^2); 1 flat; 2 standard normal; 3 standard normal, not a number
# from 1 on; 4 Gamma(3, 2) on the log scale; 5 Beta(2, 5) on the logit scale.

slice_targets <- list(
  function(z) log(0.7 * dnorm(z, -1, 0.6) + 0.3 * dnorm(z, 2, 0.6)) + 0.5 * log(2 * pi) + log(0.6),
  function(z) 0,
  function(z) -0.5 * z^2,
  function(z) if (z < 1) -0.5 * z^2 else NaN,
  function(z) 3 * z - 2 * exp(z),
  function(z) 2 * z - 7 * log1p(exp(z))
)

# Stepping out that tests an end before moving it, then shrinkage; the same
# draws in the same order as the C++ sampler.
slice_r <- function(f, x0, w, m, scale = "plain", lo = 0, hi = 1) {
  z0 <- switch(scale, plain = x0, log = log(x0), logit = log(x0 - lo) - log(hi - x0))
  f0 <- f(z0)
  y <- log(runif(1)) + f0
  L <- z0 - w * runif(1)
  R <- L + w
  J <- if (m > 0) trunc(runif(1, 0, m)) else 0
  KR <- if (m > 0) m - 1 - J else Inf
  while (J > 0 && y < f(L)) { L <- L - w; J <- J - 1 }
  while (KR > 0 && y < f(R)) { R <- R + w; KR <- KR - 1 }
  repeat {
    z1 <- L + (R - L) * runif(1)
    if (isTRUE(y < f(z1))) break
    if (z1 < z0) L <- z1 else R <- z1
  }
  switch(scale, plain = z1, log = exp(z1),
         logit = if (z1 <= 0) (hi - lo) * exp(z1) / (exp(z1) + 1) + lo else (hi - lo) / (exp(-z1) + 1) + lo)
}

batch_se <- function(x, b = 50) sd(colMeans(matrix(x, ncol = b))) / sqrt(b)

test_that("a two-peaked target is sampled from its exact distribution", {
  skip_if_no_harness()
  # Moving an end before testing it (instead of testing first) makes the interval
  # depend on where the chain sits and misses these by 6 to 9 standard errors.
  exact <- 0.7 * pnorm(1.5, -1, 0.6, lower.tail = FALSE) + 0.3 * pnorm(1.5, 2, 0.6, lower.tail = FALSE)
  for (cfg in list(c(1.5, 5), c(1, 10))) {
    set.seed(101)
    z <- h_slice_chain(0, 200000, 2, cfg[1], cfg[2], FALSE, FALSE, 0, 1)$draws
    expect_lt(abs(mean(z > 1.5) - exact), 4 * batch_se(z > 1.5))
    expect_lt(abs(mean(z) - (0.7 * -1 + 0.3 * 2)), 4 * batch_se(z))
  }
})

test_that("log, logit and truncated targets are sampled correctly", {
  skip_if_no_harness()
  set.seed(103)
  x <- h_slice_chain(4, 40000, 1, 0.5, 10, TRUE, FALSE, 0, 1)$draws
  expect_lt(abs(mean(x) - 1.5), 4 * batch_se(x)) # Gamma(3, rate 2)
  set.seed(104)
  x <- h_slice_chain(5, 40000, 0.5, 0.5, 10, FALSE, TRUE, 0, 1)$draws
  expect_lt(abs(mean(x) - 2 / 7), 4 * batch_se(x)) # Beta(2, 5)
  expect_true(all(x > 0 & x < 1))
  # not-a-number values are outside the slice: never accepted, never stepped over
  set.seed(105)
  x <- h_slice_chain(3, 40000, 0, 0.5, 10, FALSE, FALSE, 0, 1)$draws
  expect_true(all(x < 1))
  expect_lt(abs(mean(x < 0) - 0.5 / pnorm(1)), 4 * batch_se(x < 0))
})

test_that("draw order and interval follow the documented steps (replayed in R)", {
  skip_if_no_harness()
  cases <- list(
    list(kind = 2, x0 = 0.3, w = 0.5, m = 10, scale = "plain"),
    list(kind = 0, x0 = 2, w = 0.5, m = 10, scale = "plain"),
    list(kind = 2, x0 = 0.3, w = 0.2, m = 1, scale = "plain"),
    list(kind = 2, x0 = 0.3, w = 0.2, m = 0, scale = "plain"),
    list(kind = 4, x0 = 1, w = 0.5, m = 4, scale = "log"),
    list(kind = 5, x0 = 0.2, w = 1, m = 10, scale = "logit")
  )
  for (cc in cases) {
    set.seed(7)
    r <- h_slice_chain(cc$kind, 200, cc$x0, cc$w, cc$m, cc$scale == "log", cc$scale == "logit", 0, 1)
    after_c <- runif(1)
    set.seed(7)
    x <- cc$x0
    zr <- numeric(200)
    for (i in 1:200) zr[i] <- x <- slice_r(slice_targets[[cc$kind + 1]], x, cc$w, cc$m, cc$scale)
    expect_equal(r$draws, zr, tolerance = 1e-12, info = paste(cc$kind, cc$m))
    expect_identical(after_c, runif(1)) # same number of uniforms consumed
    # log_post moves by f(last) - f(first) on the sampling scale
    to_z <- switch(cc$scale, plain = identity, log = log, logit = function(x) log(x) - log(1 - x))
    f <- slice_targets[[cc$kind + 1]]
    expect_equal(r$log_post, f(to_z(zr[200])) - f(to_z(cc$x0)), tolerance = 1e-8)
  }
})

test_that("budget edge cases: no stepping with slice_max_iter 1, refusal of an endless slice", {
  skip_if_no_harness()
  # m = 1: no stepping out; on a flat target the first shrinkage trial is accepted
  set.seed(1)
  r <- h_slice_chain(1, 100, 0, 0.5, 1, FALSE, FALSE, 0, 1)
  expect_equal(r$calls, 200)
  # flat target with the whole budget used: L moves J times, R moves m - 1 - J times
  set.seed(2)
  r <- h_slice_chain(1, 1, 0, 0.5, 10, FALSE, FALSE, 0, 1)
  expect_equal(r$calls, 1 + 9 + 1)
  # m = 0 steps out without a limit; a slice that never ends is an error, not a hang
  set.seed(3)
  expect_error(h_slice_chain(1, 1, 0, 0.5, 0, FALSE, FALSE, 0, 1), "did not leave the slice")
})

test_that("a far step whose value cannot be represented is outside the slice", {
  skip_if_no_harness()
  # With a step width of 2000 the shrinkage tries points below log(2^-1074), where
  # exp underflows to 0 and this target reads +Inf: accepted, they would return 0.
  set.seed(106)
  x <- h_slice_chain(6, 4000, 1, 2000, 10, TRUE, FALSE, 0, 1)$draws
  expect_true(all(x > 0 & is.finite(x)))
  expect_lt(abs(mean(x) - 1), 5 * batch_se(x, 40)) # Gamma(2, rate 2)
})

test_that("an update ends when the level rounds to the current value's own density", {
  skip_if_no_harness()
  # f(0.3) = 1e20: log(U) + 1e20 is 1e20, so no point lies above the level; the
  # shrinkage closes in on the current value and keeps it instead of running forever.
  set.seed(107)
  r <- h_slice_chain(7, 5, 0.3, 0.5, 10, FALSE, FALSE, 0, 1)
  expect_identical(r$draws, rep(0.3, 5))
  expect_identical(r$log_post, 0)
  expect_lt(r$calls, 5 * 400)
})

test_that("a start value outside the support or a bad step width is refused", {
  skip_if_no_harness()
  expect_error(h_slice_chain(4, 1, -1, 0.5, 10, TRUE, FALSE, 0, 1), "outside the support")
  expect_error(h_slice_chain(4, 1, 0, 0.5, 10, TRUE, FALSE, 0, 1), "outside the support")
  expect_error(h_slice_chain(5, 1, 1.5, 0.5, 10, FALSE, TRUE, 0, 1), "outside the support")
  # inside the support of the scale, but the target is not a number there
  expect_error(h_slice_chain(3, 1, 2, 0.5, 10, FALSE, FALSE, 0, 1), "is NaN at its current value 2")
  expect_error(h_slice_chain(2, 1, 0, 0, 10, FALSE, FALSE, 0, 1), "'scale' must be positive")
  # no random number is consumed by a refused call
  set.seed(4); h <- tryCatch(h_slice_chain(4, 1, -1, 0.5, 10, TRUE, FALSE, 0, 1), error = function(e) 0)
  u <- runif(1); set.seed(4)
  expect_identical(u, runif(1))
})
