# Posterior densities and simulated data against real fits of every kernel.
#
# - The parameter draws a fit stores, with its "hyperpars", are read back by the
#   density routines and by predict() as the mixture they describe (components and,
#   for Pitman-Yor fits, the baseline's prior predictive), for every kernel and
#   covariance form, finite and Pitman-Yor, with hyperparameters fixed or sampled.
# - Averaged over a long chain, the density of the stored draws is the exact
#   posterior predictive density, computed by enumerating the allocations (or set
#   partitions) of 3 observations with textbook marginal likelihoods.
# - Data simulated from a model and fits of the same model describe one joint law:
#   alternately simulating data given the current hyperparameters and sampling the
#   hyperparameters given the data leaves their prior invariant.

gibbs <- specify_sampler(gibbs = TRUE)

# ---- reference densities of one draw, from R's own densities ------------------------

# Value of a baseline setting: fixed ones are in "hyperpars", sampled ones in the draw.
baseline_value <- function(draw, hp, name) if (!is.null(hp[[name]])) hp[[name]] else draw[[name]]

# Multivariate normal and Student-t densities at the rows of P (location m, scale S).
dmvnorm_ref <- function(P, m, S) {
  Z <- sweep(P, 2, m)
  exp(-0.5 * rowSums((Z %*% solve(S)) * Z)) / ((2 * pi)^(ncol(P) / 2) * sqrt(det(S)))
}
dmvt_ref <- function(P, m, S, nu) {
  p <- ncol(P)
  Z <- sweep(P, 2, m)
  q <- rowSums((Z %*% solve(S)) * Z)
  exp(lgamma((nu + p) / 2) - lgamma(nu / 2)) / ((nu * pi)^(p / 2) * sqrt(det(S))) * (1 + q / nu)^(-(nu + p) / 2)
}

# Component covariance blocks on coordinates dims (one matrix per component) and the
# baseline's prior predictive density at the rows of P, for the three covariance forms.
mg_parts <- function(draw, hp, dims) {
  J <- ncol(draw$mu)
  cov <- lapply(seq_len(J), function(k) {
    if (hp$dense) solve(draw$Prec[, , k])[dims, dims, drop = FALSE]
    else if (!is.null(hp$sigma2)) diag(hp$sigma2, length(dims))
    else diag(draw$sigma2[dims, k], length(dims))
  })
  b <- function(name) baseline_value(draw, hp, name)
  new <- function(P) {
    m0 <- as.vector(b("mu0"))[dims]
    if (hp$dense) {
      nu <- b("alpha0") - hp$D + 1
      S <- (1 + b("lambda0")) / (b("lambda0") * nu) * b("B0")[dims, dims, drop = FALSE]
      if (length(dims) == 1) return(dt((P[, 1] - m0) / sqrt(S[1]), nu) / sqrt(S[1]))
      return(dmvt_ref(P, m0, S, nu))
    }
    f <- 1
    for (j in seq_along(dims)) {
      f <- f * if (!is.null(hp$sigma2)) dnorm(P[, j], m0[j], sqrt(hp$sigma2 * (1 + 1 / b("lambda0"))))
               else dt_nig(P[, j], m0[j], b("lambda0"), b("alpha0"), b("beta0"))
    }
    f
  }
  list(J = J, cov = cov, new = new)
}

# Mixture density of a draw at the points x of coordinate d (1-based).
ref_density1 <- function(draw, hp, x, d = 1) {
  w <- as.vector(draw$w)
  J <- length(w) - (hp$K == 0)
  b <- function(name) baseline_value(draw, hp, name)
  if (hp$kernel == "MGaussian") {
    parts <- mg_parts(draw, hp, d)
    comp <- function(k) dnorm(x, draw$mu[d, k], sqrt(parts$cov[[k]][1, 1]))
    new <- function() parts$new(matrix(x))
  } else if (hp$kernel == "Poisson") {
    comp <- function(k) dpois(x, draw$lambda[k])
    new <- function() dnbinom(x, size = b("alpha0"), prob = b("beta0") / (1 + b("beta0")))
  } else if (!is.null(hp$sigma2)) {
    comp <- function(k) dnorm(x, draw$mu[k], sqrt(hp$sigma2))
    new <- function() dnorm(x, b("mu0"), sqrt(hp$sigma2 * (1 + 1 / b("lambda0"))))
  } else {
    comp <- function(k) dnorm(x, draw$mu[k], sqrt(draw$sigma2[k]))
    new <- function() dt_nig(x, b("mu0"), b("lambda0"), b("alpha0"), b("beta0"))
  }
  f <- Reduce(`+`, lapply(seq_len(J), function(k) w[k] * comp(k)), 0 * x)
  if (hp$K == 0) f <- f + w[J + 1] * new()
  f
}

