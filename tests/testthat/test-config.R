# Readers with fallbacks and the description of a model and sampler.

test_that("readers take the element, or the fallback when it is absent or NULL", {
  skip_if_no_harness()
  l <- list(scale = 0.25, kernel = "Poisson", nothing = NULL, m = 20, flag = TRUE,
            two = 2, v = matrix(1:6, 2), scale = 99)
  cases <- list(
    list("scale", "double", 0.25),      # first occurrence wins
    list("missing", "double", -1.5),
    list("nothing", "double", -1.5),
    list("kernel", "str", "Poisson"),
    list("m", "unsigned", 20),
    list("flag", "unsigned", 1),
    list("two", "bool", TRUE),
    list("v", "vec", matrix(as.numeric(1:6), ncol = 1)),
    list("v", "mat", matrix(as.numeric(1:6), 2)),
    list("nothing", "vec", matrix(c(-1, -2), ncol = 1)),
    list("nothing", "mat", matrix(-1, 1, 3))
  )
  for (case in cases) {
    expect_identical(h_cfg_assign(l, case[[1]], case[[2]]), case[[3]],
                     label = paste(case[[1]], case[[2]]))
  }
  expect_identical(h_cfg_assign(list(1, "a"), "kernel", "str"), "<fallback>")
  expect_identical(h_cfg_assign(list(), "kernel", "str"), "<fallback>")
})

test_that("readers refuse elements of the wrong kind by name, keeping Rcpp's messages, and NA flags", {
  skip_if_no_harness()
  cases <- list(
    list(list(x = c(1, 2)), "double", "Expecting a single value: [extent=2]."),
    list(list(x = "0.1"), "double",
         "Not compatible with requested type: [type=character; target=double]."),
    list(list(x = 1:3), "mat", "Not a matrix."),
    list(list(x = factor(c("a", "b"))), "str",
         "Expecting a single string value: [type=integer; extent=2]."),
    list(list(x = -3), "unsigned", "'x' must be a number between 0 and 4294967295, not -3."),
    list(list(x = NA_real_), "unsigned", "'x' must be a number between 0 and 4294967295, not NA."),
    list(list(x = 20.9), "unsigned", "'x' must be a whole number; it is 20.9."),
    # the key and what it must be come first, Rcpp's text follows in parentheses
    list(list(x = factor(c("a", "b"))), "str",
         "'x' must be a single character string; it is a factor (Expecting a single string value: [type=integer; extent=2].)"),
    list(list(x = c("a", "b")), "str", "'x' must be a single character string; it has 2 values (Expecting"),
    list(list(x = "yes"), "bool",
         "'x' must be TRUE or FALSE; it is of type character (Not compatible with requested type: [type=character; target=logical].)"),
    list(list(x = "3"), "unsigned", "'x' must be a whole number from 0 to 4294967295; it is of type character (Not compatible"),
    list(list(x = list(1)), "vec", "'x' must be a numeric vector; it is of type list (Not compatible with requested type: [type=list; target=double].)"),
    list(list(x = 1:3), "mat", "'x' must be a numeric matrix; it has no 'dim' attribute of length 2 (Not a matrix.)"),
    list(list(x = matrix("a", 2, 2)), "mat", "'x' must be a numeric matrix; it is of type character (Not compatible"),
    # NA read as TRUE would switch a model or sampler feature on unasked
    list(list(x = NA), "bool", "'x' must be TRUE or FALSE, not NA."),
    list(list(x = NA_integer_), "bool", "'x' must be TRUE or FALSE, not NA."),
    list(list(x = NaN), "bool", "'x' must be TRUE or FALSE, not NaN.")
  )
  for (case in cases) {
    expect_error(h_cfg_assign(case[[1]], "x", case[[2]]), case[[3]], fixed = TRUE)
  }
})

test_that("descriptions are assembled from the lists", {
  skip_if_no_harness()
  gauss <- specify_model()
  nonrev <- specify_sampler()
  expect_identical(
    h_cfg_describe(3, 0, 10, gauss, nonrev),
    paste0("Finite mixture model with K = 3 components, using a Gaussian kernel with ",
           "unknown variance. \nThe MCMC algorithm uses a non-reversible allocation ",
           "sampler (with refreshment rate 0.500 every full data scan). "))
  pois <- specify_model("Poisson", hyperpar_alpha = TRUE)
  sam <- specify_sampler(reversible = TRUE, SAM = TRUE, thin_SAM = 1, n_restricted_steps = 5)
  expect_identical(
    h_cfg_describe(0, 0, 100, pois, sam),
    paste0("Pitman-Yor mixture model, using a Poisson kernel. \nThe concentration ",
           "parameter is assigned a uniform prior over (0.010000,15.000000).\nThe MCMC ",
           "algorithm uses a reversible allocation sampler. \nAfter 100 local updates, 1 ",
           "Split and Merge updates using 5 restricted steps are performed. "))
  informed <- specify_sampler(gibbs = TRUE, informed = TRUE, m = 4, g = 5, SAM = TRUE,
                              NUSAMS = TRUE)
  expect_identical(
    h_cfg_describe(2, 4, 10, specify_model("MBernoulli", hyperpar_alpha = TRUE,
                                           hyperpar_baseline = TRUE), informed),
    paste0("Finite mixture model with K = 2 components, using a multivariate Bernoulli ",
           "kernel in D = 4 dimensions. \nThe Dirichlet distribution is symmetric and a ",
           "Ga(0.010000,15.000000) hyperprior is specified for the concentration ",
           "parameter. \nA hyperprior is specified for the baseline distribution. \nThe ",
           "MCMC algorithm uses Gibbs sampling\nLocal updates use an informed ",
           "random-neighborhood proposal with a neighborhood of size at most m = 4 and ",
           "the Barker balancing function. \nBefore 10 local updates, 1 Split and Merge updates ",
           "using 0 restricted steps are performed: a split into an empty component, a merge ",
           "that leaves one empty, or a reallocation of two components' members between them. ",
           "\nNon-uniform weights are used to select the pair of observations that launches each."))
  expect_match(h_cfg_describe(0, 0, 10, specify_model("partition", hyperpar_delta = TRUE,
                                                           lwr_bound = 0.1, upr_bound = 0.9),
                              specify_sampler(SAM = TRUE, NUSAMS = TRUE, reversible = TRUE)),
               paste0("using no kernel \\(prior partition model\\). \nThe discount parameter ",
                      "is assigned a uniform prior over \\(0.100000,0.900000\\).*",
                      "\nNon-uniform weights are used to select the groups to be either ",
                      "splitted or merge.$"))
})

