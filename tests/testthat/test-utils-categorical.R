# Gumbel-max categorical draws and alias tables, replayed in R draw for draw.

# Runs `cpp` and `r` from the same seed; both the results and the next uniform
# must agree, which pins the number of draws as well as their order.
expect_replay <- function(seed, cpp, r, info = NULL) {
  set.seed(seed); a <- cpp(); a_next <- runif(1)
  set.seed(seed); b <- r(); b_next <- runif(1)
  expect_identical(a, b, info = info)
  expect_identical(a_next, b_next, info = info)
}

gumbel_r <- function(logw) which.max(logw - log(-log(runif(length(logw))))) - 1
log_balancing_r <- function(x, g) {
  if (g == 0) return(0.5 * x)
  if (g == 1) return(pmin(x, 0))
  ifelse(x < 0, x - log1p(exp(x)), -log1p(exp(-x)))
}

weight_cases <- list(
  c(0, 0, 0),
  log(c(0.1, 0.6, 0.3)),
  c(-Inf, 2, -Inf, 1.5),
  c(-Inf, -Inf),
  c(1000, 999, -1000),
  c(-3.2, 0.4, 0, 7, -0.01, 2.2)
)

test_that("gumbel_max in both forms replays in R", {
  skip_if_no_harness()
  for (w in weight_cases) for (seed in 1:25) {
    expect_replay(seed, function() h_utils_gumbel_max(w), function() gumbel_r(w), info = w)
    # the count form reads entries 0..K only
    K <- length(w) - 1
    expect_replay(seed, function() h_utils_gumbel_max_count(c(w, 5, 5), K),
                  function() gumbel_r(w), info = w)
  }
  expect_replay(1, function() h_utils_gumbel_max_count(c(-2, 4), 0), function() { runif(1); 0 })
  expect_replay(2, function() h_utils_gumbel_max(c(-Inf, -Inf, -Inf)), function() { runif(3); 0 })
  set.seed(1)
  expect_error(h_utils_gumbel_max(numeric(0)), "index_max(): object has no elements", fixed = TRUE)
  u <- runif(1); set.seed(1); expect_identical(u, runif(1))  # nothing drawn
})

test_that("gumbel_max_g replays in R for every balancing code", {
  skip_if_no_harness()
  for (w in weight_cases) for (g in c(0, 1, 2, 9)) for (seed in 1:10)
    expect_replay(seed, function() h_utils_gumbel_max_g(w, g),
                  function() gumbel_r(log_balancing_r(w, g)), info = c(g, w))
  x <- c(-1, 3, 0.5, 2)
  for (seed in 1:20) {
    set.seed(seed); a <- h_utils_gumbel_max_g(x, 1)
    set.seed(seed); b <- h_utils_gumbel_max(pmin(x, 0))
    expect_identical(a, b)
  }
  expect_error(h_utils_gumbel_max_g(numeric(0), 2), "index_max(): object has no elements", fixed = TRUE)
  # Metropolis: a NaN ratio has weight 1 in the draw, as in the normaliser
  x <- c(NaN, -2, 0.5, -0.1)
  for (seed in 1:10)
    expect_replay(seed, function() h_utils_gumbel_max_g(x, 1), function() gumbel_r(c(0, -2, 0, -0.1)))
  expect_equal(h_utils_lse_g(x, 1), log(1 + exp(-2) + 1 + exp(-0.1)))
})

test_that("categorical draws follow their target distributions", {
  skip_if_no_harness()
  w <- log(c(0.05, 0.4, 0.15, 0.3, 0.1))
  p <- exp(w) / sum(exp(w))
  N <- 20000
  set.seed(11)
  for (form in 0:1) {
    counts <- h_utils_draw_counts(w, N, form, 0)
    expect_gt(suppressWarnings(chisq.test(counts, p = p))$p.value, 1e-3)
  }
  g_fun <- list(function(t) sqrt(t), function(t) pmin(1, t), function(t) t / (1 + t))
  x <- c(-2, -0.3, 0.5, 1.2, 3)
  for (g in 0:2) {
    pg <- g_fun[[g + 1]](exp(x)); pg <- pg / sum(pg)
    counts <- h_utils_draw_counts(x, N, 2, g)
    expect_gt(chisq.test(counts, p = pg)$p.value, 1e-3)
  }
  # an entry with weight zero is never drawn
  counts <- h_utils_draw_counts(c(0, -Inf, 1), 5000, 1, 0)
  expect_identical(counts[2], 0)
})

test_that("alias tables reconstruct their target probabilities", {
  skip_if_no_harness()
  sentinel <- 4294967295
  t1 <- h_utils_alias_table(c(0, 0, 0, 0))
  expect_identical(t1$prob, rep(1, 4))
  expect_identical(t1$alias, rep(sentinel, 4))
  t2 <- h_utils_alias_table(log(c(1, 3)))
  expect_equal(t2$prob, c(0.5, 1))
  expect_identical(t2$alias[1], 1)

  reconstruct <- function(tab) {
    n <- length(tab$prob)
    mass <- tab$prob
    for (j in seq_len(n)) if (tab$prob[j] < 1) {
      a <- tab$alias[j] + 1
      mass[a] <- mass[a] + 1 - tab$prob[j]
    }
    mass / n
  }
  set.seed(3)
  for (w in list(log(c(1, 3)), c(2, -1, 0.3, 5, -7), rnorm(50, sd = 3), log(rgamma(200, 0.3)),
                 c(-Inf, 0, 1))) {
    tab <- h_utils_alias_table(w)
    p <- exp(w - max(w)); p <- p / sum(p)
    expect_equal(reconstruct(tab), p, tolerance = 1e-12)
    expect_true(all(tab$prob >= 0 & tab$prob <= 1))
    expect_true(all(tab$alias[tab$prob < 1] < length(w)))
  }
  expect_error(h_utils_alias_table(numeric(0)), "max(): object has no elements", fixed = TRUE)
})

