# The range the dense kernel computes in, through torvane(): what a sampled baseline's
# hyperprior may hold beyond it, and the words of the refusals.

test_that("a hyperprior of mu0 that holds it beyond the range is refused by name; every fit that runs keeps mu0 by the data", {
  # m0 1e105 or 1e110 from 20 unit rows: mu0's posterior has a mode by m0, beyond the range, and a trough
  # where the pulls of the data and of the prior balance. A chain whose draws of mu0 reach the trough
  # climbs to the mode and has nearly every later draw rejected at the range. So each fit must either be
  # refused before any draw, naming m0 and V0, or keep nearly all its draws of mu0, silently. V0 up to
  # 1e110 reaches the trough from the start (lambda0 = 0.01), and V0 up to about 1e140 from lambda0's
  # lower tail, where Gamma(0.1, 0.1) puts 1e-6 of its mass below 6e-60.
  set.seed(1)
  Y <- matrix(rnorm(40), 20)
  model <- function(d, V0) specify_model("MGaussian", dense = TRUE, B0 = diag(2), alpha0 = 3, nu0 = 3,
                                         Psi0 = 3 * diag(2), hyperpar_baseline = TRUE, m0 = c(d, 0), V0 = V0)
  fit <- function(d, V0, K) {
    set.seed(4)
    seed <- .Random.seed
    out <- tryCatch(expect_no_warning(torvane(Y, K, model(d, V0), specify_sampler(gibbs = TRUE), n_iter = 300,
                                              burnin = 0, step = 0, return_atoms = TRUE)),
                    error = conditionMessage)
    list(out = out, seed_kept = identical(.Random.seed, seed))
  }
  ran <- 0
  for (d in c(1e105, 1e110)) for (V0 in 10^c(80, 100, 110, 112, 120, 140, 160, 200)) for (K in c(3, 0)) {
    label <- sprintf("m0 = (%g, 0), V0 = %g, K = %d", d, V0, K)
    f <- fit(d, V0, K)
    if (V0 <= 1e120) expect_type(f$out, "character")
    if (is.character(f$out)) {
      expect_match(f$out, "hyperprior of 'mu0' holds it near 'm0'.*with 'V0' = .*and 'm0' .* larger 'V0'",
                   label = label)
      expect_true(f$seed_kept, label = label)
    } else {
      ran <- ran + 1
      mu0 <- vapply(f$out$atoms, function(a) a$mu0[1], 0)
      expect_gt(mean(diff(mu0) != 0), 0.9, label = label)
      expect_lt(max(abs(mu0)), 1e3, label = label)
    }
  }
  expect_gte(ran, 8)
  # the V0 the refusal advises runs, by the data
  msg <- fit(1e110, 1e80, 3)$out
  advised <- as.numeric(sub(".*larger 'V0' \\(([0-9.e]+) or more\\).*", "\\1", msg))
  expect_gt(advised, 1e110)
  for (K in c(3, 0)) {
    f <- fit(1e110, advised, K)
    expect_type(f$out, "list")
    expect_gt(mean(diff(vapply(f$out$atoms, function(a) a$mu0[1], 0)) != 0), 0.9)
  }
})
