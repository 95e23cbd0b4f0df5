# Data simulation: the random stream replayed draw by draw in R, the block structure
# of the labels, the law of the number of groups, the dense Normal-Wishart moments and
# the refusal of values outside the model's domain.

# The Pitman-Yor urn by the Gumbel-max rule: after the first item, one uniform per
# existing cluster and one for a new cluster; sizes in order of creation.
replay_py_urn <- function(n, a, d) {
  if (n == 0) return(integer(0))
  sizes <- 1
  for (it in seq_len(n - 1)) {
    K <- length(sizes)
    e <- which.max(c(log(sizes - d), log(a + K * d)) - log(-log(runif(K + 1))))
    if (e > K) sizes <- c(sizes, 1) else sizes[e] <- sizes[e] + 1
  }
  sizes
}

# The finite urn: Gamma(alpha_k, 1) weights, then K uniforms per item; counts by first appearance.
replay_finite_urn <- function(n, alpha) {
  lw <- log(sapply(alpha, function(a) rgamma(1, a, 1)))
  cl <- sapply(seq_len(n), function(i) which.max(lw - log(-log(runif(length(alpha))))))
  as.vector(table(factor(cl, levels = unique(cl))))
}

# One normal-Wishart block: precision ~ Wishart(alpha0, inv(B0)) through the Bartlett
# factor A (row by row: normals, then the chi-square diagonal), mean ~ N(mu0, inv(lambda0 Prec)).
replay_dense <- function(n, mu0, lambda0, alpha0, Binv) {
  D <- length(mu0)
  L <- t(chol(Binv))
  A <- matrix(0, D, D)
  for (i in 1:D) {
    for (j in seq_len(i - 1)) A[i, j] <- rnorm(1)
    A[i, i] <- sqrt(rgamma(1, (alpha0 - (i - 1)) / 2, scale = 2))
  }
  U <- t(L %*% A)
  m <- mu0 + backsolve(sqrt(lambda0) * U, rnorm(D))
  t(sapply(seq_len(n), function(i) m + backsolve(U, rnorm(D))))
}

# Wishart(nu, inv(S)) by the Bartlett construction, column by column (chi-square first).
replay_wishart <- function(nu, S) {
  D <- nrow(S)
  L <- t(chol(solve(S)))
  A <- matrix(0, D, D)
  for (i in 1:D) {
    A[i, i] <- sqrt(rchisq(1, nu - (i - 1)))
    for (j in seq_len(D - i) + i) A[j, i] <- rnorm(1)
  }
  (L %*% A) %*% t(L %*% A)
}