# Mixture density of a multivariate Gaussian draw on the grid x (coordinate d1) by y
# (coordinate d2), rows following x.
ref_density2 <- function(draw, hp, x, y, d1, d2) {
  w <- as.vector(draw$w)
  P <- as.matrix(expand.grid(x, y))
  parts <- mg_parts(draw, hp, c(d1, d2))
  comp <- function(k) w[k] * dmvnorm_ref(P, draw$mu[c(d1, d2), k], parts$cov[[k]])
  f <- Reduce(`+`, lapply(seq_len(parts$J), comp), 0)
  if (hp$K == 0) f <- f + w[parts$J + 1] * parts$new(P)
  matrix(f, length(x))
}

# Mixture density (or probability) of a draw at each row of P, all coordinates at once:
# what predict() averages over the draws.
ref_density_rows <- function(draw, hp, P) {
  w <- as.vector(draw$w)
  J <- length(w) - (hp$K == 0)
  b <- function(name) baseline_value(draw, hp, name)
  if (hp$kernel == "MGaussian") {
    parts <- mg_parts(draw, hp, seq_len(ncol(P)))
    comp <- function(k) dmvnorm_ref(P, draw$mu[, k], parts$cov[[k]])
    new <- function() parts$new(P)
  } else if (hp$kernel == "Binomial") {
    comp <- function(k) dbinom(P[, 1], P[, 2], draw$theta[k])
    new <- function() choose(P[, 2], P[, 1]) * beta(P[, 1] + b("alpha0"), P[, 2] - P[, 1] + b("beta0")) /
      beta(b("alpha0"), b("beta0"))
  } else if (hp$kernel == "MBernoulli") {
    bern <- function(p) apply(P, 1, function(x) prod(ifelse(x == 1, p, 1 - p)))
    comp <- function(k) bern(draw$theta[, k])
    new <- function() bern(rep(b("alpha0") / (b("alpha0") + b("beta0")), ncol(P)))
  } else {
    return(ref_density1(draw, hp, P[, 1]))
  }
  f <- Reduce(`+`, lapply(seq_len(J), function(k) w[k] * comp(k)), 0)
  if (hp$K == 0) f <- f + w[J + 1] * new()
  f
}

# ---- small data sets and models of every kernel, hyperpriors kept informative -------

set.seed(101)
fit_data <- list(
  y = c(rnorm(6, -2, 0.7), rnorm(6, 1.5, 0.7)),
  counts = c(rpois(6, 1), rpois(6, 7)),
  binom = cbind(rbinom(12, 8, rep(c(0.2, 0.7), each = 6)), 8),
  binary = matrix(rbinom(36, 1, rep(c(0.2, 0.8), each = 6)), 12),
  X = rbind(matrix(rnorm(18, -1.5), 6), matrix(rnorm(18, 1.5), 6)) %*% matrix(c(1, 0.4, 0, 0, 1, -0.3, 0, 0, 1), 3)
)
hyperpriors <- list(m0 = 0.2, V0 = 2, L1 = 3, L2 = 2, A1 = 6, A2 = 2, B1 = 4, B2 = 2)
fit_models <- list(
  gauss_known = list("Gaussian", data = "y", sigma2 = 0.6, mu0 = 0.1, lambda0 = 0.5),
  gauss = list("Gaussian", data = "y", mu0 = 0.1, lambda0 = 0.5, alpha0 = 3, beta0 = 2),
  poisson = list("Poisson", data = "counts", alpha0 = 2, beta0 = 0.5),
  binomial = list("Binomial", data = "binom", alpha0 = 2, beta0 = 2),
  mbernoulli = list("MBernoulli", data = "binary", alpha0 = 2, beta0 = 2),
  dense = list("MGaussian", data = "X", dense = TRUE, mu0 = c(0, 0.2, -0.1), m0 = c(0, 0, 0), lambda0 = 0.5,
               alpha0 = 6, B0 = diag(c(2, 1.5, 1)), nu0 = 8, Psi0 = diag(3)),
  spherical = list("MGaussian", data = "X", sigma2 = 0.8, mu0 = c(0, 0.2, -0.1), m0 = c(0, 0, 0), lambda0 = 0.5),
  diagonal = list("MGaussian", data = "X", mu0 = c(0, 0.2, -0.1), m0 = c(0, 0, 0), lambda0 = 0.5, alpha0 = 3,
                  beta0 = 2)
)

