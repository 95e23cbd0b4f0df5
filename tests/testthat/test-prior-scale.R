# The warning of a fit whose data lie orders of magnitude off the scale its Gaussian
# baseline expects: when it comes, what it names, that it is borne out, and that
# realistic fits do not raise it.

# Adjusted Rand index of two labellings (Hubert and Arabie).
adjusted_rand <- function(a, b) {
  tab <- table(a, b)
  pairs <- sum(choose(tab, 2))
  rows <- sum(choose(rowSums(tab), 2))
  cols <- sum(choose(colSums(tab), 2))
  expected <- rows * cols / choose(length(a), 2)
  (pairs - expected) / ((rows + cols) / 2 - expected)
}

# A fit under set.seed(1) with the warnings it raised, each with whether R's generator
# had moved when it came.
watched_fit <- function(...) {
  set.seed(1)
  before <- .Random.seed
  texts <- character()
  moved <- logical()
  fit <- withCallingHandlers(torvane(..., step = 0), warning = function(w) {
    texts <<- c(texts, conditionMessage(w))
    moved <<- c(moved, !identical(.Random.seed, before))
    invokeRestart("muffleWarning")
  })
  list(fit = fit, texts = texts, moved = moved)
}

iris_cm <- as.matrix(datasets::iris[, 1:4])
species <- as.integer(datasets::iris$Species)
dense <- function(alpha0 = 4.01, ...) specify_model("MGaussian", dense = TRUE, alpha0 = alpha0, ...)

test_that("data far off a fixed Gaussian baseline warn once, before any draw, naming the columns and how they are off", {
  lead <- "'data' lie orders of magnitude off the scale the prior expects, which can hide the groups they hold: "
  advice <- ". Standardise these columns (scale()) or give the prior on their scale."
  advice_1d <- ". Standardise the data (scale()) or give the prior on their scale."
  set.seed(3)
  two <- c(rnorm(20, -1, 0.3), rnorm(20, 1, 0.3))
  cases <- list(
    list(data = iris_cm / 100, model = specify_model("MGaussian"),
         says = "columns 'Sepal.Length', 'Sepal.Width' and 'Petal.Width' spread far less than the prior's scale (beta0 and alpha0)"),
    list(data = unname(iris_cm / 100), model = dense(),
         says = "columns 1, 2, 3 and 4 spread far less than the prior's scale (B0 and alpha0)"),
    # units 1e20 apart: both ways off at once
    list(data = sweep(iris_cm, 2, c(1e-10, 1e-10, 1e10, 1e10), "*"), model = dense(),
         says = paste0("columns 'Sepal.Length' and 'Sepal.Width' spread far less than the prior's scale (B0 and alpha0); ",
                       "columns 'Petal.Length' and 'Petal.Width' spread far more than the prior's scale (B0 and alpha0)")),
    list(data = iris_cm * 1e6, model = dense(),
         says = "columns 'Sepal.Length', 'Sepal.Width', 'Petal.Length' and 'Petal.Width' spread far more than the prior's scale (B0 and alpha0)"),
    list(data = iris_cm / 100, model = specify_model("MGaussian", sigma2 = 0.3),
         says = "columns 'Sepal.Length', 'Sepal.Width', 'Petal.Length' and 'Petal.Width' spread far less than the prior's scale (sigma2)"),
    # one column of years beside one of unit spread: only the years lie far from mu0 = 0
    list(data = cbind(z = two, year = 1990 + 10 * two), model = specify_model("MGaussian"),
         says = "column 'year' lies far from mu0 for its spread (and lambda0)"),
    list(data = as.vector(datasets::LakeHuron), model = NULL,
         says = "they lie far from mu0 for their spread (and lambda0)", advice = advice_1d),
    list(data = two / 100, model = specify_model("Gaussian", sigma2 = 1),
         says = "they spread far less than the prior's scale (sigma2)", advice = advice_1d)
  )
  for (cs in cases) {
    for (K in c(3, 0)) {
      w <- watched_fit(cs$data, K, cs$model, n_iter = 1, burnin = 0)
      expect_identical(w$texts, paste0(lead, cs$says, if (is.null(cs$advice)) advice else cs$advice), info = cs$says)
      expect_false(any(w$moved), info = cs$says)
    }
  }
})