test_that("one finite component: every kernel's draws replay exactly in R", {
  n <- 4
  start <- function() { rgamma(1, 1, 1); runif(n) }  # the urn: one weight, one uniform per item
  gam <- function(shape, rate) rgamma(1, shape, scale = 1 / rate)
  B0 <- matrix(c(2, 0.4, 0.4, 1), 2)
  cases <- list(
    gauss = list(
      model = specify_model("Gaussian", hyperpar_baseline = TRUE, m0 = 1, V0 = 2, L1 = 2, L2 = 1, A1 = 3, A2 = 1,
                            B1 = 2, B2 = 1),
      replay = function() {
        start()
        mu0 <- rnorm(1, 1, sqrt(2)); lambda0 <- gam(2, 1); alpha0 <- gam(3, 1); beta0 <- gam(2, 1)
        s2 <- 1 / gam(alpha0, beta0)
        mu <- rnorm(1, mu0, sqrt(s2 / lambda0))
        matrix(rnorm(n, mu, sqrt(s2)))
      }),
    gauss_known = list(
      model = specify_model("Gaussian", sigma2 = 0.3, mu0 = 2, lambda0 = 0.5),
      replay = function() {
        start()
        mu <- rnorm(1, 2, sqrt(0.3) / sqrt(0.5))
        matrix(rnorm(n, mu, sqrt(0.3)))
      }),
    poisson = list(
      model = specify_model("Poisson", hyperpar_baseline = TRUE, A1 = 4, A2 = 1, B1 = 2, B2 = 3),
      replay = function() {
        start()
        alpha0 <- gam(4, 1); beta0 <- gam(2, 3)
        matrix(rpois(n, gam(alpha0, beta0)))
      }),
    binomial = list(  # the baseline hyperprior is the fitted model's Gamma, as for Poisson
      model = specify_model("Binomial", hyperpar_baseline = TRUE, A1 = 4, A2 = 1, B1 = 2, B2 = 3),
      replay = function() {
        start()
        alpha0 <- gam(4, 1); beta0 <- gam(2, 3)
        theta <- rbeta(1, alpha0, beta0)
        t(sapply(1:n, function(i) { N <- rpois(1, 7); c(rbinom(1, N, theta), N) }))
      }),
    mbernoulli = list(
      model = specify_model("MBernoulli", alpha0 = 0.7, beta0 = 1.3),
      replay = function() {
        start()
        theta <- rbeta(3, 0.7, 1.3)
        t(sapply(1:n, function(i) (theta > runif(3)) * 1))
      }),
    spherical = list(
      model = specify_model("MGaussian", dense = FALSE, sigma2 = 0.4, hyperpar_baseline = TRUE, m0 = c(1, -1),
                            V0 = 3, L1 = 2, L2 = 2),
      replay = function() {
        start()
        mu0 <- rnorm(2, c(1, -1), sqrt(3)); lambda0 <- gam(2, 2)
        mu <- rnorm(2, mu0, sqrt(0.4) / sqrt(lambda0))
        t(sapply(1:n, function(i) rnorm(2, mu, sqrt(0.4))))
      }),
    diagonal = list(
      model = specify_model("MGaussian", dense = FALSE, hyperpar_baseline = TRUE, m0 = c(1, -1), V0 = 3,
                            L1 = 2, L2 = 2, A1 = 3, A2 = 1, B1 = 2, B2 = 1),
      replay = function() {
        start()
        mu0 <- rnorm(2, c(1, -1), sqrt(3)); lambda0 <- gam(2, 2); alpha0 <- gam(3, 1); beta0 <- gam(2, 1)
        s2 <- mu <- numeric(2)
        for (j in 1:2) {
          s2[j] <- 1 / gam(alpha0, beta0)
          mu[j] <- rnorm(1, mu0[j], sqrt(s2[j] / lambda0))
        }
        t(sapply(1:n, function(i) rnorm(2, mu, sqrt(s2))))
      }),
    dense = list(
      model = specify_model("MGaussian", dense = TRUE, mu0 = c(0.5, -1), lambda0 = 0.3, alpha0 = 4.5, B0 = B0),
      replay = function() {
        start()
        replay_dense(n, c(0.5, -1), 0.3, 4.5, solve(B0))
      }),
    dense_hyperprior = list(  # alpha0 - D ~ Gamma(A1, A2), inv(B0) ~ Wishart(nu0, inv(Psi0))
      model = specify_model("MGaussian", dense = TRUE, alpha0 = 3, hyperpar_baseline = TRUE, m0 = c(1, 2), V0 = 0.5,
                            L1 = 3, L2 = 1, A1 = 2, A2 = 0.5, nu0 = 4, Psi0 = B0),
      replay = function() {
        start()
        mu0 <- rnorm(2, c(1, 2), sqrt(0.5)); lambda0 <- gam(3, 1); alpha0 <- 2 + gam(2, 0.5)
        replay_dense(n, mu0, lambda0, alpha0, replay_wishart(4, B0))
      })
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    set.seed(17)
    sim <- generate_data(n, 1, cs$model, D = if (name == "mbernoulli") 3 else 2, mean_trials = 7)
    after <- .Random.seed
    set.seed(17)
    expect_equal(unname(sim$y), cs$replay(), tolerance = 1e-12, info = name)
    expect_identical(.Random.seed, after, info = name)
    expect_identical(names(sim), c("y", "groups"))
    expect_equal(as.vector(sim$groups), rep(1, n))
  }
})