# The baseline settings of each model: in "hyperpars" when fixed, in every draw when sampled.
baseline_names <- list(gauss_known = c("mu0", "lambda0"), gauss = c("mu0", "lambda0", "alpha0", "beta0"),
                       poisson = c("alpha0", "beta0"), binomial = c("alpha0", "beta0"),
                       mbernoulli = c("alpha0", "beta0"), dense = c("mu0", "lambda0", "alpha0", "B0"),
                       spherical = c("mu0", "lambda0"), diagonal = c("mu0", "lambda0", "alpha0", "beta0"))

# Three stored draws of a short fit, hyperparameters fixed or all sampled.
fit_kernel <- function(name, K, sampled) {
  m <- fit_models[[name]]
  spec <- c(m[-2], if (sampled) c(list(hyperpar_alpha = TRUE, hyperpar_delta = K == 0, hyperpar_baseline = TRUE),
                                 hyperpriors[setdiff(names(hyperpriors), names(m))]),
            if (K == 0) list(alpha = 1, delta = 0.25, a0 = 0.2, b0 = 3) else list(a0 = 3, b0 = 2))
  set.seed(7)
  torvane(fit_data[[m$data]], K, do.call(specify_model, spec), gibbs, n_iter = 3, burnin = 30, step = 0,
          return_atoms = TRUE)
}

# Rows at which predict() is checked, of each data set's shape: near the groups, between
# them, far out, and every outcome of a few trials or coordinates.
predict_rows <- list(
  y = c(-3.3, -1, 0, 0.6, 2.2, 9),
  counts = c(0, 1, 4, 7, 15),
  binom = cbind(c(0, 2, 5, 8, 0, 3), c(8, 8, 8, 8, 0, 4)),
  binary = as.matrix(expand.grid(0:1, 0:1, 0:1)),
  X = rbind(c(-1.5, -1, -1), c(0, 0, 0), c(1.5, 2.1, 0.8), c(4, -3, 6))
)

