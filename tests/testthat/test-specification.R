# Key orders of the model and sampler specification lists.

model_keys <- c("kernel", "hyperpar_alpha", "hyperpar_delta", "hyperpar_baseline",
                "alpha", "delta")

test_that("model lists hold the keys their kernel and flags call for, in order", {
  hb_gauss <- c("m0", "V0", "L1", "L2", "A1", "A2", "B1", "B2")
  cases <- list(
    list(list(), c(model_keys, "mu0", "lambda0", "alpha0", "beta0")),
    list(list(sigma2 = 1), c(model_keys, "sigma2", "mu0", "lambda0")),
    list(list(sigma2 = 1, hyperpar_baseline = TRUE),
         c(model_keys, "sigma2", "mu0", "lambda0", "m0", "V0", "L1", "L2")),
    list(list(hyperpar_baseline = TRUE),
         c(model_keys, "mu0", "lambda0", "alpha0", "beta0", hb_gauss)),
    list(list(dense = TRUE), c(model_keys, "mu0", "lambda0", "alpha0", "beta0")),
    list(list(kernel = "MGaussian", dense = TRUE, hyperpar_baseline = TRUE),
         c(model_keys, "dense", "mu0", "lambda0", "alpha0", "B0", "m0", "V0", "L1",
           "L2", "A1", "A2", "nu0", "Psi0")),
    list(list(kernel = "MGaussian"),
         c(model_keys, "dense", "mu0", "lambda0", "alpha0", "beta0")),
    list(list(kernel = "MGaussian", sigma2 = 2),
         c(model_keys, "dense", "sigma2", "mu0", "lambda0")),
    list(list(kernel = "Poisson", hyperpar_baseline = TRUE),
         c(model_keys, "alpha0", "beta0", "A1", "A2", "B1", "B2")),
    list(list(kernel = "Binomial"), c(model_keys, "alpha0", "beta0")),
    list(list(kernel = "MBernoulli"), c(model_keys, "alpha0", "beta0")),
    list(list(kernel = "partition", hyperpar_alpha = TRUE, hyperpar_delta = TRUE),
         c(model_keys, "a0", "b0", "lwr_bound", "upr_bound")),
    list(list(hyperpar_alpha = TRUE, hyperpar_delta = TRUE),
         c(model_keys, "a0", "b0", "lwr_bound", "upr_bound", "mu0", "lambda0",
           "alpha0", "beta0"))
  )
  for (case in cases) {
    expect_identical(names(do.call(specify_model, case[[1]])), case[[2]],
                     label = deparse(case[[1]]))
  }
})

test_that("an unknown kernel name is refused with the list of valid names", {
  # names are compared whole and with their case: none of these may fit the prior alone
  for (k in list("gaussian", "Gaussian ", "", NA_character_)) {
    expect_error(specify_model(k), paste0("'kernel' must be one of \"Gaussian\", \"MGaussian\", \"Poisson\", ",
                                          "\"Binomial\", \"MBernoulli\", \"partition\""), fixed = TRUE,
                 info = deparse(k))
  }
  expect_identical(specify_model("partition")$kernel, "partition")
})

test_that("model list values are stored as given, NULL elements included", {
  m <- specify_model()
  expect_true("alpha" %in% names(m))
  expect_null(m$alpha)
  expect_null(m$mu0)
  expect_identical(m$lambda0, 0.01)
  expect_identical(specify_model(alpha = 1:3)$alpha, 1:3)  # unchanged, still integer
  expect_identical(specify_model(sigma2 = 4)$sigma2, 4)
})

test_that("sampler lists hold the keys their flags call for, in order", {
  cases <- list(
    list(list(), c("reversible", "gibbs", "informed", "SAM", "NUSAMS", "xi", "s",
                   "scale", "slice_max_iter")),
    list(list(reversible = FALSE, informed = TRUE, SAM = TRUE, NUSAMS = TRUE),
         c("reversible", "gibbs", "informed", "SAM", "NUSAMS", "xi", "s", "m", "g",
           "n_restricted_steps", "thin_SAM", "NU_weights", "return_weights", "scale",
           "slice_max_iter")),
    list(list(reversible = TRUE),
         c("reversible", "gibbs", "informed", "SAM", "NUSAMS", "scale", "slice_max_iter")),
    list(list(reversible = TRUE, NUSAMS = TRUE),
         c("reversible", "gibbs", "informed", "SAM", "NUSAMS", "scale", "slice_max_iter")),
    list(list(gibbs = TRUE, informed = TRUE),
         c("reversible", "gibbs", "informed", "SAM", "NUSAMS", "xi", "s", "m", "g",
           "scale", "slice_max_iter"))
  )
  for (case in cases) {
    expect_identical(names(do.call(specify_sampler, case[[1]])), case[[2]],
                     label = deparse(case[[1]]))
  }
  s <- specify_sampler(informed = TRUE, g = 7)
  expect_identical(s$m, 20)
  expect_identical(s$g, 7)
  expect_identical(s$slice_max_iter, 10)
})

test_that("the R defaults equal the fit's own default lists", {
  skip_if_no_harness()
  d <- h_cfg_defaults()
  expect_identical(specify_model(), d$model)
  expect_identical(specify_sampler(), d$sampler)
})