test_that("groups come in contiguous blocks in the urn's order, one parameter draw per block", {
  # Pitman-Yor: the urn, then a block mean when each block begins
  set.seed(4)
  sim <- generate_data(12, 0, specify_model("Gaussian", sigma2 = 1, mu0 = 0, lambda0 = 1, alpha = 2, delta = 0.3))
  after <- .Random.seed
  set.seed(4)
  sizes <- replay_py_urn(12, 2, 0.3)
  y <- unlist(lapply(sizes, function(s) { mu <- rnorm(1, 0, 1); rnorm(s, mu, 1) }))
  expect_equal(as.vector(sim$y), y)
  expect_equal(as.vector(sim$groups), rep(seq_along(sizes), sizes))
  expect_identical(.Random.seed, after)

  # finite: labels by first appearance, from the alpha vector (3 components whatever K is)
  set.seed(8)
  sim <- generate_data(30, 10, list(kernel = "partition", alpha = c(0.5, 1, 2)))
  set.seed(8)
  sizes <- replay_finite_urn(30, c(0.5, 1, 2))
  expect_identical(names(sim), "groups")
  expect_equal(as.vector(sim$groups), rep(seq_along(sizes), sizes))
  # ... unless the concentration is sampled: then K entries of one drawn value
  set.seed(8)
  g <- generate_data(200, 10, list(kernel = "partition", hyperpar_alpha = TRUE, a0 = 50, b0 = 1))$groups
  expect_gt(max(g), 3)
  expect_true(all(diff(as.vector(g)) %in% c(0, 1)) && g[1] == 1)

  # a sampled discount draws its uniform also when K > 0, where it plays no part
  seed_after <- function(model) { set.seed(2); generate_data(5, 2, model); .Random.seed }
  set.seed(2); runif(1); generate_data(5, 2, list(kernel = "partition")); shifted <- .Random.seed
  expect_identical(seed_after(list(kernel = "partition", hyperpar_delta = TRUE)), shifted)

  # no observations: empty data and labels, after the first block's draws
  set.seed(6)
  sim <- generate_data(0, 0, specify_model("Gaussian", sigma2 = 1))
  expect_equal(dim(sim$y), c(0L, 1L))
  expect_equal(dim(sim$groups), c(0L, 1L))
  expect_false(identical(.Random.seed, { set.seed(6); .Random.seed }))
})

test_that("defaults, repetition under one seed, and zero trials", {
  set.seed(21)
  a <- generate_data(5, 0)
  set.seed(21)
  expect_identical(generate_data(5, 0, NULL), a)
  expect_equal(dim(a$y), c(5L, 1L))
  expect_true(a$groups[1] == 1 && all(diff(as.vector(a$groups)) %in% c(0, 1)))
  for (kernel in c("Poisson", "Binomial", "MBernoulli", "MGaussian")) {
    set.seed(3)
    first <- generate_data(20, 0, specify_model(kernel, alpha = 3, lambda0 = 1, alpha0 = 3, beta0 = 1), D = 2)
    set.seed(3)
    expect_identical(generate_data(20, 0, specify_model(kernel, alpha = 3, lambda0 = 1, alpha0 = 3, beta0 = 1),
                                   D = 2), first, info = kernel)
  }
  sim <- generate_data(6, 2, specify_model("Binomial"), mean_trials = 0)
  expect_true(all(sim$y == 0))
  expect_equal(dim(sim$y), c(6L, 2L))
})

test_that("the number of groups follows the prior of the number of clusters", {
  set.seed(12)
  n <- 8
  for (case in list(c(1.3, 0.4), c(0.5, 0))) {
    B <- replicate(3000, max(generate_data(n, 0, list(kernel = "partition", alpha = case[1],
                                                        delta = case[2]))$groups))
    p <- as.vector(priorK(case[1], case[2], n))
    # pool the sparse upper tail into one bin
    keep <- which(cumsum(p) < 0.995)
    bins <- c(keep, max(keep) + 1)
    obs <- c(tabulate(B, n)[keep], sum(B > max(keep)))
    expected <- c(p[keep], sum(p[-keep]))
    expect_gt(chisq.test(obs, p = expected)$p.value, 1e-3)
  }
})