test_that("every kernel's stored draws are read back as the mixture they describe, fixed or sampled settings", {
  h <- 0.01
  wide <- seq(-60, 60, by = h)
  pts <- c(-3.3, -1, 0, 0.6, 2.2)
  for (name in names(fit_models)) for (K in c(3, 0)) for (sampled in c(FALSE, TRUE)) {
    label <- sprintf("%s, K = %d, %s", name, K, if (sampled) "sampled settings" else "fixed settings")
    fit <- fit_kernel(name, K, sampled)
    hp <- fit$hyperpars
    # predict(): the mean over the draws of each row's density, all coordinates jointly
    rows <- predict_rows[[fit_models[[name]]$data]]
    expect_equal(predict(fit, rows), rowMeans(sapply(fit$atoms, ref_density_rows, hp = hp, P = as.matrix(rows))),
                 tolerance = 1e-10, info = label)
    for (draw in fit$atoms) {
      # a value in both lists would be read from "hyperpars", stale once sampled
      expect_true(all(baseline_names[[name]] %in% names(draw)) == sampled, info = label)
      expect_true(any(baseline_names[[name]] %in% names(hp)) == !sampled, info = label)
      if (fit_models[[name]][[1]] %in% c("Binomial", "MBernoulli")) {
        expect_equal(as.vector(posterior_density1(draw, hp, pts, 0)), rep(1, 5), info = label)
        next
      }
      if (name == "poisson") {
        f <- as.vector(posterior_density1(draw, hp, 0:400, 0))
        expect_equal(f, ref_density1(draw, hp, 0:400), tolerance = 1e-10, info = label)
        expect_equal(sum(f), 1, tolerance = 1e-8, info = label)
        next
      }
      dims <- if (name %in% c("dense", "spherical", "diagonal")) 1:3 else 1
      for (d in dims) {
        f <- as.vector(posterior_density1(draw, hp, wide, d - 1))
        expect_true(all(is.finite(f) & f >= 0), info = label)
        expect_equal(sum(f) * h, 1, tolerance = 1e-3, info = paste(label, "coordinate", d))
        expect_equal(as.vector(posterior_density1(draw, hp, pts, d - 1)), ref_density1(draw, hp, pts, d),
                     tolerance = 1e-10, info = paste(label, "coordinate", d))
      }
      if (length(dims) == 3) {
        f2 <- posterior_density2(draw, hp, pts, pts[1:3], 2, 0)
        expect_equal(f2, ref_density2(draw, hp, pts, pts[1:3], 3, 1), tolerance = 1e-10, info = label)
        # the bivariate density's margin is the univariate one
        g <- seq(-40, 40, by = 0.02)
        expect_equal(colSums(posterior_density2(draw, hp, g, pts[1:2], 1, 2)) * 0.02,
                     as.vector(posterior_density1(draw, hp, pts[1:2], 2)), tolerance = 1e-4, info = label)
      }
    }
  }
})

test_that("Pitman-Yor draws under every allocation sampler hold one weight per cluster and the new cluster's", {
  samplers <- list(reversible = specify_sampler(reversible = TRUE), `non-reversible` = specify_sampler(),
                   `informed reversible` = specify_sampler(reversible = TRUE, informed = TRUE, m = 3),
                   `informed non-reversible` = specify_sampler(informed = TRUE, m = 3),
                   `split-merge Gibbs` = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE,
                                                         n_restricted_steps = 2),
                   `split-merge reversible` = specify_sampler(reversible = TRUE, SAM = TRUE, thin_SAM = 2),
                   `split-merge non-reversible` = specify_sampler(informed = TRUE, m = 3, SAM = TRUE, NUSAMS = TRUE))
  g <- seq(-40, 40, by = 0.02)
  for (name in c("gauss", "dense")) for (s in names(samplers)) {
    m <- fit_models[[name]]
    set.seed(3)
    fit <- torvane(fit_data[[m$data]], 0, do.call(specify_model, c(m[-2], alpha = 2, delta = 0.2)), samplers[[s]],
                   n_iter = 30, burnin = 10, step = 0, return_atoms = TRUE)
    K <- as.vector(fit$K)
    expect_equal(vapply(fit$atoms, function(a) length(a$w), 0), K + 1, info = s)
    expect_equal(vapply(fit$atoms, function(a) if (name == "dense") ncol(a$mu) else length(a$mu), 0), K, info = s)
    mass <- vapply(fit$atoms, function(a) sum(posterior_density1(a, fit$hyperpars, g, 0)) * 0.02, 0)
    expect_equal(mass, rep(1, 30), tolerance = 1e-3, info = paste(name, s))
  }
})

# ---- the posterior predictive density, exactly --------------------------------------

# log of the sum of exp(x)
log_sum <- function(x) max(x) + log(sum(exp(x - max(x))))

# Exact posterior predictive density at the rows of `grid` given the rows of Y:
# p(x | Y) = Z(Y, x) / Z(Y), Z summing prior x marginal likelihood over every labelled
# allocation to K components (K > 0) or every set partition (K = 0); lml(M) is the
# log marginal likelihood of the rows of M under one component.
exact_predictive <- function(Y, grid, lml, K, alpha, delta = 0) {
  Z <- function(M) {
    states <- if (K > 0) all_allocations(nrow(M), K) else set_partitions(nrow(M))
    log_sum(apply(states, 1, function(cl) {
      (if (K > 0) log_dirmult(cl, alpha) else log_eppf(cl, alpha, delta)) +
        sum(vapply(unique(cl), function(k) lml(M[cl == k, , drop = FALSE]), 0))
    }))
  }
  z0 <- Z(Y)
  apply(grid, 1, function(x) exp(Z(rbind(Y, x)) - z0))
}

