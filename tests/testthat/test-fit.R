# The fit from R: random-number accounting, result structure, progress lines and
# the refusal of bad input. The exact-posterior oracles are in test-fit-oracle.R.

gibbs <- specify_sampler(gibbs = TRUE)

# The interrupt tests limit and bound the CPU time a fit uses, never the wall time: on a
# busy machine R may wait for a core for any length of time, while the work done before
# the next interrupt check stays the same. R looks at a CPU limit at interrupt checks, but
# at most at every sixth (R 4.2): a fit that checks only a few times runs to its end.
cpu_seconds <- function() sum(proc.time()[c("user.self", "sys.self")])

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
    # a misspelt kernel in a hand-built list must not fit the prior alone
    list(data = y, K = 2, model = modifyList(specify_model(), list(kernel = "gaussian")), msg = "'kernel' must be one of \"Gaussian\", \"MGaussian\", \"Poisson\", \"Binomial\", \"MBernoulli\", \"partition\"; it is \"gaussian\".", fixed = TRUE),
    list(data = y, K = 2, sampler = no_key(gibbs, "reversible"), msg = "Index out of bounds: [index='reversible'].", fixed = TRUE),
    list(data = y, K = 0, initial_partition = c(1, 0, 2, 2), msg = "'initial_partition' labels must be whole numbers from 1"),
    list(data = y, K = 0, model = specify_model(delta = 1), msg = "'delta' \\(Pitman-Yor discount\\) must satisfy 0 <= delta < 1"),
    list(data = y, K = 0, model = specify_model(alpha = -0.5, delta = 0.2), msg = "'alpha' \\(Pitman-Yor concentration\\) must be finite and greater than -delta"),
    list(data = y, K = 0, model = specify_model(alpha = 20, hyperpar_alpha = TRUE, a0 = 1, b0 = 10), msg = "'alpha' must lie strictly inside \\(a0, b0\\)"),
    list(data = y, K = 0, model = specify_model(hyperpar_delta = TRUE, lwr_bound = 0.2, upr_bound = 0.5), msg = "'delta' must lie strictly inside \\(lwr_bound, upr_bound\\)"),
    # a sampled concentration (or a fixed one next to a sampled discount) must not reach -delta
    list(data = y, K = 0, model = specify_model(alpha = 1, delta = 0.2, hyperpar_alpha = TRUE, a0 = -0.5, b0 = 10), msg = "'a0' \\(lower end of the prior of alpha\\) must not be below -delta = -0.2"),
    list(data = y, K = 0, model = specify_model(alpha = 1, delta = 0.3, hyperpar_alpha = TRUE, hyperpar_delta = TRUE, a0 = -0.2, b0 = 10, lwr_bound = 0.1, upr_bound = 0.5), msg = "must not be below -lwr_bound = -0.1"),
    list(data = y, K = 0, model = specify_model(alpha = -0.2, delta = 0.3, hyperpar_delta = TRUE, lwr_bound = 0, upr_bound = 0.5), msg = "'alpha' \\(Pitman-Yor concentration\\) must not be below -lwr_bound = 0"),
    list(data = y, K = 0, sampler = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE, NU_weights = diag(3)), msg = "'NU_weights' must have n rows and at least n - 1 columns (n = 4); it is 3 x 3.", fixed = TRUE),
    list(data = y, K = 0, sampler = specify_sampler(SAM = TRUE, NUSAMS = TRUE, NU_weights = matrix(0, 4, 2)), msg = "it is 4 x 2.", fixed = TRUE),
    list(data = y, K = 0, sampler = specify_sampler(SAM = TRUE, NUSAMS = TRUE, NU_weights = matrix(c(0, 0, 0, 0, 0, 0, 0, Inf, 0, 0, 0, 0), 4)), msg = "'NU_weights' holds log weights, which must be finite below the diagonal; entry [4, 2] is Inf.", fixed = TRUE),
    list(data = y, K = 0, sampler = specify_sampler(reversible = TRUE, SAM = TRUE, NUSAMS = TRUE, NU_weights = matrix(c(0, NA, 0, 0), 4, 4)), msg = "entry [2, 1] is NA.", fixed = TRUE),
    list(data = numeric(92683), K = 0, sampler = specify_sampler(SAM = TRUE, NUSAMS = TRUE), msg = "serves at most 92682 observations; this fit has 92683"),
    list(data = numeric(65536), K = 0, sampler = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE, return_weights = TRUE), msg = "'return_weights' would return an n x n matrix (n = 65536)", fixed = TRUE),
    list(data = y, K = 2, n_iter = 2^31, return_partitions = TRUE, msg = "'return_partitions' would store n_iter x n = 2147483648 x 4 labels"),
    list(data = y, K = 2, sampler = specify_sampler(s = -1), msg = "'s' (pair persistence rate) must be a finite number >= 0; it is -1.", fixed = TRUE),
    list(data = y, K = 2, sampler = specify_sampler(s = NaN), msg = "'s' (pair persistence rate) must be a finite number >= 0; it is NaN.", fixed = TRUE),
    list(data = y, K = 2, sampler = specify_sampler(s = Inf, informed = TRUE), msg = "'s' (pair persistence rate) must be a finite number >= 0; it is Inf.", fixed = TRUE),
    list(data = y, K = 2, sampler = specify_sampler(xi = -0.1), msg = "'xi' (refreshment rate of the direction bits per scan of the data) must lie in [0, n] = [0, 4]; it is -0.1.", fixed = TRUE),
    list(data = y, K = 2, sampler = specify_sampler(xi = 4.5, informed = TRUE), msg = "'xi' .* must lie in \\[0, n\\] = \\[0, 4\\]; it is 4.5"),
    list(data = y, K = 2, sampler = specify_sampler(xi = NA), msg = "'xi' .*; it is NA"),
    list(data = y, K = 2, sampler = modifyList(specify_sampler(informed = TRUE), list(m = -1)), msg = "'m' must be a number between 0 and 4294967295, not -1.", fixed = TRUE),
    list(data = y, K = 2, sampler = modifyList(specify_sampler(informed = TRUE), list(g = 2^32)), msg = "'g' must be a number between 0 and 4294967295", fixed = TRUE)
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

