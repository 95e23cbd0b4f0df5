# The fit from R: random-number accounting, result structure, progress lines and
# the refusal of bad input. The exact-posterior oracles are in test-fit-oracle.R.

gibbs <- specify_sampler(gibbs = TRUE)

test_that("with no iterations the allocation is the replayed uniform draws and nothing else is drawn", {
  y <- c(0.3, -1.2, 2.5, 0.8, 1.1, -0.4, 3.3)
  for (K in c(1, 3, 10)) {
    set.seed(42)
    fit <- torvane(y, K = K, sampler_spec = gibbs, n_iter = 0, burnin = 0, step = 0)
    after_fit <- .Random.seed
    set.seed(42)
    expected <- floor(runif(length(y), 0, K))
    expect_identical(as.vector(fit$c), expected)
    expect_equal(dim(fit$c), c(length(y), 1L))
    expect_identical(after_fit, .Random.seed)
    expect_equal(dim(fit$log_p), c(0L, 1L))
  }
})

test_that("a given initial partition is used as is (0-based) and draws nothing", {
  set.seed(5)
  before <- .Random.seed
  fit <- torvane(1:4, K = 2, sampler_spec = gibbs, initial_partition = c(1, 1, 2, 2), n_iter = 0,
                 burnin = 0, step = 0)
  expect_equal(as.vector(fit$c), c(0, 0, 1, 1))
  expect_identical(.Random.seed, before)
})

test_that("the Gibbs chain draws exactly as a replay in R (partition-only model)", {
  # Without a likelihood every weight is log(alpha_k + n_k), so the chain can be
  # replayed draw by draw: initial labels, then per move one index and K Gumbel
  # uniforms; no hyperparameter draws.
  n <- 6
  K <- 3
  alpha <- c(0.5, 1.5, 3)
  model <- specify_model("partition", alpha = alpha)
  set.seed(11)
  fit <- torvane(rnorm(n), K = K, model_spec = model, sampler_spec = gibbs, n_iter = 4, burnin = 2, thin = 2,
                 n_updates = 5, step = 0, return_partitions = TRUE)
  after_fit <- .Random.seed

  set.seed(11)
  invisible(rnorm(n))
  cl <- floor(runif(n, 0, K))
  nk <- tabulate(cl + 1, K)
  log_post <- sum(lgamma(alpha + nk))
  stored <- matrix(0, 4, n)
  lp <- numeric(4)
  for (it in 0:5) {
    for (sweep in 1:2) {
      for (move in 1:5) {
        i <- floor(runif(1, 0, n)) + 1
        nk[cl[i] + 1] <- nk[cl[i] + 1] - 1
        w <- log(alpha + nk)
        log_post <- log_post - w[cl[i] + 1]
        k <- which.max(w - log(-log(runif(K))))
        cl[i] <- k - 1
        log_post <- log_post + w[k]
        nk[k] <- nk[k] + 1
      }
    }
    if (it >= 2) {
      stored[it - 1, ] <- cl
      lp[it - 1] <- log_post
    }
  }
  expect_equal(unname(fit$c), stored)
  expect_equal(as.vector(fit$log_p), lp, tolerance = 1e-12)
  expect_identical(after_fit, .Random.seed)
  expect_equal(as.vector(fit$n_pred_calls), rep(2 * 5 * K, 4))
})

test_that("two fits under one seed are identical, parameter draws included", {
  y <- c(faithful$eruptions[1:40])
  model <- specify_model("Gaussian", hyperpar_alpha = TRUE, hyperpar_baseline = TRUE)
  run <- function() {
    set.seed(2024)
    torvane(y, K = 3, model_spec = model, sampler_spec = gibbs, n_iter = 20, burnin = 10, step = 0,
            return_atoms = TRUE, return_partitions = TRUE)
  }
  expect_identical(run(), run())
})