# Batch-means check of the mean of each column of V against exact values.
expect_means_match <- function(V, exact, label, z = 5) {
  se <- batch_means_se(V)
  bad <- which(abs(colMeans(V) - exact) > z * se + 1e-6)
  expect(length(bad) == 0,
         sprintf("%s: %d of %d means off, e.g. %.5f vs exact %.5f (5 standard errors %.5f)", label, length(bad),
                 length(exact), colMeans(V)[bad[1]], exact[bad[1]], z * se[bad[1]]))
}

test_that("averaged over the chain, the draws' density is the exact posterior predictive density", {
  y3 <- matrix(c(-1.1, 0.4, 2.3))
  X3 <- rbind(c(-1, 0.5), c(0.3, -0.2), c(1.8, 1.1))
  mu0 <- c(0.2, -0.1)
  B0 <- matrix(c(1.2, 0.3, 0.3, 0.8), 2)
  cases <- list(
    gauss_known = list(y3, list("Gaussian", sigma2 = 0.7, mu0 = 0.2, lambda0 = 0.5),
                       function(M) lm_gauss_known(M[, 1], 0.2, 0.5, 0.7)),
    gauss = list(y3, list("Gaussian", mu0 = 0.2, lambda0 = 0.5, alpha0 = 3, beta0 = 2),
                 function(M) lm_gauss_nig(M[, 1], 0.2, 0.5, 3, 2)),
    poisson = list(matrix(c(0, 2, 7)), list("Poisson", alpha0 = 2, beta0 = 0.5),
                   function(M) lm_poisson(M[, 1], 2, 0.5)),
    dense = list(X3, list("MGaussian", dense = TRUE, mu0 = mu0, lambda0 = 0.5, alpha0 = 4, B0 = B0),
                 function(M) lm_normal_wishart(M, mu0, 0.5, 4, B0)),
    spherical = list(X3, list("MGaussian", sigma2 = 0.6, mu0 = mu0, lambda0 = 0.5),
                     function(M) sum(vapply(1:2, function(j) lm_gauss_known(M[, j], mu0[j], 0.5, 0.6), 0))),
    diagonal = list(X3, list("MGaussian", mu0 = mu0, lambda0 = 0.5, alpha0 = 3, beta0 = 2),
                    function(M) sum(vapply(1:2, function(j) lm_gauss_nig(M[, j], mu0[j], 0.5, 3, 2), 0)))
  )
  for (name in names(cases)) for (K in c(2, 0)) {
    cs <- cases[[name]]
    Y <- cs[[1]]
    conc <- if (K > 0) list(alpha = c(0.7, 1.3)) else list(alpha = 0.8, delta = 0.3)
    set.seed(11)
    fit <- torvane(if (ncol(Y) == 1) as.vector(Y) else Y, K, do.call(specify_model, c(cs[[2]], conc)), gibbs,
                   n_iter = 20000, burnin = 200, step = 0, return_atoms = TRUE)
    hp <- fit$hyperpars
    if (ncol(Y) == 1) {
      grid <- if (name == "poisson") matrix(c(0, 1, 3, 6, 10)) else matrix(c(-2.5, -0.8, 0.3, 1.5, 3.5))
      V <- t(vapply(fit$atoms, function(a) as.vector(posterior_density1(a, hp, grid[, 1], 0)), numeric(5)))
    } else {
      g1 <- c(-1.5, 0, 1.5)
      g2 <- c(-1, 0.4, 1.2)
      grid <- as.matrix(expand.grid(g1, g2))
      V <- t(vapply(fit$atoms, function(a) as.vector(posterior_density2(a, hp, g1, g2, 0, 1)), numeric(9)))
    }
    exact <- exact_predictive(Y, grid, cs[[3]], K, conc$alpha, if (K == 0) conc$delta else 0)
    expect_means_match(V, exact, sprintf("%s, K = %d", name, K))
  }
})

# ---- simulation and fitting describe one model ----------------------------------------

