# Pitman-Yor moves: bookkeeping after long random sequences of moves (internal
# harness), the random-number accounting of a fit, and the chain's statistics.

test_that("after every Pitman-Yor move the maps, free labels, member lists and sizes agree", {
  skip_if_no_harness()
  set.seed(8)
  y <- c(rnorm(5, -2), rnorm(4, 1), 6)
  # arbitrary starting labels, relabelled by the kernel
  start <- c(7, 7, 3, 9, 3, 0, 0, 12, 5, 7)
  for (form in 0:1) {
    out <- NULL
    printed <- capture.output(out <- h_py_bookkeeping(y, start, form, 3000, 7, 0.3))
    expect_identical(out$violation, "", info = paste("form", form))
    expect_identical(printed, character(0), info = paste("form", form))
    # clusters are both born and killed along the way
    expect_true(length(unique(out$K)) >= 4, info = paste("form", form))
    if (form == 1) expect_setequal(unique(out$forms), 1:5)
  }
  # every observation alone, and a single observation
  printed <- capture.output(out <- h_py_bookkeeping(y, 0:9, 1, 500, 3, 1))
  expect_identical(out$violation, "")
  expect_identical(printed, character(0))
  printed <- capture.output(out <- h_py_bookkeeping(0.4, 0, 1, 50, 2, 1))
  expect_identical(out$violation, "")
  expect_true(all(out$K == 1))
})

test_that("the Pitman-Yor Gibbs chain draws exactly as a replay in R (partition-only model)", {
  # Without a likelihood every weight is a Pitman-Yor prior weight, so the chain can
  # be replayed draw by draw with its labels, slots and free-label stack.
  n <- 6
  alpha <- 0.7
  delta <- 0.3
  model <- specify_model("partition", alpha = alpha, delta = delta)
  set.seed(21)
  fit <- torvane(rnorm(n), K = 0, model_spec = model, sampler_spec = specify_sampler(gibbs = TRUE), n_iter = 30,
                 burnin = 5, thin = 2, n_updates = 4, step = 0, return_partitions = TRUE)
  after_fit <- .Random.seed

  set.seed(21)
  invisible(rnorm(n))
  alloc <- rep(0, n)
  labels <- 0             # label of each slot
  sizes <- n              # size of each slot
  free <- (n - 1):1       # top of the stack last
  lp <- 0
  stored <- matrix(0, 30, n)
  lps <- preds <- numeric(30)
  for (it in 0:34) {
    pred <- 0
    for (move in 1:8) {
      i <- floor(runif(1, 0, n)) + 1
      k <- match(alloc[i], labels)
      sizes[k] <- sizes[k] - 1
      K <- length(sizes)
      w <- ifelse(sizes > 0, log(pmax(sizes, 1) - delta), log((K - 1) * delta + alpha))
      pred <- pred + K
      w_old <- w[k]
      if (sizes[k] > 0) {
        w <- c(w, log(K * delta + alpha))
        pred <- pred + 1
        t <- which.max(w - log(-log(runif(K + 1))))
        if (t == K + 1) {
          labels <- c(labels, free[length(free)])
          free <- free[-length(free)]
          sizes <- c(sizes, 0)
        }
      } else {
        t <- which.max(w - log(-log(runif(K))))
        if (t != k) {
          free <- c(free, labels[k])
          labels[k] <- labels[K]; sizes[k] <- sizes[K]; w[k] <- w[K]
          labels <- labels[-K]; sizes <- sizes[-K]
          if (t == K) t <- k
        }
      }
      if (!(t == k && labels[k] == alloc[i])) lp <- lp + w[t] - w_old
      sizes[t] <- sizes[t] + 1
      alloc[i] <- labels[t]
    }
    if (it >= 5) {
      stored[it - 4, ] <- alloc
      lps[it - 4] <- lp
      preds[it - 4] <- pred
    }
  }
  expect_equal(unname(fit$c), stored)
  expect_identical(after_fit, .Random.seed)
  expect_equal(as.vector(fit$n_pred_calls), preds)
  off <- as.vector(fit$log_p) - lps
  expect_lt(max(off) - min(off), 1e-10)
  expect_equal(as.vector(fit$K), apply(stored, 1, function(r) length(unique(r))))
})