test_that("dense Normal-Wishart data have the model's covariances within and across observations", {
  # Prec ~ Wishart(alpha0, inv(B0)), mean ~ N(mu0, inv(lambda0 Prec)):
  # E inv(Prec) = B0 / (alpha0 - D - 1); within a group Cov(y1, y2) = E inv(Prec) / lambda0
  # and Var(y1) = (1 + 1 / lambda0) E inv(Prec).
  B0 <- matrix(c(2, 0.6, 0.6, 1), 2)
  model <- specify_model("MGaussian", dense = TRUE, mu0 = c(1, -1), lambda0 = 2, alpha0 = 9, B0 = B0)
  set.seed(30)
  pairs <- replicate(20000, as.vector(generate_data(2, 1, model, D = 2)$y))  # y11 y21 y12 y22
  E_inv <- B0 / (9 - 2 - 1)
  y1 <- t(pairs[c(1, 3), ])
  y2 <- t(pairs[c(2, 4), ])
  expect_equal(colMeans(y1), c(1, -1), tolerance = 0.03)
  expect_equal(cov(y1), (1 + 1 / 2) * E_inv, tolerance = 0.05)
  expect_equal((cov(y1, y2) + cov(y2, y1)) / 2, E_inv / 2, tolerance = 0.08)
})

test_that("the dense kernel adjusts or refuses an alpha0 below the dimension", {
  model <- specify_model("MGaussian", dense = TRUE, alpha0 = 2)
  expect_warning(sim <- generate_data(5, 0, model, D = 3),
                 "'alpha0' cannot be lower than the data dimension. Added 3 to the value provided", fixed = TRUE)
  expect_equal(dim(sim$y), c(5L, 3L))
  expect_error(expect_no_warning(generate_data(5, 0, specify_model("MGaussian", dense = TRUE, alpha0 = 3), D = 3)),
               "'alpha0' cannot be lower than the data dimension!", fixed = TRUE)
})

test_that("a drawn inv(B0) too close to singular to factorise again uses its own Bartlett factor", {
  # nu0 just above D - 1: the second chi-square of the Wishart draw has 0.05 degrees of
  # freedom, and M M' cannot be factorised again; the data use M itself.
  model <- specify_model("MGaussian", dense = TRUE, hyperpar_baseline = TRUE, nu0 = 1.05, alpha0 = 4)
  set.seed(4)
  sim <- expect_no_warning(generate_data(20, 5, model, D = 2))
  after <- .Random.seed
  set.seed(4)
  sizes <- replay_finite_urn(20, rep(1, 5))
  mu0 <- rnorm(2, 0, sqrt(10)); lambda0 <- rgamma(1, 0.1, rate = 0.1); alpha0 <- 2 + rgamma(1, 0.1, rate = 0.1)
  M <- matrix(0, 2, 2)
  M[1, 1] <- sqrt(rchisq(1, 1.05)); M[2, 1] <- rnorm(1); M[2, 2] <- sqrt(rchisq(1, 0.05))
  expect_error(chol(M %*% t(M)))  # the fixture's point
  y <- do.call(rbind, lapply(sizes, function(s) {
    A <- matrix(0, 2, 2)
    for (i in 1:2) {
      for (j in seq_len(i - 1)) A[i, j] <- rnorm(1)
      A[i, i] <- sqrt(rgamma(1, (alpha0 - (i - 1)) / 2, scale = 2))
    }
    U <- t(M %*% A)
    m <- mu0 + backsolve(sqrt(lambda0) * U, rnorm(2))
    t(sapply(seq_len(s), function(i) m + backsolve(U, rnorm(2))))
  }))
  expect_true(all(is.finite(sim$y)))
  expect_equal(unname(sim$y), y, tolerance = 1e-12)
  expect_identical(.Random.seed, after)
})