# Successive-conditional simulation: given the current hyperparameters theta, draw a
# partition and data from the model with generate_data (theta fixed), then run two
# sweeps of a fit that samples theta, started from theta and the simulated groups.
# This leaves the joint law of (theta, partition, data) invariant, so theta must keep
# its prior: any difference between the laws generate_data draws from and the model
# the fit targets shows as a drift. `prior` gives per hyperparameter its start value,
# its quantile function and its hyperprior settings.
successive_conditional <- function(kernel, K, prior, fixed = list(), n = 25, D = 1, n_iter = 4000) {
  theta <- lapply(prior, `[[`, "start")
  flags <- list(hyperpar_alpha = TRUE, hyperpar_delta = K == 0,
                hyperpar_baseline = any(!names(prior) %in% c("alpha", "delta")))
  hyper <- do.call(c, unname(lapply(prior, `[[`, "hyper")))
  out <- matrix(NA_real_, n_iter, length(prior), dimnames = list(NULL, names(prior)))
  for (it in seq_len(n_iter)) {
    current <- theta
    if (K > 0) current$alpha <- rep(theta$alpha, K)
    sim <- generate_data(n, K, do.call(specify_model, c(list(kernel), fixed, current)), D = D, mean_trials = 5)
    # the finite urn labels groups by first appearance; the fit's labels are exchangeable
    start <- if (K > 0) sample(K)[sim$groups] else sim$groups
    y <- if (ncol(sim$y) == 1) as.vector(sim$y) else sim$y
    fit <- torvane(y, K, do.call(specify_model, c(list(kernel), fixed, current, flags, hyper)), gibbs,
                   initial_partition = start, n_iter = 1, burnin = 1, step = 0, return_atoms = TRUE)
    for (nm in names(prior)) theta[[nm]] <- fit$atoms[[1]][[nm]][1]
    out[it, ] <- unlist(theta)
  }
  out
}

test_that("alternately simulating data and fitting keeps the hyperparameters' prior (univariate and count kernels)", {
  gamma_prior <- function(a, b, keys) list(start = a / b, q = function(p) qgamma(p, a, b), hyper = setNames(list(a, b), keys))
  conc <- list(
    finite = list(alpha = list(start = 1.5, q = function(p) qgamma(p, 3, 2), hyper = list(a0 = 3, b0 = 2))),
    `Pitman-Yor` = list(alpha = list(start = 1, q = function(p) qunif(p, 0.5, 2), hyper = list(a0 = 0.5, b0 = 2)),
                        delta = list(start = 0.2, q = function(p) qunif(p, 0, 0.5),
                                     hyper = list(lwr_bound = 0, upr_bound = 0.5))))
  mean_prior <- list(mu0 = list(start = 0, q = function(p) qnorm(p, 0.5, 1), hyper = list(m0 = 0.5, V0 = 1)),
                     lambda0 = gamma_prior(3, 2, c("L1", "L2")))
  shape_rate <- list(alpha0 = gamma_prior(4, 2, c("A1", "A2")), beta0 = gamma_prior(3, 2, c("B1", "B2")))
  cases <- list(
    list(label = "Gaussian (known variance)", kernel = "Gaussian", prior = mean_prior, fixed = list(sigma2 = 0.5)),
    list(label = "Gaussian", kernel = "Gaussian", prior = c(mean_prior, shape_rate)),
    list(label = "Poisson", kernel = "Poisson", prior = shape_rate),
    list(label = "Binomial", kernel = "Binomial", prior = shape_rate),
    list(label = "MBernoulli", kernel = "MBernoulli", prior = shape_rate, D = 3)
  )
  probs <- c(0.1, 0.25, 0.5, 0.75, 0.9)
  set.seed(5)
  for (cs in cases) for (K in c(4, 0)) {
    prior <- c(conc[[if (K > 0) "finite" else "Pitman-Yor"]], cs$prior)
    out <- successive_conditional(cs$kernel, K, prior, if (is.null(cs$fixed)) list() else cs$fixed,
                                  D = if (is.null(cs$D)) 1 else cs$D)
    for (nm in names(prior)) {
      expect_mc_match(outer(out[, nm], prior[[nm]]$q(probs), "<=") * 1, probs,
                      sprintf("%s, K = %d: %s", cs$label, K, nm))
    }
  }
})