test_that("sample_alias replays in R and matches its target", {
  skip_if_no_harness()
  w <- c(0.2, -1, 1.5, 0, -0.5)
  tab <- h_utils_alias_table(w)
  alias <- tab$alias
  alias[alias == 4294967295] <- 0
  alias <- as.integer(alias)
  alias_r <- function(N) {
    out <- numeric(N)
    for (t in seq_len(N)) {
      i <- trunc(runif(1, 0, length(w))); u <- runif(1)
      out[t] <- if (u < tab$prob[i + 1]) i else alias[i + 1]
    }
    out
  }
  for (seed in 1:5)
    expect_replay(seed, function() h_utils_sample_alias(tab$prob, alias, 30), function() alias_r(30))
  # the second uniform is drawn even when the column keeps its own index
  expect_replay(9, function() h_utils_sample_alias(1, 0L, 1), function() { runif(2); 0 })
  set.seed(5)
  counts <- h_utils_draw_counts(w, 20000, 3, 0)
  expect_gt(chisq.test(counts, p = exp(w) / sum(exp(w)))$p.value, 1e-3)
  expect_error(h_utils_sample_alias(numeric(0), integer(0), 1), "index out of bounds")
})

# The certified draws decide from approximations only where their error bounds make
# the answer certain; these bounds are checked against exact values over the whole
# range, and the draw against the plain rule on close calls and extreme inputs.
test_that("approx_log and approx_gumbel stay within their error bounds over the whole range", {
  skip_if_no_harness()
  set.seed(3)
  rel <- h_approx_constants("log")
  x <- c(.Machine$double.xmin, .Machine$double.xmax, 2^(-1022:1023) * runif(2046, 1, 2),
         1 + c(-1, 1) * rep(2^-(1:52), each = 2), seq(0.5, 2, length.out = 1e5), sqrt(c(0.5, 2)))
  lx <- log(x)
  expect_true(all(abs(h_approx_log(x) - lx) <= rel * pmin(abs(lx), log(2) / 2) + 2^-50 * abs(lx)))
  u <- c(.Machine$double.xmin, 1e-300, 1e-100, 1e-20, 1e-8, seq(1e-6, 1 - 1e-6, length.out = 1e5),
         1 - 2^-(20:53), 1 - 1e-12)
  expect_true(all(abs(h_approx_gumbel(u) + log(-log(u))) <= h_approx_constants("gumbel")))
})

test_that("the certified argmax is the plain rule's first maximum, close calls and extremes included", {
  skip_if_no_harness()
  plain <- function(w, u) {
    z <- w - log(-log(u))
    z[is.nan(z)] <- -Inf
    if (max(z) == -Inf) 0 else which(z == max(z))[1] - 1
  }
  set.seed(5)
  us <- c(.Machine$double.xmin, 1e-300, 1e-12, 0.3, 0.7, 1 - 1e-12, 1 - 2^-53)
  cases <- 0
  for (n in c(2, 3, 10)) for (r in 1:300) {
    u <- if (r %% 3 == 0) sample(us, n, replace = TRUE) else runif(n)
    w <- rnorm(n, 0, c(1, 30, 1e6)[r %% 3 + 1])
    # a second candidate within delta of the leader: ties and near ties
    z <- w - log(-log(u))
    a <- which.max(z); b <- sample(setdiff(seq_len(n), a), 1)
    w[b] <- z[a] + log(-log(u[b])) - c(0, 1e-15, 1e-12, 1e-9, 1e-4, 0.1)[r %% 6 + 1]
    if (r %% 7 == 0) w[sample(n, 1)] <- sample(c(-Inf, Inf, NaN, 1e300, -1e300), 1)
    expect_identical(h_certified_argmax(w, u), plain(w, u))
    cases <- cases + 1
  }
  expect_identical(h_certified_argmax(c(-Inf, -Inf, -Inf), c(0.2, 0.5, 0.9)), 0)
  expect_identical(h_certified_argmax(c(NaN, 1, 1), c(0.5, 0.5, 0.5)), 1)
})

test_that("Gauss2's approximate scores stay within their stated error of the exact ones", {
  skip_if_no_harness()
  set.seed(8)
  y <- c(rnorm(30, 0, 2), 1e-300, -1e8, 1e8, 3e150, 0)
  par <- list(y = y, K = 4, alpha = 1, mu0 = 0.4, lambda0 = 0.6, alpha0 = 2.5, beta0 = 1.2, gibbs = TRUE,
              allocation = c(sample(0:2, 30, replace = TRUE), 0, 1, 2, 2, 0))
  for (beta0 in c(1.2, 1e-8, 1e8)) {
    par$beta0 <- beta0
    s <- h_gauss2_approx_scores(par)
    ok <- is.finite(s[, 1])
    expect_true(all(abs(s[ok, 2] - s[ok, 1]) <= s[ok, 3]), label = paste("beta0", beta0))
  }
})