test_that("the result list has the documented elements, order, shapes and attributes", {
  y <- c(1.2, 0.4, -0.3, 2.2, 1.9, 0.1)
  set.seed(1)
  fit <- torvane(y, K = 2, sampler_spec = gibbs, n_iter = 7, burnin = 3, thin = 2, n_updates = 4, step = 0)
  expect_s3_class(fit, "torvane")
  expect_identical(class(fit), "torvane")
  expect_named(fit, c("log_p", "n_pred_calls", "entropy", "hyperpars", "max_excursions", "c", "y"))
  for (el in c("log_p", "n_pred_calls", "entropy", "max_excursions")) {
    expect_true(is.matrix(fit[[el]]))
    expect_equal(dim(fit[[el]]), c(7L, 1L))
  }
  expect_true(all(fit$max_excursions == 0))
  expect_equal(as.vector(fit$n_pred_calls), rep(2 * 4 * 2, 7))
  expect_equal(dim(fit$c), c(6L, 1L))
  expect_identical(fit$y, y)
  spec <- attr(fit, "specifics")
  expect_type(spec, "character")
  expect_length(spec, 1)
  expect_match(spec, "Gibbs")
  expect_true(all(is.finite(fit$log_p)))

  # reversible = TRUE: no excursion counts; atoms and partitions when asked for
  set.seed(1)
  fit <- torvane(y, K = 2, sampler_spec = specify_sampler(gibbs = TRUE, reversible = TRUE), n_iter = 5,
                 burnin = 0, step = 0, return_atoms = TRUE, return_partitions = TRUE)
  expect_named(fit, c("log_p", "n_pred_calls", "entropy", "hyperpars", "c", "atoms", "y"))
  expect_equal(dim(fit$c), c(5L, 6L))
  expect_length(fit$atoms, 5)
  # the last stored partition is the final allocation, and entropy follows it
  ent <- apply(fit$c, 1, function(cl) {
    p <- tabulate(cl + 1, 2) / 6
    p <- p[p > 0]
    -sum(p * log(p))
  })
  expect_equal(as.vector(fit$entropy), ent)
})

test_that("hyperpars records the fixed settings of each kernel", {
  y <- c(1, 3, 0, 2, 5)
  fit_h <- function(data, model) {
    set.seed(1)
    torvane(data, K = 2, model_spec = model, sampler_spec = gibbs, n_iter = 1, burnin = 0, step = 0)$hyperpars
  }
  h <- fit_h(y, NULL)
  expect_named(h, c("K", "alpha", "delta", "kernel", "mu0", "lambda0", "alpha0", "beta0"))
  expect_equal(h$alpha, matrix(1, 2, 1))
  expect_identical(h$kernel, "Gaussian")
  # the kernel's own fallbacks, not specify_model's defaults, fill missing values
  expect_equal(c(h$mu0, h$lambda0, h$alpha0, h$beta0), c(0.1, 0.01, 0.01, 0.01))

  h <- fit_h(y, specify_model("Gaussian", sigma2 = 2, mu0 = 1, lambda0 = 0.5))
  expect_named(h, c("K", "alpha", "delta", "kernel", "sigma2", "mu0", "lambda0"))
  expect_equal(c(h$sigma2, h$mu0, h$lambda0), c(2, 1, 0.5))
  h <- fit_h(y, specify_model("Gaussian", sigma2 = 2, hyperpar_baseline = TRUE))
  expect_named(h, c("K", "alpha", "delta", "kernel", "sigma2"))
  h <- fit_h(y, specify_model("Gaussian", hyperpar_baseline = TRUE, hyperpar_alpha = TRUE))
  expect_named(h, c("K", "delta", "kernel"))
  h <- fit_h(y, specify_model("Poisson", alpha0 = 2, beta0 = 3))
  expect_named(h, c("K", "alpha", "delta", "kernel", "alpha0", "beta0"))
  expect_equal(c(h$alpha0, h$beta0), c(2, 3))
  h <- fit_h(cbind(y, y + 2), specify_model("Binomial"))
  expect_named(h, c("K", "alpha", "delta", "kernel", "alpha0", "beta0"))
  h <- fit_h(cbind(c(0, 1, 1, 0, 1), c(1, 1, 0, 0, 1)), specify_model("MBernoulli"))
  expect_named(h, c("K", "alpha", "delta", "kernel", "alpha0", "beta0"))
  h <- fit_h(y, specify_model("partition"))
  expect_named(h, c("K", "alpha", "delta", "kernel"))
  h <- fit_h(y, specify_model("something else"))
  expect_identical(h$kernel, "something else")
})

