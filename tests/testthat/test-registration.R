# The package's compiled boundary: what is registered and how arguments convert.

ns_call <- function(name, ...) .Call(get(name, envir = asNamespace("torvane")), ...)

test_that("the eight original .Call routines come first, in their order, then the partition summaries", {
  routines <- getDLLRegisteredRoutines("torvane")
  original <- data.frame(
    name = c("_torvane_priorK", "_torvane_specify_model", "_torvane_specify_sampler",
             "_torvane_torvane", "_torvane_compute_similarity_matrix",
             "_torvane_posterior_density1", "_torvane_posterior_density2",
             "_torvane_generate_data"),
    nargs = c(3, 27, 15, 12, 1, 4, 6, 5))
  added <- data.frame(
    name = c("_torvane_partition_estimate", "_torvane_expected_loss", "_torvane_credible_ball",
             "_torvane_physical_memory", "_torvane_predict", "_torvane_digest",
             "_torvane_torvane_chain"),
    nargs = c(5, 4, 4, 0, 4, 1, 13))
  calls <- routines$.Call
  expect_equal(unname(sapply(calls, `[[`, "name"))[1:8], original$name)
  expect_equal(unname(sapply(calls, `[[`, "numParameters"))[1:8], original$nargs)
  expect_equal(unname(sapply(calls, `[[`, "name")), c(original$name, added$name))
  expect_equal(unname(sapply(calls, `[[`, "numParameters")), c(original$nargs, added$nargs))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  dll <- getLoadedDLLs()[["torvane"]]
  expect_false(unclass(dll)$dynamicLookup)
  # a symbol of the library that is not registered cannot be called
  expect_error(.Call("R_init_torvane", PACKAGE = "torvane"))
})

test_that("arguments convert by Rcpp's rules and fail with its messages", {
  cases <- list(
    list(quote(ns_call("_torvane_priorK", c(1, 2), 0, 5)),
         "Expecting a single value: [extent=2]."),
    list(quote(specify_model(kernel = c("a", "b"))),
         "Expecting a single string value: [type=character; extent=2]."),
    list(quote(specify_model(kernel = 1)),
         "Expecting a single string value: [type=double; extent=1]."),
    list(quote(specify_model(delta = "0.1")),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(ns_call("_torvane_compute_similarity_matrix", c(1, 2, 3))),
         "Not a matrix."),
    # n_updates converts last, so the bad return_partitions is reported first
    list(quote(torvane(1:5, 2, n_updates = c(1, 2, 3), return_partitions = c(TRUE, FALSE))),
         "Expecting a single value: [extent=2].")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("unsigned arguments take whole numbers, and are refused by name otherwise", {
  s <- specify_sampler(informed = TRUE, m = 2, g = TRUE)
  expect_identical(s$m, 2)
  expect_identical(s$g, 1)
  expect_error(specify_sampler(informed = TRUE, m = 2.9), "'m' must be a whole number; it is 2.9.", fixed = TRUE)
  expect_identical(specify_sampler(informed = TRUE, m = 20L)$m, 20)
  bad <- list(list(-1, "-1"), list(NA, "NA"), list(NaN, "NaN"), list(2^32, "4294967296"))
  for (b in bad) {
    expect_error(specify_sampler(informed = TRUE, m = b[[1]]),
                 paste0("'m' must be a number between 0 and 4294967295, not ", b[[2]]),
                 fixed = TRUE)
  }
  expect_error(torvane(1:5, K = 2, n_iter = -5), "'n_iter' must be", fixed = TRUE)
  expect_error(torvane(1:5, K = -2), "'K' must be", fixed = TRUE)
  expect_error(ns_call("_torvane_compute_similarity_matrix", matrix(c(1, -1), 1)),
               "'partitions' must be", fixed = TRUE)
})

test_that("a logical NA is refused, not read as TRUE, and integer or logical scalars act as numbers", {
  expect_error(specify_model(hyperpar_alpha = NA), "'hyperpar_alpha' must be TRUE or FALSE, not NA.", fixed = TRUE)
  expect_true(specify_model(hyperpar_alpha = 2)$hyperpar_alpha)
  expect_identical(specify_model(delta = TRUE)$delta, 1)
  expect_identical(specify_model(delta = 2L)$delta, 2)
})

test_that("a failed conversion draws no random number and a NULL list argument becomes an empty list", {
  set.seed(7)
  before <- .Random.seed
  expect_error(ns_call("_torvane_priorK", c(1, 2), 0, 5))
  expect_identical(.Random.seed, before)
  # NULL is turned into list(): the failure comes only from the function behind it
  expect_error(ns_call("_torvane_posterior_density1", NULL, NULL, 1:3, 0))
})