test_that("misread input is refused by name before any draw: non-numeric data, counts that are not whole, values of the wrong kind and NA flags", {
  y <- c(0.2, 1.4, -0.5, 2.2)
  fit <- function(data = y, K = 2, n_iter = 5, burnin = 5, ...)
    torvane(data, K, n_iter = n_iter, burnin = burnin, step = 0, ...)
  fmat <- factor(c("a", "b", "a", "b"))
  dim(fmat) <- c(2, 2)
  hand <- function(base, ...) modifyList(base, list(...))
  draw <- list(w = 1, mu = 0, sigma2 = 1)
  whole <- function(key, x) sprintf("'%s' must be a whole number; it is %s.", key, x)
  na_flag <- function(key, list = NULL)
    sprintf("'%s'%s must be TRUE or FALSE, not NA.", key, if (is.null(list)) "" else sprintf(" in '%s'", list))
  cases <- list(
    list(quote(fit(iris$Species, K = 3)), "'data' must be a numeric vector or matrix, not a factor"),
    list(quote(fit(fmat, model_spec = specify_model("MGaussian"))), "not a factor"),
    list(quote(fit(iris[1:4], K = 3, model_spec = specify_model("MGaussian"))), "not a data frame; use as.matrix()"),
    list(quote(fit(as.character(y))), "'data' must be a numeric vector or matrix; it is of type character."),
    list(quote(fit(K = 2.5)), whole("K", 2.5)),
    list(quote(fit(K = 0, n_iter = 10.5)), whole("n_iter", 10.5)),
    list(quote(fit(burnin = 1.5)), whole("burnin", 1.5)),
    list(quote(fit(thin = 0.5)), whole("thin", 0.5)),
    list(quote(fit(n_updates = 3.25)), whole("n_updates", 3.25)),
    list(quote(specify_sampler(m = 2.5)), whole("m", 2.5)),
    list(quote(specify_sampler(g = 1.5)), whole("g", 1.5)),
    list(quote(specify_sampler(n_restricted_steps = 0.5)), whole("n_restricted_steps", 0.5)),
    list(quote(specify_sampler(thin_SAM = 1.5)), whole("thin_SAM", 1.5)),
    list(quote(specify_sampler(slice_max_iter = 10.5)), whole("slice_max_iter", 10.5)),
    # hand-built lists reach the description reader and the settings reader
    list(quote(fit(sampler_spec = hand(specify_sampler(informed = TRUE), m = 2.5))), whole("m", 2.5)),
    list(quote(fit(K = 0, sampler_spec = hand(specify_sampler(SAM = TRUE), thin_SAM = 1.5))), whole("thin_SAM", 1.5)),
    list(quote(fit(K = 0, sampler_spec = hand(specify_sampler(SAM = TRUE), n_restricted_steps = 2.5))), whole("n_restricted_steps", 2.5)),
    list(quote(fit(sampler_spec = hand(specify_sampler(), slice_max_iter = 1e-3))), whole("slice_max_iter", 0.001)),
    list(quote(fit(K = 0, sampler_spec = hand(specify_sampler(informed = TRUE), g = 2^32 - 0.5))), whole("g", 4294967295.5)),
    list(quote(priorK(1, 0, 4.5)), whole("n", 4.5)),
    list(quote(generate_data(10.5, 2)), whole("n", 10.5)),
    list(quote(generate_data(10, 2.5)), whole("K", 2.5)),
    list(quote(generate_data(10, 2, specify_model("MGaussian"), D = 1.5)), whole("D", 1.5)),
    list(quote(posterior_density1(draw, list(K = 1, kernel = "Gaussian"), 0, 1.5)), whole("dim", 1.5)),
    list(quote(posterior_density1(draw, list(K = 0.5, kernel = "Gaussian"), 0, 1)), whole("K", 0.5)),
    list(quote(compute_similarity_matrix(matrix(c(0, 1.5), 1))), whole("partitions", 1.5)),
    # the range messages stay as they were
    list(quote(fit(K = -2.5)), "'K' must be a number between 0 and 4294967295, not -2.5."),
    list(quote(fit(n_iter = NaN)), "'n_iter' must be a number between 0 and 4294967295, not NaN."),
    # values of the wrong kind name the argument (and its list) before Rcpp's own text
    list(quote(fit(K = 0, model_spec = specify_model(alpha = c(1, 2)))),
         "'alpha' in 'model_spec' must be a single number when K = 0; it has 2 values (Expecting a single value: [extent=2].)"),
    list(quote(fit(model_spec = specify_model(sigma2 = c(1, 2)))),
         "'sigma2' in 'model_spec' must be a single number; it has 2 values (Expecting a single value: [extent=2].)"),
    list(quote(fit(K = "2")), paste("'K' must be a whole number from 0 to 4294967295; it is of type character",
                                    "(Not compatible with requested type: [type=character; target=double].)")),
    list(quote(torvane(y, 2, n_iter = 1, burnin = 0, step = c(0, 1))), "'step' must be a single number; it has 2 values (Expecting a single value: [extent=2].)"),
    list(quote(fit(initial_partition = c("1", "2", "1", "2"))),
         "'initial_partition' must be a numeric vector of labels; it is of type character (Not compatible"),
    list(quote(fit(model_spec = hand(specify_model(), kernel = 1))),
         "'kernel' in 'model_spec' must be a single character string; it is of type double (Expecting a single string value: [type=double; extent=1].)"),
    list(quote(fit(model_spec = hand(specify_model(), lambda0 = "1"))),
         "'lambda0' in 'model_spec' must be a single number; it is of type character (Not compatible"),
    list(quote(fit(sampler_spec = hand(specify_sampler(informed = TRUE), m = "3"))),
         "'m' in 'sampler_spec' must be a whole number from 0 to 4294967295; it is of type character (Not compatible"),
    list(quote(fit(cbind(y, y), model_spec = hand(specify_model("MGaussian"), mu0 = "a"))),
         "'mu0' in 'model_spec' must be a numeric vector; it is of type character (Not compatible"),
    list(quote(fit(K = 0, sampler_spec = specify_sampler(SAM = TRUE, NUSAMS = TRUE, NU_weights = 1:16))),
         "'NU_weights' in 'sampler_spec' must be a numeric matrix or NULL; it has no 'dim' attribute of length 2 (Not a matrix.)"),
    list(quote(specify_model(kernel = 1)),
         "'kernel' must be a single character string; it is of type double (Expecting a single string value: [type=double; extent=1].)"),
    list(quote(specify_model(delta = c(0, 1))), "'delta' must be a single number; it has 2 values (Expecting"),
    list(quote(specify_sampler(xi = "0.5")), "'xi' must be a single number; it is of type character (Not compatible"),
    list(quote(priorK(c(1, 2), 0, 5)), "'alpha' must be a single number; it has 2 values (Expecting a single value: [extent=2].)"),
    list(quote(generate_data(10, 2, mean_trials = numeric(0))), "'mean_trials' must be a single number; it is empty (Expecting a single value: [extent=0].)"),
    list(quote(posterior_density1(draw, list(K = 1, kernel = "Gaussian"), "0", 0)),
         "'grid' must be a numeric vector; it is of type character (Not compatible"),
    list(quote(compute_similarity_matrix(1:4)),
         "'partitions' must be a numeric matrix with one stored partition per row; it has no 'dim' attribute of length 2 (Not a matrix.)"),
    # a specification that is not a list must not be read as an unnamed list whose settings all fall back
    list(quote(fit(sampler_spec = "gibbs")), "'sampler_spec' must be a list built by specify_sampler(), or NULL; it is of type character."),
    list(quote(fit(model_spec = 1)), "'model_spec' must be a list built by specify_model(), or NULL; it is of type double."),
    list(quote(generate_data(10, 2, "Poisson")), "'model' must be a list built by specify_model(), or NULL; it is of type character."),
    list(quote(posterior_density1("w", list(K = 1, kernel = "Gaussian"), 0, 0)),
         "'draw' must be a list, one element of the 'atoms' of a fit; it is of type character."),
    list(quote(posterior_density1(draw, NULL, 0, 0)), "'hyperpars' must be a list, the 'hyperpars' of a fit; it is NULL."),
    list(quote(fit(sampler_spec = list(TRUE))),
         "'sampler_spec' must be a named list, as specify_sampler() builds it; it has no names (Object was created without names.)"),
    # hand-built lists: an unknown kernel comes first, then the missing key and its list
    list(quote(fit(model_spec = list(kernel = "gauss"))), "'kernel' must be one of \"Gaussian\", \"MGaussian\", \"Poisson\", \"Binomial\", \"MBernoulli\", \"partition\"; it is \"gauss\"."),
    list(quote(fit(model_spec = list(kernel = "Gaussian"))),
         "'hyperpar_alpha' is missing from 'model_spec'; specify_model() builds complete lists (Index out of bounds: [index='hyperpar_alpha'].)"),
    list(quote(fit(K = 0, sampler_spec = hand(specify_sampler(SAM = TRUE, NUSAMS = TRUE), NU_weights = NULL))),
         "'NU_weights' is missing from 'sampler_spec'; specify_sampler() builds complete lists (Index out of bounds: [index='NU_weights'].)"),
    # counts must fit the kernels' unsigned 32-bit counters, and the message says so
    list(quote(fit(c(1, 2^32), model_spec = specify_model("Poisson"))),
         "'data' must hold counts (whole numbers from 0 to 4294967295) for the Poisson kernel; observation 2 is 4294967296."),
    list(quote(fit(cbind(c(1, 2), c(2^32, 3)), model_spec = specify_model("Binomial"))),
         "'data' must hold counts (whole numbers from 0 to 4294967295) for the Binomial kernel; row 1 is (1, 4294967296)."),
    # a flag that is NA was read as TRUE and fitted another model
    list(quote(fit(return_atoms = NA)), na_flag("return_atoms")),
    list(quote(fit(return_partitions = NA)), na_flag("return_partitions")),
    list(quote(fit(model_spec = hand(specify_model(), hyperpar_baseline = NA))), na_flag("hyperpar_baseline", "model_spec")),
    list(quote(fit(model_spec = hand(specify_model("MGaussian"), dense = NA))), na_flag("dense", "model_spec")),
    list(quote(fit(sampler_spec = hand(specify_sampler(), gibbs = NA))), na_flag("gibbs", "sampler_spec")),
    list(quote(fit(K = 0, sampler_spec = hand(specify_sampler(SAM = TRUE, NUSAMS = TRUE), return_weights = NA))),
         na_flag("return_weights", "sampler_spec")),
    list(quote(fit(sampler_spec = hand(specify_sampler(), reversible = NaN))), "'reversible' in 'sampler_spec' must be TRUE or FALSE, not NaN."),
    list(quote(generate_data(10, 2, hand(specify_model(), hyperpar_alpha = NA))), "must be TRUE or FALSE, not NA.")
  )
  flag_na <- function(key, fun) list(as.call(c(as.name(fun), setNames(list(NA), key))), na_flag(key))
  cases <- c(cases,
             lapply(c("hyperpar_alpha", "hyperpar_delta", "dense", "hyperpar_baseline"), flag_na, fun = "specify_model"),
             lapply(c("reversible", "informed", "gibbs", "SAM", "NUSAMS", "return_weights"), flag_na, fun = "specify_sampler"))
  for (cs in cases) {
    label <- deparse(cs[[1]])
    set.seed(21)
    before <- .Random.seed
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = label)
    expect_identical(.Random.seed, before, info = label)
  }

  # Logical and integer data, and whole counts given as integers, fit exactly as the same values given as doubles.
  b <- c(TRUE, FALSE, TRUE, TRUE, FALSE)
  set.seed(3); f_lgl <- fit(b, K = 2L, thin = 1L)
  set.seed(3); f_dbl <- fit(as.numeric(b), K = 2, thin = 1)
  expect_identical(f_lgl[names(f_lgl) != "y"], f_dbl[names(f_dbl) != "y"])
  bm <- matrix(b, 5, 2)
  set.seed(3); f_lgl <- fit(bm, model_spec = specify_model("MBernoulli"))
  set.seed(3); f_dbl <- fit(bm + 0, model_spec = specify_model("MBernoulli"))
  expect_identical(f_lgl[names(f_lgl) != "y"], f_dbl[names(f_dbl) != "y"])
})