test_that("Pitman-Yor fits: result elements, draw accounting and chain statistics", {
  y <- c(0.3, 1.2, -0.4, 2.5, 2.9, 0.8)
  run <- function(sampler, ...) {
    set.seed(3)
    torvane(y, K = 0, sampler_spec = sampler, step = 0, ...)
  }
  base <- c("log_p", "n_pred_calls", "entropy", "K", "hyperpars")
  # max_excursions of a Gibbs fit keeps the zeros it was given, as in finite fits
  fit <- run(specify_sampler(gibbs = TRUE), n_iter = 6, burnin = 2)
  expect_named(fit, c(base, "max_excursions", "c", "y"))
  expect_true(all(fit$max_excursions == 0))
  fit <- run(specify_sampler(reversible = TRUE), n_iter = 6, burnin = 2)
  expect_named(fit, c(base, "acceptance_rates", "c", "y"))
  expect_equal(dim(fit$acceptance_rates), c(6L, 1L))
  fit <- run(specify_sampler(informed = TRUE), n_iter = 6, burnin = 2, return_atoms = TRUE, return_partitions = TRUE)
  expect_named(fit, c(base, "acceptance_rates", "max_excursions", "c", "atoms", "y"))
  expect_true(all(fit$acceptance_rates >= 0 & fit$acceptance_rates <= 1))
  expect_equal(as.vector(fit$K), apply(fit$c, 1, function(r) length(unique(r))))
  expect_equal(vapply(fit$atoms, function(a) length(a$w), 0), as.vector(fit$K) + 1)
  expect_identical(fit, run(specify_sampler(informed = TRUE), n_iter = 6, burnin = 2, return_atoms = TRUE,
                            return_partitions = TRUE))

  # thin = 0: no move; the acceptance statistic is missing, no excursion ended
  for (s in list(specify_sampler(reversible = TRUE), specify_sampler())) {
    fit <- run(s, n_iter = 3, burnin = 1, thin = 0)
    expect_true(all(is.na(fit$acceptance_rates)))
    expect_true(all(fit$K == 1))
    if (!is.null(fit$max_excursions)) expect_true(all(fit$max_excursions == 0))
  }

  # one observation: every move is called off by the pair choice after one draw; the
  # non-reversible moves add their two refreshment draws (there are no bits)
  for (cs in list(list(specify_sampler(), 3), list(specify_sampler(reversible = TRUE), 1),
                  list(specify_sampler(informed = TRUE, reversible = TRUE), 1))) {
    set.seed(5)
    fit <- torvane(0.5, K = 0, model_spec = specify_model("partition"), sampler_spec = cs[[1]], n_iter = 4,
                   burnin = 1, thin = 2, n_updates = 3, step = 0)
    after <- .Random.seed
    set.seed(5)
    invisible(runif(5 * 2 * 3 * cs[[2]]))
    expect_identical(after, .Random.seed)
    expect_true(all(fit$acceptance_rates == 0))
    expect_true(all(fit$n_pred_calls == 0))
  }
  # a legal concentration at or below 0 gives a lone observation's emptied cluster the
  # weight log(alpha) = NaN: it stays, and log_p stays a number
  set.seed(5)
  fit <- torvane(0.5, K = 0, model_spec = specify_model("partition", alpha = -0.1, delta = 0.3),
                 sampler_spec = specify_sampler(gibbs = TRUE), n_iter = 3, burnin = 0, step = 0)
  expect_true(all(is.finite(fit$log_p)))
})