test_that("every kernel fits from R and keeps a finite running log posterior", {
  y <- c(0.5, 1.7, 3.2, 4.1, 0.2, 2.9)
  counts <- c(0, 2, 5, 7, 1, 9)
  fits <- list(
    list(y, specify_model("Gaussian", hyperpar_alpha = TRUE, hyperpar_baseline = TRUE)),
    list(y, specify_model("Gaussian", sigma2 = 1, hyperpar_alpha = TRUE, hyperpar_baseline = TRUE)),
    list(counts, specify_model("Poisson", hyperpar_alpha = TRUE, hyperpar_baseline = TRUE)),
    list(cbind(counts, counts + 3), specify_model("Binomial", hyperpar_alpha = TRUE, hyperpar_baseline = TRUE)),
    list(cbind(counts %% 2, counts > 3), specify_model("MBernoulli", hyperpar_alpha = TRUE, hyperpar_baseline = TRUE)),
    list(y, specify_model("partition", hyperpar_alpha = TRUE))
  )
  for (f in fits) {
    set.seed(9)
    fit <- torvane(f[[1]], K = 3, model_spec = f[[2]], sampler_spec = gibbs, n_iter = 50, burnin = 20,
                   step = 0, return_atoms = TRUE)
    expect_true(all(is.finite(fit$log_p)), info = f[[2]]$kernel)
    expect_length(fit$atoms, 50)
    expect_true(all(fit$c %in% 0:2))
  }
})

test_that("progress lines follow the checkpoints, and step 0 prints nothing", {
  y <- c(0.1, 0.5, 2.0, 2.4)
  run <- function(step) {
    set.seed(1)
    capture.output(invisible(torvane(y, K = 2, sampler_spec = gibbs, n_iter = 4, burnin = 4, step = step)))
  }
  expect_identical(run(0.5), c("Warm-up currently at 50%", "Warm-up currently at 100%",
                               "Sampling currently at 50%", "Sampling currently at 100%"))
  expect_length(run(0), 0)
})

test_that("progress lines: nominal percentages, the warm-up switch and the final line", {
  y <- c(0.1, 0.5, 2.0, 2.4)
  lines <- function(n_iter, burnin, step) {
    set.seed(1)
    capture.output(invisible(torvane(y, K = 2, sampler_spec = gibbs, n_iter = n_iter, burnin = burnin,
                                     step = step)))
  }
  w <- function(p) paste0("Warm-up currently at ", p, "%")
  s <- function(p) paste0("Sampling currently at ", p, "%")
  cases <- list(
    # b = 3 does not divide the warm-up: 35, 70, 105 per cent after iterations 3, 6, 9
    list(10, 10, 0.35, c(w(c(35, 70, 105)), w(100), s(c(35, 70, 105)), s(100))),
    # the ninth stored iteration is the last checkpoint (100), the tenth prints the final line
    list(10, 0, 0.25, c(s(c(25, 50, 75, 100)), s(100))),
    # thirds are written with the stream's six significant digits
    list(3, 3, 1 / 3, c(w(c(33.3, 66.7)), w(100), s(c(33.3, 66.7)), s(100))),
    # no stored iteration: no warm-up 100% line, the last warm-up iteration ends it
    list(0, 4, 0.5, c(w(50), s(100))),
    list(1, 2, 0.5, c(w(50), w(100), s(100))),
    list(3, 3, -1, character(0))
  )
  for (cs in cases) {
    expect_identical(lines(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], info = paste(cs[1:3], collapse = " "))
  }
})

test_that("a sampler list with NUSAMS but without SAM fits a finite mixture", {
  s <- specify_sampler(gibbs = TRUE, NUSAMS = TRUE)
  expect_false("NU_weights" %in% names(s))
  set.seed(1)
  expect_s3_class(torvane(c(1, 2, 3), K = 2, sampler_spec = s, n_iter = 2, burnin = 0, step = 0), "torvane")
})