test_that("a long fit stops at a user interrupt between iterations", {
  # A CPU-time limit is signalled at the same point a Ctrl-C would be: the next
  # interrupt check. Without the check this fit would run for many seconds.
  set.seed(1)
  y <- rnorm(2000)
  start <- cpu_seconds()
  utils::capture.output(type = "message", {
    outcome <- tryCatch({
      setTimeLimit(cpu = 0.3, transient = TRUE)
      torvane(y, 3, sampler_spec = gibbs, n_iter = 20000, burnin = 0, step = 0)
      "finished"
    }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
  })
  setTimeLimit()
  expect_identical(outcome, "interrupted")
  expect_lt(cpu_seconds() - start, 5)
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

test_that("the non-reversible chain draws its K(K - 1) / 2 direction bits at entry, the reversible one nothing", {
  y <- c(0.3, -1.2, 2.5, 0.8, 1.1, -0.4, 3.3)
  model <- specify_model("partition")
  cases <- list(list(specify_sampler(), 4, 6), list(specify_sampler(informed = TRUE, s = 2), 5, 10),
                list(specify_sampler(reversible = TRUE), 4, 0), list(specify_sampler(), 1, 0))
  for (cs in cases) {
    set.seed(8)
    torvane(y, K = cs[[2]], model_spec = model, sampler_spec = cs[[1]], n_iter = 0, burnin = 0, step = 0)
    after_fit <- .Random.seed
    set.seed(8)
    runif(length(y) + cs[[3]])
    expect_identical(after_fit, .Random.seed, info = paste("K =", cs[[2]]))
  }
})

test_that("with one component the Metropolis-Hastings chains make no move but still update and record", {
  y <- c(0.3, 1.2, -0.4, 2.2, 0.9)
  samplers <- list(specify_sampler(), specify_sampler(reversible = TRUE), specify_sampler(informed = TRUE),
                   specify_sampler(reversible = TRUE, informed = TRUE), specify_sampler(s = 2))
  for (sp in samplers) {
    # a fixed model draws nothing but the initial allocation
    set.seed(4)
    fit <- torvane(y, K = 1, model_spec = specify_model("partition"), sampler_spec = sp, n_iter = 6, burnin = 2,
                   step = 0)
    after_fit <- .Random.seed
    set.seed(4)
    runif(length(y))
    expect_identical(after_fit, .Random.seed)
    expect_equal(as.vector(fit$acceptance_rates), rep(0, 6))
    expect_equal(as.vector(fit$n_pred_calls), rep(0, 6))
    if (!sp$reversible) expect_equal(as.vector(fit$max_excursions), rep(0, 6))

    # sampled hyperparameters still move, and every iteration is recorded
    set.seed(4)
    fit <- torvane(y, K = 1, model_spec = specify_model("Gaussian", hyperpar_baseline = TRUE), sampler_spec = sp,
                   n_iter = 6, burnin = 2, step = 0, return_atoms = TRUE)
    expect_true(all(fit$c == 0))
    expect_length(fit$atoms, 6)
    expect_gt(length(unique(as.vector(fit$log_p))), 1)
  }
})

test_that("the Metropolis-Hastings chains keep the member lists equal to the allocation", {
  skip_if_no_harness()
  y <- c(-2.1, -1.7, -2.4, -0.2, 0.1, 0.4, 1.9, 2.3, 2.0, 2.6, -1.1, 0.8)
  model <- specify_model("Gaussian", alpha = c(0.5, 1, 2))
  samplers <- list(specify_sampler(reversible = TRUE), specify_sampler(xi = 2),
                   specify_sampler(reversible = TRUE, informed = TRUE, m = 3, g = 1),
                   specify_sampler(informed = TRUE, m = 4, g = 2), specify_sampler(s = 1.5))
  for (sp in samplers) {
    set.seed(21)
    out <- h_finite_chain_members(y, 3, model, sp, rep(0:2, 4), 3000, 1)
    expect_length(out$members, 3)
    for (k in 1:3) expect_identical(sort(out$members[[k]]), which(out$allocation == k - 1) - 1L)
    expect_true(all(is.finite(out$log_p)))
  }
})

# ---- multivariate Gaussian kernel with unknown unstructured covariance ("MGaussian", dense)

test_that("a dense MGaussian fit returns its record and parameter draws and repeats under set.seed", {
  set.seed(2)
  X <- rbind(matrix(rnorm(40, -2), 20), matrix(rnorm(40, 2), 20))
  model <- specify_model("MGaussian", dense = TRUE, alpha = c(1, 1, 1), alpha0 = 3, hyperpar_alpha = TRUE,
                         hyperpar_baseline = TRUE, nu0 = 4, A1 = 2, A2 = 1, a0 = 1, b0 = 1)
  run <- function() torvane(X, K = 3, model_spec = model, sampler_spec = gibbs, n_iter = 30, burnin = 20,
                            step = 0, return_atoms = TRUE)
  set.seed(3); fit <- run()
  set.seed(3); again <- run()
  expect_identical(fit, again)
  expect_true(all(is.finite(fit$log_p)))
  expect_equal(fit$hyperpars$D, 2)
  expect_true(fit$hyperpars$dense)
  expect_null(fit$hyperpars$B0) # sampled: it travels in the draws
  d <- fit$atoms[[30]]
  expect_named(d, c("w", "mu", "Prec", "alpha", "mu0", "lambda0", "alpha0", "B0"))
  expect_equal(dim(d$Prec), c(2, 2, 3))
  expect_gt(d$alpha0, 2)
  expect_true(all(eigen(d$B0)$values > 0))
  # the two groups are told apart
  expect_false(fit$c[1] == fit$c[40])
  expect_match(attr(fit, "specifics"), "D = 2")
})

test_that("data far from zero give finite traces and the clustering of the same data near zero", {
  set.seed(4)
  X <- rbind(matrix(rnorm(30, 0, 1), 15), matrix(rnorm(30, 3, 1), 15))
  near <- specify_model("MGaussian", dense = TRUE, alpha = c(1, 1), mu0 = c(0, 0), lambda0 = 0.5, alpha0 = 3)
  far <- specify_model("MGaussian", dense = TRUE, alpha = c(1, 1), mu0 = c(1e7, 1e7), lambda0 = 0.5, alpha0 = 3)
  set.seed(5)
  a <- torvane(X, K = 2, model_spec = near, sampler_spec = gibbs, n_iter = 200, burnin = 0, step = 0,
               return_partitions = TRUE)
  set.seed(5)
  b <- torvane(X + 1e7, K = 2, model_spec = far, sampler_spec = gibbs, n_iter = 200, burnin = 0, step = 0,
               return_partitions = TRUE)
  expect_identical(b$c, a$c)
  # adding 1e7 rounds the data by about 1e-9
  expect_equal(b$log_p, a$log_p, tolerance = 1e-6)
  # with the baseline mean left at zero the model differs, but the trace stays finite
  set.seed(5)
  z <- torvane_off_scale(X + 1e7, K = 2, model_spec = specify_model("MGaussian", dense = TRUE, alpha = c(1, 1), alpha0 = 3),
                         sampler_spec = gibbs, n_iter = 200, burnin = 0, step = 0)
  expect_true(all(is.finite(z$log_p)))
})

test_that("dense MGaussian settings outside the model are refused before any draw", {
  X <- cbind(c(0.1, 0.5, -1, 2), c(1, 0, 0.3, -0.2))
  dense <- function(..., alpha0 = 3) specify_model("MGaussian", dense = TRUE, alpha0 = alpha0, ...)
  hb <- function(...) dense(hyperpar_baseline = TRUE, ...)
  cases <- list(
    list(dense(mu0 = c(0, 0, 0)), "'mu0' must hold one baseline mean per data column \\(D = 2\\); it has 3"),
    list(dense(lambda0 = 0), "'lambda0'"),
    list(dense(B0 = diag(3)), "'B0' \\(baseline scale matrix\\) must be a D x D matrix \\(D = 2\\); it is 3 x 3"),
    list(dense(B0 = matrix(c(1, 0.5, 0, 1), 2)), "'B0' .* must be symmetric"),
    list(dense(B0 = matrix(c(1, 2, 2, 1), 2)), "'B0' .* must be positive definite"),
    # singular and positive semi-definite; with nu0 = 1.5 nothing before the kernel's constructor would
    # look at Psi0 again
    list(dense(B0 = matrix(1, 2, 2)), "'B0' .* must be positive definite"),
    list(hb(nu0 = 1.5, Psi0 = diag(c(1, 0))), "'Psi0' .* must be positive definite"),
    list(dense(B0 = matrix(c(1, NA, NA, 1), 2)), "'B0' .* finite"),
    list(specify_model("MGaussian", dense = TRUE, alpha0 = -1), "'alpha0' .* exceed D - 1 = 1"),
    list(hb(alpha0 = 2), "'alpha0' .* sampled on the log scale of alpha0 - D\\) must be finite and exceed D = 2"),
    list(hb(nu0 = 1), "'nu0' .* exceed D - 1 = 1"),
    list(hb(nu0 = 3, m0 = 1), "'m0' must hold one prior mean of mu0 per data column \\(D = 2\\)"),
    list(hb(nu0 = 3, Psi0 = -diag(2)), "'Psi0' .* positive definite"),
    list(hb(nu0 = 3, A2 = 0), "'A2'"))
  for (cs in cases) {
    set.seed(77)
    before <- .Random.seed
    expect_error(suppressWarnings(torvane(X, K = 2, model_spec = cs[[1]], sampler_spec = gibbs, n_iter = 5,
                                          burnin = 0, step = 0)), cs[[2]], info = cs[[2]])
    expect_identical(.Random.seed, before, info = cs[[2]])
  }
})

# ---- multivariate Gaussian kernels with known spherical and unknown diagonal covariance --

test_that("the spherical and diagonal multivariate Gaussian kernels fit from R with the documented record and draws", {
  set.seed(4)
  X <- rbind(matrix(rnorm(30, -2), 15), matrix(rnorm(30, 2), 15))
  cases <- list(
    list(specify_model("MGaussian", sigma2 = 1, hyperpar_alpha = TRUE, hyperpar_baseline = TRUE),
         c("w", "mu", "alpha", "mu0", "lambda0"), c("K", "delta", "kernel", "D", "dense", "sigma2")),
    list(specify_model("MGaussian", hyperpar_alpha = TRUE, hyperpar_baseline = TRUE),
         c("w", "mu", "sigma2", "alpha", "mu0", "lambda0", "alpha0", "beta0"), c("K", "delta", "kernel", "D", "dense")),
    list(specify_model("MGaussian", sigma2 = 1, mu0 = c(1, 2), lambda0 = 0.5),
         c("w", "mu"), c("K", "alpha", "delta", "kernel", "D", "dense", "sigma2", "mu0", "lambda0")),
    list(specify_model("MGaussian", mu0 = c(1, 2), alpha0 = 2, beta0 = 3),
         c("w", "mu", "sigma2"), c("K", "alpha", "delta", "kernel", "D", "dense", "mu0", "lambda0", "alpha0", "beta0"))
  )
  for (cs in cases) {
    set.seed(9)
    fit <- torvane(X, K = 3, model_spec = cs[[1]], sampler_spec = gibbs, n_iter = 60, burnin = 30, step = 0,
                   return_atoms = TRUE)
    expect_true(all(is.finite(fit$log_p)))
    expect_named(fit$hyperpars, cs[[3]])
    expect_equal(fit$hyperpars$D, 2)
    expect_false(fit$hyperpars$dense)
    d <- fit$atoms[[60]]
    expect_named(d, cs[[2]])
    expect_equal(dim(d$mu), c(2, 3))
    if (!is.null(d$mu0)) expect_equal(dim(d$mu0), c(2, 1))
    # no component mixes the two well-separated groups
    expect_true(all(tapply(rep(1:2, each = 15), fit$c, function(g) length(unique(g))) == 1))
    expect_match(attr(fit, "specifics"), "D = 2")
    if ("mu0" %in% names(fit$hyperpars)) expect_equal(fit$hyperpars$mu0, matrix(c(1, 2)))
  }
})

test_that("with one column the multivariate kernels follow the univariate chains draw for draw", {
  y <- c(faithful$eruptions[1:30])
  pairs <- list(
    list(specify_model("MGaussian", sigma2 = 0.5, mu0 = 3, lambda0 = 0.2),
         specify_model("Gaussian", sigma2 = 0.5, mu0 = 3, lambda0 = 0.2)),
    list(specify_model("MGaussian", mu0 = 3, lambda0 = 0.2, alpha0 = 2, beta0 = 0.5),
         specify_model("Gaussian", mu0 = 3, lambda0 = 0.2, alpha0 = 2, beta0 = 0.5)))
  for (pr in pairs) {
    run <- function(data, model) {
      set.seed(17)
      torvane(data, K = 3, model_spec = model, sampler_spec = gibbs, n_iter = 300, burnin = 0, step = 0,
              return_partitions = TRUE)
    }
    a <- run(matrix(y), pr[[1]])
    b <- run(y, pr[[2]])
    expect_identical(a$c, b$c)
    d <- as.vector(a$log_p - b$log_p)
    expect_lt(max(d) - min(d), 1e-8)
  }
})

test_that("data far from zero give finite traces and the clustering of the same data shifted to zero", {
  set.seed(12)
  X <- rbind(matrix(rnorm(40, 0, 1), 20), matrix(rnorm(40, 6, 1), 20))
  for (shift in c(1e7, 1e9)) {
    for (hb in c(FALSE, TRUE)) {
      for (sigma2 in list(NULL, 1)) {
        model <- function(c0) specify_model("MGaussian", sigma2 = sigma2, mu0 = c(c0, c0), m0 = c(c0, c0),
                                            lambda0 = 0.1, alpha0 = 2, beta0 = 1, hyperpar_baseline = hb)
        run <- function(data, c0) {
          set.seed(3)
          torvane(data, K = 3, model_spec = model(c0), sampler_spec = gibbs, n_iter = 200, burnin = 50,
                  step = 0, return_partitions = TRUE, return_atoms = TRUE)
        }
        near <- run(X, 3)
        far <- run(X + shift, 3 + shift)
        label <- paste("shift", shift, "baseline sampled", hb, if (is.null(sigma2)) "diagonal" else "spherical")
        expect_true(all(is.finite(far$log_p)), info = label)
        expect_identical(far$c, near$c, info = label)
        expect_equal(as.vector(far$log_p), as.vector(near$log_p), tolerance = 1e-6, info = label)
        expect_true(all(is.finite(unlist(far$atoms))), info = label)
        expect_true(all(tapply(rep(1:2, each = 20), far$c[200, ], function(g) length(unique(g))) == 1),
                    info = label)
      }
    }
  }
})

test_that("bad settings of the multivariate kernels are refused with a clear message before any draw", {
  X <- cbind(c(0.2, 1.4, -0.5, 2.2), c(1, 0, 2, 1))
  cases <- list(
    list(specify_model("MGaussian", mu0 = 1), "'mu0' must hold one baseline mean per data column \\(D = 2\\); it has 1"),
    list(specify_model("MGaussian", mu0 = c(0, NA)), "'mu0' \\(baseline mean\\) must hold finite numbers; entry 2 is NA"),
    list(specify_model("MGaussian", sigma2 = 1, lambda0 = 0), "'lambda0'"),
    list(specify_model("MGaussian", sigma2 = -1), "'sigma2' \\(known variance\\) must be positive"),
    list(specify_model("MGaussian", alpha0 = 0), "'alpha0' \\(baseline shape\\) must be positive"),
    list(specify_model("MGaussian", beta0 = Inf), "'beta0'"),
    list(specify_model("MGaussian", hyperpar_baseline = TRUE, m0 = c(1, 2, 3)), "'m0' must hold one prior mean of mu0 per data column \\(D = 2\\); it has 3"),
    list(specify_model("MGaussian", sigma2 = 1, hyperpar_baseline = TRUE, m0 = c(1, NaN)), "'m0' \\(prior mean of mu0\\) must hold finite numbers"),
    list(specify_model("MGaussian", sigma2 = 1, hyperpar_baseline = TRUE, L2 = 0), "'L2'"),
    list(specify_model("MGaussian", hyperpar_baseline = TRUE, A1 = -1), "'A1'"),
    list(specify_model("MGaussian", hyperpar_baseline = TRUE, B2 = 0), "'B2'"),
    list(specify_model("MGaussian", hyperpar_baseline = TRUE, V0 = 0), "'V0'")
  )
  for (cs in cases) {
    set.seed(77)
    before <- .Random.seed
    expect_error(torvane(X, K = 2, model_spec = cs[[1]], sampler_spec = gibbs, n_iter = 5, burnin = 5, step = 0),
                 cs[[2]], info = cs[[2]])
    expect_identical(.Random.seed, before, info = cs[[2]])
  }
  expect_error(torvane(replace(X, 3, NA), K = 2, model_spec = specify_model("MGaussian"), sampler_spec = gibbs,
                       n_iter = 5, burnin = 0, step = 0), "finite numbers for the MGaussian kernel; entry \\[3, 1\\] is NA")
  expect_error(torvane(X[, 1], K = 2, model_spec = specify_model("MGaussian"), sampler_spec = gibbs, n_iter = 5,
                       burnin = 0, step = 0), "must be a matrix")
})

test_that("the default hyperpriors sampled never stop a multivariate fit nor store a draw that is not a number", {
  # Under the vague defaults alpha0 wanders close to 0, where an empty component's
  # precision draws underflow to 0: the baseline updates must stay finite, and a stored
  # variance is then infinite with an unbounded mean, never NaN.
  set.seed(99)
  X <- matrix(rnorm(10, 1), 5)
  for (m in list(specify_model("MGaussian", hyperpar_alpha = TRUE, hyperpar_baseline = TRUE),
                 specify_model("MGaussian", sigma2 = 1, hyperpar_alpha = TRUE, hyperpar_baseline = TRUE))) {
    for (s in 1:25) {
      set.seed(s)
      fit <- torvane(X, 3, m, gibbs, n_iter = 1000, burnin = 0, step = 0, return_atoms = TRUE)
      expect_true(all(is.finite(fit$log_p)), info = s)
      expect_false(anyNA(unlist(fit$atoms)), info = s)
    }
  }
})

test_that("awkward data either fit with finite traces or are refused before any draw", {
  set.seed(8)
  z <- rnorm(20)
  hyper <- function(kernel, ...) specify_model(kernel, hyperpar_alpha = TRUE, hyperpar_baseline = TRUE, ...)
  cases <- list(
    # far from zero, where raw sums of squares would cancel and give NaN traces and atoms
    list(data = 1e8 + z, model = specify_model("Gaussian")),
    list(data = 1e8 + z, model = specify_model("Gaussian", sigma2 = 1)),
    # so far out that the data are all one double: a single value repeated
    list(data = 1e200 + z, model = specify_model("Gaussian", mu0 = 1e200)),
    list(data = rep(3.7, 12), model = hyper("Gaussian")),
    list(data = rep(3.7, 12), model = hyper("Gaussian", sigma2 = 0.5)),
    list(data = 2.5, model = hyper("Gaussian")),                    # n = 1
    list(data = z[1:3], K = 10, model = hyper("Gaussian")),         # K larger than n
    list(data = 1e-300 * z, model = hyper("Gaussian", mu0 = 0)),
    list(data = 1e-300 * z, model = specify_model("Gaussian", sigma2 = 1e-300, mu0 = 0)),
    list(data = 1e140 * z, model = specify_model("Gaussian", mu0 = 0)),
    list(data = rep(0, 10), model = hyper("Poisson")),
    list(data = c(rep(4e9, 5), 0, 1), model = hyper("Poisson")),
    list(data = cbind(c(0, 0, 5, 7, 1e9), c(0, 3, 5, 7, 1e9)), model = hyper("Binomial")),
    list(data = matrix(0, 6, 1), model = hyper("MBernoulli")),
    list(data = 1, model = specify_model("partition", hyperpar_alpha = TRUE)),
    # squares of the spread overflow: refused by name
    list(data = c(1e154, 1, 2), model = hyper("Gaussian", sigma2 = 2), msg = "'data' are too spread out for the Gaussian kernel"),
    list(data = 1e300 * z, model = specify_model("Gaussian"), msg = "'data' are too spread out"),
    list(data = 1e200 + z, model = specify_model("Gaussian"), msg = "'mu0' lies too far from the data for the Gaussian kernel")
  )
  for (cs in cases) {
    label <- paste(deparse(cs$data)[1], cs$model$kernel)
    set.seed(3)
    before <- .Random.seed
    run <- function() torvane_off_scale(cs$data, K = if (is.null(cs$K)) 3 else cs$K, model_spec = cs$model,
                                        sampler_spec = gibbs, n_iter = 200, burnin = 50, step = 0, return_atoms = TRUE)
    if (!is.null(cs$msg)) {
      expect_error(run(), cs$msg, info = label)
      expect_identical(.Random.seed, before, info = label)
      next
    }
    fit <- run()
    expect_true(all(is.finite(fit$log_p)), info = label)
    expect_true(all(is.finite(fit$entropy)), info = label)
    # a draw may be infinite (a variance beyond the largest double), never NaN
    expect_false(anyNA(unlist(fit$atoms)), info = label)
  }
})

test_that("multivariate data beyond double range are refused column by column before any draw", {
  # Fitted, these would run into infinite parameters of occupied components, or stop
  # mid-chain on a log posterior that is NaN or -Inf.
  data <- list(one_far = cbind(c(1e154, 1, 0, 0, 0, 2, 1, 0, 0, 1), 0),
               one_huge = cbind(c(0.3, -1, 2, 0.5), c(1e300, 0.1, -0.4, 1.2)))
  column <- c(one_far = 1, one_huge = 2)
  forms <- list(dense = specify_model("MGaussian", dense = TRUE, alpha0 = 3),
                diagonal = specify_model("MGaussian"),
                spherical = specify_model("MGaussian", sigma2 = 2))
  for (form in names(forms)) {
    for (K in c(0, 2)) {
      model <- forms[[form]]
      if (K == 0) model$alpha <- 1
      for (nm in names(data)) {
        label <- paste(form, K, nm)
        set.seed(3)
        before <- .Random.seed
        expect_error(torvane(data[[nm]], K, model, gibbs, n_iter = 20, burnin = 0, step = 0),
                     paste0("'data' are too spread out for the MGaussian kernel in column ", column[[nm]],
                            ": n times .* from the mean of that column",
                            if (form == "spherical") ", divided by sigma2,", " is about 1e"), info = label)
        expect_identical(.Random.seed, before, info = label)
      }
    }
  }
  # the baseline means of a column count as centres; entries that are not finite are named
  X <- cbind(c(0.2, 1.1, -0.5, 0.7), c(2, 1, 3, 2.5))
  set.seed(3)
  before <- .Random.seed
  expect_error(torvane(X, 2, specify_model("MGaussian", mu0 = c(0, 1e160)), gibbs, n_iter = 5, step = 0),
               "'mu0' lies too far from the data for the MGaussian kernel in column 2: .* Set 'mu0' near the data")
  expect_error(torvane(X, 0, specify_model("MGaussian", alpha = 1, hyperpar_baseline = TRUE, m0 = c(-1e160, 0)),
                       gibbs, n_iter = 5, step = 0),
               "'m0' lies too far from the data for the MGaussian kernel in column 1: .* Set 'm0' near the data")
  expect_error(torvane(replace(X, 6, -Inf), 0, specify_model("MGaussian", alpha = 1), gibbs, n_iter = 5, step = 0),
               "'data' must hold finite numbers for the MGaussian kernel; entry [2, 2] is -Inf.", fixed = TRUE)
  expect_identical(.Random.seed, before)
  # a spread just inside the bound still fits
  set.seed(3)
  Y <- cbind(c(3e149, rnorm(9)), rnorm(10))
  for (model in forms[-1]) {
    fit <- torvane(Y, 2, model, gibbs, n_iter = 30, burnin = 0, step = 0, return_atoms = TRUE)
    expect_true(all(is.finite(fit$log_p)))
    expect_false(anyNA(unlist(fit$atoms)))
  }
})

test_that("shifting data and baseline together leaves the fit unchanged, up to 1e9", {
  set.seed(2)
  y <- c(rnorm(10), rnorm(10, 6))
  truth <- rep(1:2, each = 10)
  coclust <- function(fit) crossprod(sapply(0:1, function(k) colMeans(fit$c == k)))
  for (sigma2 in list(NULL, 1)) {
    for (hb in c(FALSE, TRUE)) {
      fits <- lapply(c(0, 1e3, 1e6, 1e9), function(shift) {
        model <- specify_model("Gaussian", sigma2 = sigma2, mu0 = shift, m0 = shift, lambda0 = 0.1, alpha0 = 2,
                               beta0 = 1, hyperpar_baseline = hb)
        set.seed(5)
        torvane(y + shift, 2, model, gibbs, n_iter = 400, burnin = 100, step = 0, return_partitions = TRUE)
      })
      label <- paste("sigma2", is.null(sigma2), "hyperpar_baseline", hb)
      right <- apply(fits[[1]]$c, 1, function(cl) length(unique(cl[truth == 1])) == 1 &&
                       length(unique(cl[truth == 2])) == 1 && cl[1] != cl[20])
      expect_gt(mean(right), 0.4, label = label) # the two groups are the modal partition
      for (f in fits[-1]) {
        expect_true(all(is.finite(f$log_p)), info = label)
        # the traces match: same partitions, the same log posterior up to rounding
        expect_lt(mean(abs(f$c - fits[[1]]$c)), 0.01, label = label)
        expect_lt(max(abs(diff(f$log_p) - diff(fits[[1]]$log_p))), 1e-3, label = label)
      }
    }
  }
})

test_that("sampled hyperparameters under the default hyperpriors never stop a fit", {
  # Guards against an emptied component that keeps a rounding residue, which a small
  # sampled baseline value turns into the logarithm of a negative number or of 0.
  set.seed(99)
  y <- rnorm(5, 1)
  counts <- rpois(5, 3)
  data <- list(Gaussian = y, Gaussian = y, Poisson = counts, Binomial = cbind(counts, counts + 2),
               MBernoulli = cbind(counts %% 2, counts > 2), partition = y)
  for (j in seq_along(data)) {
    kernel <- names(data)[j]
    model <- specify_model(kernel, sigma2 = if (j == 2) 1, hyperpar_alpha = TRUE,
                           hyperpar_baseline = kernel != "partition")
    for (seed in 1:50) {
      set.seed(seed)
      fit <- tryCatch(torvane(data[[j]], 3, model, gibbs, n_iter = 1000, burnin = 0, step = 0),
                      error = function(e) conditionMessage(e))
      expect_true(is.list(fit) && all(is.finite(fit$log_p)), label = paste(kernel, j, "seed", seed, fit[1]))
    }
  }
})

test_that("long loops can be interrupted without waiting for the end of an iteration", {
  # A CPU-time limit is signalled at the next interrupt check, like a Ctrl-C.
  interrupted_within <- function(expr, seconds = 3) {
    start <- cpu_seconds()
    outcome <- tryCatch({
      setTimeLimit(cpu = 0.3, transient = TRUE)
      force(expr)
      "finished"
    }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e), finally = setTimeLimit())
    c(outcome, cpu_seconds() - start < seconds)
  }
  set.seed(1)
  # one iteration of 2e9 sweeps
  expect_identical(interrupted_within(torvane(c(0.1, 2), 2, specify_model(hyperpar_alpha = TRUE), gibbs,
                                              n_iter = 1, burnin = 0, thin = 2e9, step = 0)),
                   c("interrupted", "TRUE"))
  # many components: each move scores all of them
  expect_identical(interrupted_within(torvane(rnorm(10), 2e5, NULL, gibbs, n_iter = 1, burnin = 0, thin = 1000,
                                              step = 0)),
                   c("interrupted", "TRUE"))
  # one split-and-merge proposal of 200 observations with 2e9 restricted scans
  expect_identical(interrupted_within(torvane(rnorm(200), 0, NULL, specify_sampler(gibbs = TRUE, SAM = TRUE,
                                                                                   n_restricted_steps = 2e9),
                                              n_iter = 1, burnin = 0, step = 0)),
                   c("interrupted", "TRUE"))
  # the n (n - 1) / 2 direction bits a non-reversible Pitman-Yor chain draws before its
  # first sweep: 8e8 draws, several seconds
  expect_identical(interrupted_within(torvane(rnorm(4e4), 0, specify_model("partition"), specify_sampler(),
                                              n_iter = 1, burnin = 0, step = 0)),
                   c("interrupted", "TRUE"))
  skip_if_no_harness()
  # a slice update stepping out over a flat target with a budget of 2e9 steps
  expect_identical(interrupted_within(h_slice_chain(1, 1, 0, 0.5, 2e9, FALSE, FALSE, 0, 1)),
                   c("interrupted", "TRUE"))
})

test_that("a log posterior that is not a number stops the fit, naming the iteration and the kernel", {
  skip_if_no_harness()
  expect_error(h_chain_scripted("Poisson", 3, 5, 1, NaN, FALSE),
               "The running log posterior of the Poisson kernel became NaN in warm-up iteration 2 of 3 (iteration 2 of the chain)",
               fixed = TRUE)
  expect_error(h_chain_scripted("Gaussian", 3, 5, 5, -Inf, TRUE),
               "became -Inf in stored iteration 3 of 5 (iteration 6 of the chain)", fixed = TRUE)
  # otherwise every stored iteration gets its own draw, in order
  r <- h_chain_scripted("Gaussian", 3, 5, 99, NaN, TRUE)
  expect_equal(as.vector(r$log_p), 3:7)
  expect_equal(vapply(r$atoms, function(d) d$lp, 0), 3:7)
})

test_that("an iteration without moves (thin = 0) stores a missing acceptance rate", {
  y <- c(-1, -0.5, 0.2, 1.4, 2)
  for (s in list(specify_sampler(reversible = TRUE), specify_sampler(), specify_sampler(informed = TRUE, m = 2))) {
    fit <- torvane(y, 2, sampler_spec = s, n_iter = 3, burnin = 1, thin = 0, step = 0)
    expect_true(all(is.na(fit$acceptance_rates)))
    expect_false(any(is.nan(fit$acceptance_rates)))
    expect_equal(as.vector(fit$n_pred_calls), rep(0, 3))
  }
})