test_that("every kernel fits a Pitman-Yor mixture with every sampler", {
  y <- c(0.5, 1.7, 3.2, 4.1, 0.2, 2.9, 8.8)
  counts <- c(0, 2, 5, 7, 1, 9, 30)
  data <- list(Gaussian = y, sigma2 = y, Poisson = counts, Binomial = cbind(counts, counts + 3),
               MBernoulli = cbind(counts %% 2, counts > 3), partition = y)
  samplers <- list(specify_sampler(gibbs = TRUE), specify_sampler(reversible = TRUE),
                   specify_sampler(reversible = TRUE, informed = TRUE, m = 3), specify_sampler(),
                   specify_sampler(informed = TRUE, g = 2),
                   specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE, n_restricted_steps = 2),
                   specify_sampler(reversible = TRUE, SAM = TRUE, thin_SAM = 2),
                   specify_sampler(informed = TRUE, SAM = TRUE, NUSAMS = TRUE, n_restricted_steps = 1))
  for (kern in names(data)) {
    model <- if (kern == "sigma2") specify_model("Gaussian", sigma2 = 1, hyperpar_alpha = TRUE) else
      specify_model(kern, hyperpar_alpha = TRUE, hyperpar_delta = TRUE, hyperpar_baseline = kern != "partition",
                    alpha = 1, delta = 0.2, a0 = 0.1, b0 = 5)
    for (s in samplers) {
      set.seed(9)
      fit <- torvane(data[[kern]], K = 0, model_spec = model, sampler_spec = s, n_iter = 40, burnin = 20, step = 0,
                     return_atoms = TRUE)
      expect_true(all(is.finite(fit$log_p)), info = kern)
      expect_equal(fit$K[40], length(unique(as.vector(fit$c))), info = kern)
      expect_length(fit$atoms, 40)
    }
  }
})

test_that("a non-reversible Pitman-Yor fit whose direction bits cannot be held is refused before any draw", {
  set.seed(2)
  y <- rnorm(131073)
  before <- .Random.seed
  expect_error(torvane(y, K = 0, n_iter = 1, burnin = 0, step = 0),
               "serves at most 131072 observations .* this fit has 131073")
  expect_identical(.Random.seed, before)
})

test_that("after every split-merge proposal and local move the maps, free labels, member lists and log_post agree", {
  skip_if_no_harness()
  set.seed(12)
  y <- c(rnorm(6, -2), rnorm(5, 1.5), 7, -6)
  for (start in list(rep(3, 13), c(7, 7, 3, 9, 3, 0, 0, 12, 5, 7, 1, 1, 2), 0:12)) {
    out <- NULL
    printed <- capture.output(out <- h_sam_bookkeeping(y, start, 1500, 4, 0.3))
    expect_identical(out$violation, "")
    expect_identical(printed, character(0))
    expect_gt(out$splits, 10)
    expect_gt(out$merges, 10)
  }
})

test_that("split-merge decisions: a ratio that is not a number is never accepted, and launch odds stay finite", {
  skip_if_no_harness()
  x <- c(NaN, -Inf, -800, -1, 0, 2, 800, Inf)
  set.seed(3)
  u <- runif(length(x))
  set.seed(3)
  out <- h_split_merge_decisions(x)
  expect_identical(out$accept, c(0, 0, exp(-800), exp(-1), 1, 1, 1, 1))
  # slot K + 1 has probability 1 / (1 + exp(-odds)); its log, and slot K's, without
  # overflow at +-800 (the odds of NaN send the observation to K + 1 and q to NaN, so
  # the proposal's ratio is NaN and it is rejected)
  p1 <- plogis(x)
  expect_identical(out$slot, ifelse(is.na(p1) | u >= 1 - p1, 1L, 0L))
  finite <- is.finite(x)
  expect_equal(out$log_q1[finite], plogis(x[finite], log.p = TRUE), tolerance = 1e-14)
  expect_equal(out$log_q0[finite], plogis(-x[finite], log.p = TRUE), tolerance = 1e-14)
  expect_true(is.nan(out$log_q0[1]) && is.nan(out$log_q1[1]))
})