test_that("bad input is refused with a clear message before any random draw", {
  y <- c(0.2, 1.4, -0.5, 2.2)
  no_key <- function(list, key) list[setdiff(names(list), key)]
  cases <- list(
    list(data = y, K = 2, initial_partition = c(1, 2, 1), msg = "'initial_partition' must hold one label per observation"),
    list(data = y, K = 2, initial_partition = c(1, 2, 3, 1), msg = "'initial_partition' labels must lie in 1..K"),
    list(data = y, K = 2, initial_partition = c(0, 1, 1, 2), msg = "'initial_partition' labels must lie in 1..K"),
    list(data = y, K = 2, initial_partition = c(1, NA, 1, 2), msg = "'initial_partition' must hold whole-number labels; entry 2 is NA"),
    list(data = y, K = 2, initial_partition = c(1, 1.5, 1, 2), msg = "'initial_partition' must hold whole-number labels"),
    list(data = numeric(0), K = 2, msg = "'data' holds no observations"),
    list(data = letters[1:4], K = 2, msg = "'data' must be a numeric vector or matrix"),
    list(data = cbind(y, y), K = 2, msg = "'data' must be a numeric vector \\(or a one-column matrix\\) for the Gaussian kernel"),
    list(data = c(y, NA), K = 2, msg = "'data' must hold finite numbers for the Gaussian kernel; observation 5 is NA"),
    list(data = c(1, -2, 3), K = 2, model = specify_model("Poisson"), msg = "'data' must hold counts .* Poisson kernel; observation 2 is -2"),
    list(data = c(1, NA, 3), K = 2, model = specify_model("Poisson"), msg = "Poisson kernel; observation 2 is NA"),
    list(data = c(1, 2.5, 3), K = 2, model = specify_model("Poisson"), msg = "Poisson kernel; observation 2 is 2.5"),
    list(data = cbind(c(1, 2), c(1, 2)), K = 2, model = specify_model("Poisson"), msg = "for the Poisson kernel; it is a 2 x 2 array"),
    list(data = c(1, 2, 3), K = 2, model = specify_model("Binomial"), msg = "'data' must be a matrix with two columns \\(successes, trials\\) for the Binomial kernel"),
    list(data = cbind(1:3, 4:6, 7:9), K = 2, model = specify_model("Binomial"), msg = "it has 3 columns"),
    list(data = cbind(c(1, 5), c(4, 4)), K = 2, model = specify_model("Binomial"), msg = "'data' has more successes than trials in row 2"),
    list(data = cbind(c(1, -1), c(4, 4)), K = 2, model = specify_model("Binomial"), msg = "counts .* Binomial kernel; row 2"),
    list(data = c(0, 1, 1), K = 2, model = specify_model("MBernoulli"), msg = "'data' must be a matrix with one binary observation per row"),
    list(data = cbind(c(0, 1), c(2, 1)), K = 2, model = specify_model("MBernoulli"), msg = "only 0 and 1 .* entry \\[1, 2\\] is 2"),
    list(data = y, K = 2, model = specify_model(alpha = c(1, -1)), msg = "'alpha' \\(Dirichlet parameter\\) must be positive"),
    list(data = y, K = 3, model = specify_model(alpha = c(1, 1)), msg = "'alpha' must hold one Dirichlet parameter per component \\(K = 3\\); it has 2"),
    list(data = y, K = 2, model = specify_model(hyperpar_alpha = TRUE, a0 = 0), msg = "'a0'"),
    list(data = y, K = 2, model = specify_model(lambda0 = 0), msg = "'lambda0'"),
    list(data = y, K = 2, model = specify_model(beta0 = -1), msg = "'beta0'"),
    list(data = y, K = 2, model = specify_model(sigma2 = -1), msg = "'sigma2'"),
    list(data = y, K = 2, model = specify_model(hyperpar_baseline = TRUE, V0 = 0), msg = "'V0'"),
    list(data = c(1, 2), K = 2, model = specify_model("Poisson", alpha0 = 0), msg = "'alpha0'"),
    list(data = y, K = 2, model = specify_model(hyperpar_alpha = TRUE), sampler = specify_sampler(gibbs = TRUE, scale = 0), msg = "'scale'"),
    list(data = y, K = 2, model = no_key(specify_model(), "hyperpar_alpha"), msg = "Index out of bounds: [index='hyperpar_alpha'].", fixed = TRUE),
    list(data = y, K = 2, model = no_key(specify_model(), "kernel"), msg = "Index out of bounds: [index='kernel'].", fixed = TRUE),
    list(data = y, K = 2, sampler = no_key(gibbs, "reversible"), msg = "Index out of bounds: [index='reversible'].", fixed = TRUE),
    list(data = y, K = 0, sampler = specify_sampler(SAM = TRUE), msg = "Split-and-merge moves \\(SAM = TRUE\\) for Pitman-Yor mixtures are not available yet"),
    list(data = y, K = 0, sampler = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE), msg = "Split-and-merge moves"),
    list(data = y, K = 0, initial_partition = c(1, 0, 2, 2), msg = "'initial_partition' labels must be whole numbers from 1"),
    list(data = y, K = 0, model = specify_model(delta = 1), msg = "'delta' \\(Pitman-Yor discount\\) must satisfy 0 <= delta < 1"),
    list(data = y, K = 0, model = specify_model(alpha = -0.5, delta = 0.2), msg = "'alpha' \\(Pitman-Yor concentration\\) must be finite and greater than -delta"),
    list(data = y, K = 0, model = specify_model(alpha = 20, hyperpar_alpha = TRUE, a0 = 1, b0 = 10), msg = "'alpha' must lie strictly inside \\(a0, b0\\)"),
    list(data = y, K = 0, model = specify_model(hyperpar_delta = TRUE, lwr_bound = 0.2, upr_bound = 0.5), msg = "'delta' must lie strictly inside \\(lwr_bound, upr_bound\\)"),
    # a sampled concentration (or a fixed one next to a sampled discount) must not reach -delta
    list(data = y, K = 0, model = specify_model(alpha = 1, delta = 0.2, hyperpar_alpha = TRUE, a0 = -0.5, b0 = 10), msg = "'a0' \\(lower end of the prior of alpha\\) must not be below -delta = -0.2"),
    list(data = y, K = 0, model = specify_model(alpha = 1, delta = 0.3, hyperpar_alpha = TRUE, hyperpar_delta = TRUE, a0 = -0.2, b0 = 10, lwr_bound = 0.1, upr_bound = 0.5), msg = "must not be below -lwr_bound = -0.1"),
    list(data = y, K = 0, model = specify_model(alpha = -0.2, delta = 0.3, hyperpar_delta = TRUE, lwr_bound = 0, upr_bound = 0.5), msg = "'alpha' \\(Pitman-Yor concentration\\) must not be below -lwr_bound = 0"),
    list(data = y, K = 0, sampler = list(reversible = FALSE, gibbs = TRUE, informed = FALSE, SAM = TRUE, NUSAMS = TRUE, NU_weights = diag(3), return_weights = FALSE, n_restricted_steps = 1, thin_SAM = 1), msg = "'NU_weights' must be at least an n x n matrix (n = 4); it is 3 x 3.", fixed = TRUE),
    list(data = y, K = 2, n_iter = 2^31, return_partitions = TRUE, msg = "'return_partitions' would store n_iter x n = 2147483648 x 4 labels"),
    list(data = cbind(y, y), K = 2, model = specify_model("MGaussian"), msg = "multivariate Gaussian kernel .* not available yet"),
    list(data = y, K = 2, sampler = specify_sampler(), msg = "non-reversible Metropolis-Hastings allocation sampler is not available yet"),
    list(data = y, K = 2, sampler = specify_sampler(reversible = TRUE), msg = "reversible Metropolis-Hastings allocation sampler is not available yet")
  )
  for (cs in cases) {
    sampler <- if (is.null(cs$sampler)) gibbs else cs$sampler
    set.seed(77)
    before <- .Random.seed
    expect_error(torvane(cs$data, K = cs$K, model_spec = cs$model, sampler_spec = sampler,
                         initial_partition = cs$initial_partition, n_iter = if (is.null(cs$n_iter)) 5 else cs$n_iter,
                         burnin = 5, step = 0, return_partitions = isTRUE(cs$return_partitions)),
                 cs$msg, fixed = isTRUE(cs$fixed), info = cs$msg)
    expect_identical(.Random.seed, before, info = cs$msg)
  }
})