test_that("a drawn alpha0 whose excess over D is below the spacing of doubles is used, not refused", {
  model <- specify_model("MGaussian", dense = TRUE, hyperpar_baseline = TRUE, nu0 = 3, alpha0 = 4)
  set.seed(29)
  replay_finite_urn(20, rep(1, 5)); rnorm(2); rgamma(1, 0.1, rate = 0.1)
  g <- rgamma(1, 0.1, rate = 0.1)  # alpha0 - D
  expect_true(g > 0 && 2 + g == 2)
  set.seed(29)
  sim <- expect_no_warning(generate_data(20, 5, model, D = 2))
  expect_equal(dim(sim$y), c(20L, 2L))
  expect_true(all(is.finite(sim$y)))
})

test_that("dense draws that worked before keep their exact values", {
  # recorded bit for bit; both fixtures' models, at seeds where the drawn inv(B0) factorises.
  # They repeat as the reference fits do (helper-reference.R): bit for bit in the
  # project's own runs, elsewhere within draw_tolerance of each value (built with fused
  # multiply-adds they moved by 1.7e-16).
  cases <- list(
    list(nu0 = 1.05, first = -0x1.b94cd09a9ecd7p+21, last = -0x1.69e8a5355ef0cp+24, sum = -0x1.4c8051d1f2f94p+26),
    list(nu0 = 3, first = -0x1.f5b1a4255c1dbp+20, last = -0x1.82d30a2700efep+10, sum = 0x1.117229b581d2dp+28))
  for (cs in cases) {
    set.seed(2)
    y <- generate_data(20, 5, specify_model("MGaussian", dense = TRUE, hyperpar_baseline = TRUE, nu0 = cs$nu0,
                                            alpha0 = 4), D = 2)$y
    got <- c(y[1], y[40], sum(y))
    want <- c(cs$first, cs$last, cs$sum)
    if (exact_draws()) expect_identical(got, want, info = cs$nu0)
    else expect_lt(max_rel_diff(as.list(got), as.list(want)), draw_tolerance, label = paste("nu0 =", cs$nu0))
  }
})

test_that("scale matrices that the library would call asymmetric or singular are factorised soundly and silently", {
  near <- matrix(c(1, 0.5, 0.5 + 1e-11, 1), 2)  # symmetric within the package's tolerance, not the library's
  cases <- list(
    near_B0 = specify_model("MGaussian", dense = TRUE, alpha0 = 4, B0 = near),
    near_Psi0 = specify_model("MGaussian", dense = TRUE, alpha0 = 4, hyperpar_baseline = TRUE, nu0 = 3, Psi0 = near),
    # inv(B0) overflows in its first entry; B0 itself factorises
    subnormal_B0 = specify_model("MGaussian", dense = TRUE, alpha0 = 4, mu0 = c(0, 0), B0 = diag(c(1e-310, 1))))
  for (name in names(cases)) {
    set.seed(1)
    msg <- utils::capture.output(type = "message", sim <- generate_data(10, 1, cases[[name]], D = 2))
    expect_identical(msg, character(0), info = name)
    expect_true(all(is.finite(sim$y)), info = name)
  }
  # the first coordinate has a variance of order 1e-310 around mu0 = 0: tiny, but not the
  # exact zeros of a factor that overflowed to Inf
  expect_true(all(sim$y[, 1] != 0 & abs(sim$y[, 1]) < 1e-140))
})