test_that("pair tables: index order, learnt and given weights, and the draws they make", {
  skip_if_no_harness()
  # index e is pair (k, l) at e = k (k - 1) / 2 + l, for small and for the largest tables
  k <- c(1, 2, 2, 3, 3, 3, 92681, 92681, 92682, 2^20, 2^26)
  l <- c(0, 0, 1, 0, 1, 2, 0, 92680, 5, 2^20 - 1, 2^26 - 1)
  expect_equal(h_decode_pair(k * (k - 1) / 2 + l), cbind(k, l), ignore_attr = TRUE)

  # tables the memory cannot hold are refused before they are allocated: 50000
  # observations have 1249975000 pairs, 28 bytes each at the peak (32.6 GiB), and the
  # n x n matrix of return_weights 16 bytes per entry (37.3 GiB more)
  GiB <- 2^30
  expect_match(h_check_pair_memory(50000, FALSE, 16 * GiB),
               "of 50000 observations need about 33 GiB \\(28 bytes per pair of observations\\), more than this machine's 16 GiB")
  expect_identical(h_check_pair_memory(50000, FALSE, 64 * GiB), "")
  expect_match(h_check_pair_memory(50000, TRUE, 64 * GiB), "about 70 GiB .*return_weights.*Use NUSAMS = FALSE")
  expect_identical(h_check_pair_memory(50000, TRUE, 0), "")  # memory unknown

  alloc <- c(0, 0, 1, 1, 2)          # 5 observations, 10 pairs
  pairs <- which(lower.tri(diag(5)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), ]  # (1,0), (2,0), (2,1), (3,0), ...
  draws <- 2e5
  code <- function(kl) kl[, 1] * 10 + kl[, 2]
  check_draws <- function(out, w, label) {
    p <- w / sum(w)
    got <- tabulate(match(code(out$pairs), code(pairs - 1)), 10) / draws
    expect_lt(max(abs(got - p) / sqrt(p * (1 - p) / draws + 1e-12)), 5, label = label)
  }
  # learnt over 4 warm-up iterations, start value 0: never (0) or always (4) together
  # is never drawn; f (1 - f) weighs the others
  counts <- c(0, 1, 2, 3, 4, 2, 1, 0, 4, 3)
  out <- h_pair_table(alloc, counts, 0, 4, NULL, draws)
  f <- counts / 4
  expect_true(out$ready)
  expect_equal(out$freq[pairs], f)
  expect_equal(sum(out$freq[upper.tri(out$freq, diag = TRUE)]), 0)
  check_draws(out, sqrt(f * (1 - f)), "learnt, s0 = 0")
  # start value 1e-5: a pair always together would get a frequency above 1; it weighs
  # like a pair never together, and both can be drawn
  out <- h_pair_table(alloc, counts, 1e-5, 4, NULL, draws)
  f <- (counts + 1e-5) / 4
  f[counts == 4] <- 1 - 1e-5 / 4
  expect_equal(out$freq[pairs], f)
  check_draws(out, sqrt(f * (1 - f)), "learnt, s0 = 1e-5")
  # no pair with a weight: no table (pairs stay uniform); no warm-up: no table either
  expect_false(h_pair_table(alloc, rep(c(0, 4), 5), 0, 4, NULL, 0)$ready)
  expect_false(h_pair_table(alloc, rep(1, 10), 1e-5, 0, NULL, 0)$ready)
  # a warm-up longer than the list of pairs (3 pairs, 12 iterations): the same weights
  counts3 <- c(0, 5, 12)
  out <- h_pair_table(c(0, 0, 1), counts3, 1e-5, 12, NULL, draws)
  f3 <- pmin((counts3 + 1e-5) / 12, 1 - 1e-5 / 12)
  expect_equal(out$freq[lower.tri(diag(3))], f3)
  p3 <- sqrt(f3 * (1 - f3)) / sum(sqrt(f3 * (1 - f3)))
  got <- tabulate(match(code(out$pairs), c(10, 20, 21)), 3) / draws
  expect_lt(max(abs(got - p3) / sqrt(p3 * (1 - p3) / draws)), 5)
  # given log weights, loaded for the pairs that share a label at entry
  U <- matrix(seq(-2, 2.8, by = 0.2), 5)
  out <- h_pair_table(alloc, numeric(0), 1e-5, 4, U, draws)
  same <- alloc[pairs[, 1]] == alloc[pairs[, 2]]
  loaded <- ifelse(same, U[pairs], 1e-5)
  expect_equal(as.vector(out$loaded), loaded)
  check_draws(out, exp(loaded), "given")
})

