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
                   specify_sampler(informed = TRUE, g = 2))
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
