# The range the dense kernel computes in, through torvane(): what a sampled baseline's
# hyperprior may hold beyond it, and the words of the refusals.

test_that("a hyperprior of mu0 that holds it beyond the range is refused by name; every fit that runs keeps mu0 by the data", {
  # m0 1e105 or 1e110 from 20 unit rows: mu0's posterior has a mode by m0, beyond the range, and a
  # trough where the pulls of the data and of the prior balance. A chain whose draws of mu0 reach the
  # trough climbs to the mode and has nearly every later draw rejected at the range. So each fit must
  # either be refused before any draw, naming m0 and V0, or keep nearly all its draws of mu0, silently.
  # V0 up to 1e110 reaches the trough from the start (lambda0 = 0.01), and V0 up to about 1e140 from
  # lambda0's lower tail, where Gamma(0.1, 0.1) puts 1e-6 of its mass below 6e-60: at V0 = 1e140 the
  # spread of mu0's draws there, 2.7e30, passes the trough, 2.2e30 from the data.
  set.seed(1)
  unit <- matrix(rnorm(40), 20)
  # two parallel lines along m0 - mean, 10 apart and 0.1 thick: two components, each narrow across
  # that direction, spread mu0 along it far beyond the rows' extent
  set.seed(2)
  lines <- rbind(cbind(runif(20, -10, 10), rnorm(20, 0, 0.1)), cbind(runif(20, -10, 10), rnorm(20, 10, 0.1)))
  model <- function(d, V0, ...) specify_model("MGaussian", dense = TRUE, B0 = diag(2), alpha0 = 3, nu0 = 3,
                                              Psi0 = 3 * diag(2), hyperpar_baseline = TRUE, m0 = c(d, 0), V0 = V0,
                                              ...)
  fit <- function(Y, K, m) {
    set.seed(4)
    seed <- .Random.seed
    out <- tryCatch(expect_no_warning(torvane(Y, K, m, specify_sampler(gibbs = TRUE), n_iter = 300, burnin = 0,
                                              step = 0, return_atoms = TRUE)),
                    error = conditionMessage)
    list(out = out, seed_kept = identical(.Random.seed, seed))
  }
  # data, distance of m0, V0, further settings, and what must happen: "refused", "runs" or either
  cases <- list(list(unit, 1e40, 1e20, list(), "runs"))  # the mode within the range: the chain goes there
  for (d in c(1e105, 1e110)) for (V0 in 10^c(80, 100, 110, 112, 120, 140, 160, 200))
    cases[[length(cases) + 1]] <- list(unit, d, V0, list(), if (V0 <= 1e120 || V0 == 1e140 && d == 1e110) "refused" else "either")
  cases <- c(cases, list(
    # lambda0 held near 1 by its prior, started at 1e-6: the prior's pull takes the first draws of mu0
    # past the trough
    list(unit, 1e110, 5e111, list(L1 = 100, L2 = 100, lambda0 = 1), "runs"),
    list(unit, 1e110, 5e111, list(L1 = 100, L2 = 100, lambda0 = 1e-6), "either"),
    list(lines, 1e110, 1.2e111, list(L1 = 10, L2 = 10, lambda0 = 1), "either"),
    # mu0 started 1e50 towards m0, past the trough 2.2e40 from the data
    list(unit, 1e110, 1e150, list(mu0 = c(1e50, 0)), "either")))
  ran <- 0
  for (cs in cases) for (K in c(3, 0)) {
    label <- sprintf("m0 = (%g, 0), V0 = %g, %s, K = %d", cs[[2]], cs[[3]], deparse(cs[[4]]), K)
    f <- fit(cs[[1]], K, do.call(model, c(list(cs[[2]], cs[[3]]), cs[[4]])))
    if (cs[[5]] != "either") expect_identical(is.character(f$out), cs[[5]] == "refused", label = label)
    if (is.character(f$out)) {
      expect_match(f$out, "hyperprior of 'mu0' holds it near 'm0'.*with 'V0' = .*and 'm0' .* larger 'V0'",
                   label = label)
      expect_true(f$seed_kept, label = label)
    } else {
      ran <- ran + 1
      # a draw rejected at the range leaves mu0 as it was (by m0 a draw may round to the same first
      # coordinate, never to the same second one)
      mu0 <- vapply(f$out$atoms, function(a) a$mu0[, 1], c(0, 0))
      expect_gt(mean(colSums(mu0[, -1] != mu0[, -ncol(mu0)]) > 0), 0.9, label = label)
      if (cs[[2]] > 1e100) expect_lt(max(abs(mu0)), 1e3, label = label)
    }
  }
  expect_gte(ran, 10)
  # the V0 the refusal advises runs, by the data
  msg <- fit(unit, 3, model(1e110, 1e80))$out
  advised <- as.numeric(sub(".*larger 'V0' \\(([0-9.e]+) or more\\).*", "\\1", msg))
  expect_gt(advised, 1e110)
  for (K in c(3, 0)) {
    f <- fit(unit, K, model(1e110, advised))
    expect_type(f$out, "list")
    expect_lt(max(abs(vapply(f$out$atoms, function(a) a$mu0[1], 0))), 1e3)
  }
})