test_that("values beyond double range name the hyperpriors when the baseline was drawn from them", {
  S <- function(kernel, ...) specify_model(kernel, ...)
  cases <- list(
    list(S("Gaussian", hyperpar_baseline = TRUE, A1 = 1e-3), 1,
         c("is not finite", "drawn from its hyperpriors (alpha0 = ", "from Gamma(A1, A2), beta0 = ",
           "lambda0 = ", "use a larger 'A1' or 'L1', or a smaller 'A2' or 'L2'", "or a larger 'B2'.")),
    list(S("Gaussian", sigma2 = 1, hyperpar_baseline = TRUE, L1 = 1e-4), 1,
         c("is not finite", "drawn from its hyperpriors (lambda0 = 0 from Gamma(L1, L2))",
           "use a larger 'L1' or a smaller 'L2'")),
    list(S("MGaussian", hyperpar_baseline = TRUE, A1 = 1e-3), 2,
         c("is not finite", "(alpha0 = ", "from Gamma(A1, A2)", "use a larger 'A1' or 'L1'")),
    list(S("MGaussian", sigma2 = 1, hyperpar_baseline = TRUE, L1 = 1e-4), 2,
         c("is not finite", "(lambda0 = 0 from Gamma(L1, L2))", "use a larger 'L1'")),
    list(S("MGaussian", dense = TRUE, alpha0 = 3, hyperpar_baseline = TRUE, nu0 = 2, L1 = 1e-4), 2,
         c("is not finite", "(lambda0 = 0 from Gamma(L1, L2), alpha0 - D = ", "inv(B0) from Wishart(nu0, inv(Psi0))",
           "a larger 'nu0' (well above D - 1) or a smaller 'Psi0'")),
    list(S("Poisson", hyperpar_baseline = TRUE, B1 = 1e-3), 1,
         c("A simulated Poisson count is", "Its alpha0 = ", "drawn from their hyperpriors Gamma(A1, A2) and Gamma(B1, B2)",
           "use a larger 'B1' or a smaller 'B2'", "or a smaller 'A1' or a larger 'A2'.")),
    # fixed baselines keep naming the fixed settings
    list(S("Gaussian", alpha0 = 1e-5, beta0 = 1), 1,
         c("too diffuse for double precision; use a larger 'alpha0' or 'lambda0' (or hyperpriors that keep them away from 0).")),
    list(S("Poisson", alpha0 = 1e12, beta0 = 1e-3), 1,
         c("the Gamma(alpha0, beta0) prior of the rates reaches rates too large; use a smaller 'alpha0' or a larger 'beta0'."))
  )
  for (cs in cases) {
    set.seed(2)
    msg <- tryCatch({ suppressWarnings(generate_data(20, 0, cs[[1]], D = cs[[2]])); "no error" },
                    error = conditionMessage)
    for (part in cs[[3]]) expect_true(grepl(part, msg, fixed = TRUE), info = paste(part, "in", msg))
  }
})