test_that("descriptions of kernels, rates and balancing functions", {
  skip_if_no_harness()
  d <- function(K, model, sampler, D = 0) h_cfg_describe(K, D, 1, model, sampler)
  mg <- function(...) specify_model("MGaussian", ...)
  cases <- list(
    list(d(3, specify_model(sigma2 = 1), specify_sampler(reversible = TRUE)), "with known variance"),
    list(d(3, mg(dense = TRUE), specify_sampler(reversible = TRUE), 2),
         "multivariate Gaussian kernel in D = 2 dimensions with an unknown unstructured covariance matrix"),
    list(d(3, mg(sigma2 = 1), specify_sampler(reversible = TRUE), 2), "with known spherical covariance"),
    list(d(3, mg(), specify_sampler(reversible = TRUE), 2), "with an unknown diagonal covariance matrix"),
    list(d(3, specify_model("Binomial"), specify_sampler(reversible = TRUE)), "using a Binomial kernel"),
    list(d(3, specify_model(), specify_sampler(s = 0.3)), "uses a modified non-reversible"),
    list(d(3, specify_model(), specify_sampler(xi = 0.57)), "rate 0.569 every"),
    list(d(3, specify_model(), specify_sampler(xi = 2)), "rate 2.000 every"),
    list(d(3, specify_model(), specify_sampler(xi = 0.0001)), "rate 0.000 every"),
    list(d(3, specify_model(), specify_sampler(xi = 1.25)), "rate 1.250 every"),
    list(d(3, specify_model(), specify_sampler(informed = TRUE, g = 0)), "square-root balancing"),
    list(d(3, specify_model(), specify_sampler(informed = TRUE, g = 1)), "Metropolis balancing")
  )
  for (case in cases) expect_true(grepl(case[[2]], case[[1]], fixed = TRUE), label = case[[2]])
  expect_false(grepl("modified", d(0, specify_model(), specify_sampler(s = 0.3))))
  # SAM with K > 0 names the finite moves, and reads their keys as a Pitman-Yor fit does
  s <- specify_sampler(reversible = TRUE, SAM = TRUE, thin_SAM = 3)
  expect_match(d(2, specify_model(), s), "3 Split and Merge updates using 0 restricted steps are performed: a split",
               fixed = TRUE)
  s$n_restricted_steps <- NULL
  expect_error(d(2, specify_model(), s), "'n_restricted_steps' is missing from 'sampler_spec'", fixed = TRUE)
})

test_that("descriptions read their keys without fallbacks, in order", {
  skip_if_no_harness()
  s <- specify_sampler()
  s$reversible <- NULL
  expect_error(h_cfg_describe(2, 0, 1, specify_model(), s),
               "Index out of bounds: [index='reversible'].", fixed = TRUE)
  m <- specify_model(hyperpar_alpha = TRUE)
  m$a0 <- NULL
  m$b0 <- NULL
  expect_error(h_cfg_describe(2, 0, 1, m, specify_sampler()),
               "Index out of bounds: [index='b0'].", fixed = TRUE)
  expect_error(h_cfg_describe(2, 0, 1, unname(m), specify_sampler()),
               "Object was created without names.", fixed = TRUE)
  # the missing key is named with its list and the builder that makes complete lists
  expect_error(h_cfg_describe(2, 0, 1, m, specify_sampler()),
               "'b0' is missing from 'model_spec'; specify_model() builds complete lists (Index out of bounds: [index='b0'].)",
               fixed = TRUE)
  expect_error(h_cfg_describe(2, 0, 1, specify_model(), unname(specify_sampler())),
               "'sampler_spec' must be a named list, as specify_sampler() builds it; it has no names (Object was created without names.)",
               fixed = TRUE)
  s <- specify_sampler(informed = TRUE)
  s$informed <- NA
  expect_error(h_cfg_describe(2, 0, 1, specify_model(), s), "'informed' in 'sampler_spec' must be TRUE or FALSE, not NA.",
               fixed = TRUE)
  # keys the flags do not call for may be missing
  s <- specify_sampler(reversible = TRUE)
  expect_match(h_cfg_describe(2, 0, 1, specify_model(), s), "reversible allocation sampler")
})