test_that("refusals of B0, Psi0 and alpha0 name the fact that holds, with the digits that show it", {
  # Each refusal must name what is wrong with the value given: a positive definite matrix whose root
  # leaves double range is not "not positive definite"; a B0 whose own eigenvalues lie too far apart is
  # not "too small" for unit data; a value beyond its bound must not print as the bound itself.
  set.seed(1)
  Y <- matrix(rnorm(40), 20)
  big <- .Machine$double.xmax
  m <- function(alpha0 = 3, ...) specify_model("MGaussian", dense = TRUE, alpha0 = alpha0, ...)
  sampled <- function(...) m(hyperpar_baseline = TRUE, nu0 = 3, ...)
  refusal <- function(model, K = 2, sampler = specify_sampler(gibbs = TRUE))
    tryCatch({torvane(Y, K, model, sampler, n_iter = 2, step = 0); "no error"}, error = conditionMessage)
  cases <- list(
    list(m(B0 = diag(big, 2)), "^MGaussian: 'B0' is positive definite, but its entries are so large"),
    list(sampled(Psi0 = diag(big, 2)), "^MGaussian: 'Psi0' is positive definite, but its entries are so large"),
    list(m(B0 = diag(-big, 2)), "^'B0' \\(baseline scale matrix\\) must be positive definite\\.$"),
    list(m(B0 = matrix(c(big, big, big, big), 2)), "^'B0' \\(baseline scale matrix\\) must be positive definite\\.$"),
    list(m(B0 = diag(c(1e51, 1))), "'B0' is too large in some direction beside its smallest eigenvalue: .* about 1.0e51"),
    list(m(B0 = diag(c(1, 1e-51))), "'B0' is too small for the spread of the data: .* about [0-9.]+e52"))
  for (cs in cases) expect_match(suppressWarnings(refusal(cs[[1]])), cs[[2]])
  # values just beyond a bound print beyond it
  beyond <- list(
    list(specify_model("MGaussian", dense = TRUE, alpha0 = 1e8 * (1 + 1e-15)), 0, specify_sampler(SAM = TRUE),
         "'alpha0' \\(the Wishart degrees of freedom\\) is ([0-9.e+]+):", 1e8),
    list(sampled(lambda0 = 1e250 * (1 + 1e-15)), 2, specify_sampler(gibbs = TRUE), "it is ([0-9.e+]+)\\.$", 1e250),
    list(sampled(L1 = 1e300 * (1 + 1e-15)), 2, specify_sampler(gibbs = TRUE), "It is ([0-9.e+]+)\\.$", 1e300))
  for (cs in beyond) {
    msg <- refusal(cs[[1]], cs[[2]], cs[[3]])
    expect_match(msg, cs[[4]])
    expect_gt(as.numeric(sub(paste0(".*", cs[[4]], ".*"), "\\1", msg)), cs[[5]], label = msg)
  }
  # generate_data refuses a matrix that is not positive definite in the fit's words
  for (key in c("B0", "Psi0")) {
    bad <- matrix(c(1, 2, 2, 1), 2)
    model <- if (key == "B0") m(B0 = bad, alpha0 = 5) else sampled(Psi0 = bad, alpha0 = 5)
    expect_identical(tryCatch(generate_data(20, 2, model, D = 2), error = conditionMessage),
                     suppressWarnings(refusal(model)), label = key)
  }
})