test_that("values outside the model's domain are refused with the key named", {
  S <- function(kernel, ...) specify_model(kernel, ...)
  cases <- list(
    list(5, 0, S("Gaussian", delta = 1), "'delta' (Pitman-Yor discount) must satisfy 0 <= delta < 1; it is 1."),
    list(5, 0, S("Gaussian", alpha = -0.5, delta = 0.2),
         "'alpha' (Pitman-Yor concentration) must be finite and greater than -delta = -0.2; it is -0.5."),
    list(5, 0, S("Gaussian", alpha = NaN), "greater than -delta = 0; it is NaN."),
    list(5, 2, S("Gaussian", alpha = c(1, 0)), "'alpha' (Dirichlet parameter) must be positive and finite; it is 0."),
    list(5, 2, list(alpha = numeric(0)), "'alpha' (Dirichlet parameters) must hold at least one entry."),
    list(5, 2, S("Gaussian", hyperpar_alpha = TRUE, a0 = -1),
         "'a0' (shape of the Gamma hyperprior of alpha) must be positive and finite; it is -1."),
    list(5, 0, S("Gaussian", hyperpar_alpha = TRUE, a0 = 5, b0 = 1),
         "'a0' and 'b0' (bounds of the uniform prior of alpha) must satisfy -delta <= a0 < b0 < Inf; they are (5, 1)."),
    list(5, 0, S("Gaussian", hyperpar_delta = TRUE, lwr_bound = 0.5, upr_bound = 0.2),
         "'lwr_bound' and 'upr_bound' must satisfy 0 <= lwr_bound < upr_bound <= 1; they are (0.5, 0.2)."),
    list(5, 0, S("Gaussian", lambda0 = 0), "'lambda0' (baseline precision factor) must be positive and finite; it is 0."),
    list(5, 0, S("Gaussian", sigma2 = -1), "'sigma2' (known variance) must be positive and finite; it is -1."),
    list(5, 0, S("Gaussian", alpha0 = NaN), "'alpha0' (baseline shape) must be positive and finite; it is NaN."),
    list(5, 0, S("Gaussian", mu0 = Inf), "'mu0' (baseline mean) must be a finite number; it is Inf."),
    list(5, 0, S("Gaussian", hyperpar_baseline = TRUE, V0 = 0), "'V0' (prior variance of mu0) must be positive"),
    list(5, 0, S("Poisson", beta0 = 0), "'beta0' (baseline rate) must be positive and finite; it is 0."),
    list(5, 0, S("MBernoulli", hyperpar_baseline = TRUE, B2 = Inf), "'B2' (rate of the prior of beta0) must be positive"),
    list(5, 0, S("MGaussian", dense = FALSE, sigma2 = 1, mu0 = 0), "'mu0' (baseline mean) must hold at least 2 entries (D); it has 1."),
    list(5, 0, S("MGaussian", dense = TRUE, mu0 = c(0, 0, 0), alpha0 = 5), "'mu0' (baseline mean) must hold 2 entries (D); it has 3."),
    list(5, 0, S("MGaussian", dense = TRUE, alpha0 = 5, B0 = matrix(c(1, 0.5, 0, 1), 2)),
         "'B0' (baseline scale matrix) must be a symmetric positive definite 2 x 2 matrix; it is not symmetric."),
    list(5, 0, S("MGaussian", dense = TRUE, alpha0 = 5, B0 = matrix(c(1, 2, 2, 1), 2)),
         "'B0' (baseline scale matrix) must be positive definite."),
    list(5, 0, S("MGaussian", dense = TRUE, alpha0 = 5, B0 = diag(3)), "2 x 2 matrix; it is 3 x 3."),
    list(5, 0, S("MGaussian", dense = TRUE, alpha0 = 5, hyperpar_baseline = TRUE, nu0 = 0.5),
         "'nu0' (degrees of freedom of the Wishart hyperprior of B0) must be finite and exceed D - 1 = 1; it is 0.5."),
    list(5, 0, S("MGaussian", dense = TRUE, alpha0 = 5, hyperpar_baseline = TRUE, nu0 = 3, Psi0 = -diag(2)),
         "'Psi0' (scale matrix of the prior of B0) must be positive definite.")
  )
  for (cs in cases) expect_error(generate_data(cs[[1]], cs[[2]], cs[[3]], D = 2), cs[[4]], fixed = TRUE)
  expect_error(generate_data(5, 0, S("MGaussian"), D = 0), "'D' (dimension of the data) must be at least 1", fixed = TRUE)
  for (mt in c(-1, NaN, Inf))
    expect_error(generate_data(5, 0, S("Binomial"), mean_trials = mt),
                 paste0("'mean_trials' (mean number of trials) must be a finite number >= 0; it is ", mt), fixed = TRUE)
  expect_error(generate_data(NA, 0), "'n' must be a number between 0 and 4294967295", fixed = TRUE)

  # draws that leave what the result can hold stop instead of being truncated
  expect_error(generate_data(5, 0, S("Binomial"), mean_trials = 5e9), "A simulated number of trials is", fixed = TRUE)
  expect_error(generate_data(5, 0, S("Poisson", alpha0 = 1e12, beta0 = 1e-3)), "A simulated Poisson count is",
               fixed = TRUE)
  set.seed(1)
  expect_error(generate_data(5, 0, S("Gaussian", alpha0 = 1e-5, beta0 = 1)), "The simulated observation 1 is not finite",
               fixed = TRUE)
  # a refused call draws nothing
  set.seed(5)
  before <- .Random.seed
  expect_error(generate_data(5, 0, S("Poisson", beta0 = -1)))
  expect_identical(.Random.seed, before)
})