test_that("a long fit stops at a user interrupt between iterations", {
  # An elapsed-time limit is signalled at the same point a Ctrl-C would be: the next
  # interrupt check. Without the check this fit would run for many seconds.
  set.seed(1)
  y <- rnorm(2000)
  start <- Sys.time()
  utils::capture.output(type = "message", {
    outcome <- tryCatch({
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      torvane(y, 3, sampler_spec = gibbs, n_iter = 20000, burnin = 0, step = 0)
      "finished"
    }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
  })
  setTimeLimit()
  expect_identical(outcome, "interrupted")
  expect_lt(as.numeric(difftime(Sys.time(), start, units = "secs")), 5)
})

test_that("user pair weights given as an integer matrix survive a garbage collection", {
  # The weights are converted to doubles when read; the converted copy must stay
  # protected until the chain that uses them has run.
  skip_if_no_harness()
  w <- matrix(1:16, 4)
  sampler <- list(reversible = FALSE, gibbs = TRUE, informed = FALSE, SAM = TRUE, NUSAMS = TRUE,
                  NU_weights = w, return_weights = FALSE)
  model <- specify_model("partition")
  on.exit(gctorture(FALSE), add = TRUE)
  gctorture(TRUE)
  got <- h_fit_nu_weights_after_gc(c(0.1, 0.2, 0.3, 0.4), 0, model, sampler)
  gctorture(FALSE)
  expect_identical(as.vector(got), as.double(w))
})