test_that("split-and-merge fits: learnt pair frequencies, uniform pairs without warm-up, and the result", {
  # two tight groups, whose pairs stay together, and one observation between them
  y <- c(-2.1, -2, -1.9, 2, 2.1, 1.9, 0)
  n <- length(y)
  model <- specify_model("Gaussian", alpha = 1, sigma2 = 0.05, mu0 = 0, lambda0 = 0.2)
  fit_with <- function(sampler, ...) {
    set.seed(31)
    torvane(y, K = 0, model_spec = model, sampler_spec = sampler, step = 0, ...)
  }
  # The warm-up draws its pairs uniformly, so its partitions are those a fit with
  # uniform pairs stores: the learnt frequencies are their co-clustering counts (plus
  # the start value 1e-5 of the Gibbs chain) over the warm-up.
  for (gibbs in c(TRUE, FALSE)) {
    s0 <- if (gibbs) 1e-5 else 0
    learn <- fit_with(specify_sampler(gibbs = gibbs, reversible = TRUE, SAM = TRUE, NUSAMS = TRUE,
                                      return_weights = TRUE, n_restricted_steps = 1), n_iter = 5, burnin = 60)
    plain <- fit_with(specify_sampler(gibbs = gibbs, reversible = TRUE, SAM = TRUE, n_restricted_steps = 1),
                      n_iter = 60, burnin = 0, return_partitions = TRUE)
    expect_named(learn, c("log_p", "n_pred_calls", "entropy", "K", "hyperpars", "acceptance_rates", "c", "weights",
                          "y"))
    together <- outer(1:n, 1:n, Vectorize(function(k, l) sum(plain$c[, k] == plain$c[, l])))
    f <- pmin((together + s0) / 60, 1 - s0 / 60)
    expect_equal(learn$weights[lower.tri(f)], f[lower.tri(f)], tolerance = 1e-12)
    expect_true(all(learn$weights[upper.tri(f, diag = TRUE)] == 0))
    expect_true(any(together[lower.tri(f)] == 60))
  }
  # learnt weights without warm-up: nothing learnt, the pairs stay uniform, so the fit
  # is the fit without NUSAMS; the returned matrix holds zeros
  a <- fit_with(specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE, return_weights = TRUE), n_iter = 30,
                burnin = 0, return_partitions = TRUE)
  b <- fit_with(specify_sampler(gibbs = TRUE, SAM = TRUE), n_iter = 30, burnin = 0, return_partitions = TRUE)
  expect_identical(a$c, b$c)
  expect_identical(a$log_p, b$log_p)
  expect_true(all(a$weights == 0))
  # given weights: the same fit repeats under the same seed, and "weights" only comes when asked for
  w <- matrix(rnorm(n * n), n)
  s <- specify_sampler(SAM = TRUE, NUSAMS = TRUE, NU_weights = w, n_restricted_steps = 2)
  expect_identical(fit_with(s, n_iter = 20, burnin = 0), fit_with(s, n_iter = 20, burnin = 0))
  expect_null(fit_with(s, n_iter = 20, burnin = 5)$weights)
})

test_that("a split-and-merge fit of a single observation makes no proposal", {
  set.seed(4)
  fit <- torvane(0.3, K = 0, sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE), n_iter = 3,
                 burnin = 2, step = 0)
  expect_true(all(fit$K == 1))
  expect_true(all(fit$acceptance_rates == 0))
})