test_that("a fit that warns misses the groups that the same data show standardised", {
  gibbs <- specify_sampler(gibbs = TRUE)
  split_merge <- specify_sampler(gibbs = TRUE, SAM = TRUE)
  set.seed(42)
  two <- c(rnorm(50, -1, 0.3), rnorm(50, 1, 0.3))
  cases <- list(
    list(name = "iris in metres", data = iris_cm / 100, K = 3, model = specify_model("MGaussian"), sampler = NULL),
    list(name = "iris in metres, Pitman-Yor", data = iris_cm / 100, K = 0, model = specify_model("MGaussian"),
         sampler = split_merge),
    list(name = "units 1e20 apart", data = sweep(iris_cm, 2, c(1e-10, 1e-10, 1e10, 1e10), "*"), K = 3,
         model = dense(), sampler = gibbs),
    list(name = "units 1e6 times larger", data = iris_cm * 1e6, K = 0, model = dense(), sampler = split_merge),
    list(name = "known variance 1e4 times the data's", data = iris_cm / 100, K = 0,
         model = specify_model("MGaussian", sigma2 = 0.3), sampler = split_merge),
    list(name = "two groups 1000 from mu0", data = 1000 + two, truth = rep(1:2, each = 50), K = 2, model = NULL,
         sampler = gibbs)
  )
  for (cs in cases) {
    truth <- if (is.null(cs$truth)) species else cs$truth
    raw <- watched_fit(cs$data, cs$K, cs$model, cs$sampler, n_iter = 200, burnin = 200, return_partitions = TRUE)
    std <- watched_fit(scale(cs$data), cs$K, cs$model, cs$sampler, n_iter = 200, burnin = 200,
                       return_partitions = TRUE)
    expect_match(raw$texts, "off the scale the prior expects", fixed = TRUE, all = TRUE, info = cs$name)
    expect_length(raw$texts, 1)
    expect_identical(std$texts, character(), info = cs$name)
    expect_true(all(apply(raw$fit$c, 1, function(p) length(unique(p))) == 1), info = cs$name)
    expect_gt(adjusted_rand(std$fit$c[200, ], truth), 0.5, label = cs$name)
  }
})

test_that("realistic fits do not warn, a sampled baseline is left to its hyperprior, and counts have no scale to judge", {
  D <- function(Y) ncol(as.matrix(Y))
  on_their_scale <- function(Y) specify_model("MGaussian", dense = TRUE, mu0 = colMeans(Y), alpha0 = D(Y) + 2,
                                              B0 = cov(Y))
  eruptions <- datasets::faithful$eruptions
  set.seed(1)
  n <- 300
  three <- c(rnorm(n * 0.3, -2, 0.7), rnorm(n * 0.4, 0.5, 1), rnorm(n * 0.3, 3, 0.5))
  sets <- list(iris = iris_cm, faithful = as.matrix(datasets::faithful), mtcars = as.matrix(datasets::mtcars),
               state.x77 = datasets::state.x77)
  cases <- list(
    list(data = eruptions, model = NULL),
    list(data = datasets::faithful$waiting, model = NULL),
    list(data = eruptions, model = specify_model("Gaussian", sigma2 = 0.1)),
    list(data = three, model = specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)),
    list(data = iris_cm, model = dense()),
    list(data = iris_cm * 10, model = dense()),  # millimetres: B0 = I is 100 times below their variance
    # a prior on the data's scale that is merely strong
    list(data = iris_cm, model = dense(alpha0 = 200, B0 = 200 * cov(iris_cm))),
    list(data = iris_cm, model = specify_model("MGaussian", sigma2 = 0.3)),
    list(data = iris_cm / 100, model = specify_model("MGaussian", hyperpar_baseline = TRUE)),
    list(data = c(3e8, 5e8, 4e8, 9e8, 1e9), model = specify_model("Poisson")))
  for (nm in names(sets)) {
    Y <- sets[[nm]]
    cases <- c(cases, list(list(data = Y, model = specify_model("MGaussian")),
                           list(data = scale(Y), model = specify_model("MGaussian")),
                           list(data = scale(Y), model = dense(alpha0 = D(Y) + 0.01)),
                           list(data = Y, model = on_their_scale(Y))))
  }
  for (cs in cases) {
    for (K in c(3, 0)) {
      w <- watched_fit(cs$data, K, cs$model, n_iter = 0, burnin = 0)
      expect_identical(w$texts, character(), info = paste(cs$model$kernel, deparse(cs$data)[1]))
    }
  }
  # the dense default alpha0 is raised to the dimension with its own warning, and no other
  w <- watched_fit(scale(iris_cm), 3, specify_model("MGaussian", dense = TRUE), n_iter = 0, burnin = 0)
  expect_identical(w$texts, "'alpha0' cannot be lower than the data dimension. Added 4 to the value provided")
})
