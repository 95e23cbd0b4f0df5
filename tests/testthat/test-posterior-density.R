# Predictive densities of one parameter draw, against mixtures of R's own densities
# built by hand from hand-made draws (for Pitman-Yor draws the last weight carries the
# prior predictive density of a new cluster).

d1 <- function(draw, hp, grid, dim = 0) as.vector(posterior_density1(draw, hp, grid, dim))

test_that("univariate densities are the hand-built Gaussian and Poisson mixtures", {
  x <- c(-3.2, -1, 0, 0.4, 2, 5.5)
  w <- c(0.2, 0.3, 0.5)
  mu <- c(-1, 0, 2)
  known <- list(K = 3, kernel = "Gaussian", sigma2 = 1.7)
  expect_equal(d1(list(w = matrix(w), mu = matrix(mu)), known, x),
               colSums(w * outer(mu, x, function(m, x) dnorm(x, m, sqrt(1.7)))))
  # Pitman-Yor: the new cluster's N(mu0, sigma2 (1 + 1/lambda0)), baseline fixed or drawn
  wp <- c(0.2, 0.3, 0.4, 0.1)
  mix <- colSums(wp[1:3] * outer(mu, x, function(m, x) dnorm(x, m, sqrt(1.7))))
  new <- wp[4] * dnorm(x, 0.5, sqrt(1.7 * (1 + 1 / 0.25)))
  py_fixed <- list(K = 0, kernel = "Gaussian", sigma2 = 1.7, mu0 = 0.5, lambda0 = 0.25)
  expect_equal(d1(list(w = matrix(wp), mu = matrix(mu)), py_fixed, x), mix + new)
  expect_equal(d1(list(w = matrix(wp), mu = matrix(mu), mu0 = 0.5, lambda0 = 0.25),
                  list(K = 0, kernel = "Gaussian", sigma2 = 1.7), x), mix + new)

  # unknown variances; the new cluster is a Student-t with 2 alpha0 degrees of freedom
  s2 <- c(0.5, 2, 1)
  draw <- list(w = matrix(wp), mu = matrix(mu), sigma2 = matrix(s2))
  hp <- list(K = 0, kernel = "Gaussian", mu0 = -0.3, lambda0 = 0.6, alpha0 = 1.5, beta0 = 0.8)
  expect_equal(d1(draw, hp, x),
               colSums(wp[1:3] * sapply(x, function(x) dnorm(x, mu, sqrt(s2)))) +
                 wp[4] * dt_nig(x, -0.3, 0.6, 1.5, 0.8))

  # Poisson, rate 0 included (0 log 0 = 0); the new cluster is negative binomial
  k <- c(0, 1, 3, 7)
  draw <- list(w = matrix(c(0.3, 0.5, 0.2)), lambda = matrix(c(0, 2.5)))
  hp <- list(K = 0, kernel = "Poisson", alpha0 = 2, beta0 = 0.5)
  expect_equal(d1(draw, hp, k),
               0.3 * dpois(k, 0) + 0.5 * dpois(k, 2.5) + 0.2 * dnbinom(k, size = 2, prob = 0.5 / 1.5))
  expect_equal(d1(list(w = matrix(1), lambda = matrix(0.7)), list(K = 1, kernel = "Poisson"), 0), exp(-0.7))
})

test_that("a draw stored by a fit is read back as the mixture it describes", {
  set.seed(9)
  fit <- torvane(faithful$eruptions, K = 2,
                 model_spec = specify_model("Gaussian", hyperpar_baseline = TRUE),
                 sampler_spec = specify_sampler(gibbs = TRUE), n_iter = 3, burnin = 5, step = 0,
                 return_atoms = TRUE)
  a <- fit$atoms[[3]]
  x <- seq(1, 6, by = 0.5)
  expect_equal(d1(a, fit$hyperpars, x),
               colSums(as.vector(a$w) * sapply(x, function(x) dnorm(x, a$mu, sqrt(a$sigma2)))))
})

# A multivariate Gaussian draw with J = 2 components in D = 3 coordinates for each
# covariance form, Pitman-Yor (the third weight is the new cluster's).
mg_draws <- function() {
  mu <- matrix(c(0, 1, -1, 2, -0.5, 0.3), 3)
  P1 <- matrix(c(2, 1, 0, 1, 2, 0.5, 0, 0.5, 1), 3)
  P2 <- diag(c(0.5, 4, 1))
  w <- matrix(c(0.45, 0.35, 0.2))
  B0 <- matrix(c(1.5, 0.3, 0.1, 0.3, 1, -0.2, 0.1, -0.2, 2), 3)
  list(
    dense = list(draw = list(w = w, mu = mu, Prec = array(c(P1, P2), c(3, 3, 2))),
                 hp = list(K = 0, kernel = "MGaussian", D = 3, dense = TRUE, mu0 = matrix(c(0.2, -0.1, 0)),
                           lambda0 = 0.4, alpha0 = 7, B0 = B0),
                 var = function(k, d) solve(list(P1, P2)[[k]])[d, d]),
    spherical = list(draw = list(w = w, mu = mu),
                     hp = list(K = 0, kernel = "MGaussian", D = 3, dense = FALSE, sigma2 = 0.7,
                               mu0 = matrix(c(0.2, -0.1, 0)), lambda0 = 0.4),
                     var = function(k, d) 0.7),
    diagonal = list(draw = list(w = w, mu = mu, sigma2 = matrix(c(0.5, 1, 2, 0.3, 0.8, 1.2), 3)),
                    hp = list(K = 0, kernel = "MGaussian", D = 3, dense = FALSE,
                              mu0 = matrix(c(0.2, -0.1, 0)), lambda0 = 0.4, alpha0 = 2.5, beta0 = 0.9),
                    var = function(k, d) matrix(c(0.5, 1, 2, 0.3, 0.8, 1.2), 3)[d, k])
  )
}

test_that("multivariate draws give each coordinate's Normal mixture and prior predictive", {
  x <- c(-2, -0.4, 0.3, 1.8)
  new_cluster <- list(
    dense = function(x, d) {  # alpha0 - D + 1 degrees of freedom, scale (1 + l0) B0 / (l0 nu)
      nu <- 7 - 3 + 1
      sc <- sqrt((1 + 0.4) * mg_draws()$dense$hp$B0[d, d] / (0.4 * nu))
      dt((x - c(0.2, -0.1, 0)[d]) / sc, nu) / sc
    },
    spherical = function(x, d) dnorm(x, c(0.2, -0.1, 0)[d], sqrt(0.7 * (1 + 1 / 0.4))),
    diagonal = function(x, d) dt_nig(x, c(0.2, -0.1, 0)[d], 0.4, 2.5, 0.9)
  )
  for (form in names(mg_draws())) {
    m <- mg_draws()[[form]]
    for (d in 1:3) {
      comp <- sapply(1:2, function(k) dnorm(x, m$draw$mu[d, k], sqrt(m$var(k, d))))
      expected <- as.vector(comp %*% m$draw$w[1:2]) + m$draw$w[3] * new_cluster[[form]](x, d)
      expect_equal(d1(m$draw, m$hp, x, d - 1), expected, info = paste(form, d))
    }
    expect_error(d1(m$draw, m$hp, x, 3), "'dim' must be a coordinate of the data, from 0 to D - 1 = 2", fixed = TRUE)
  }
  # the variance of a dense coordinate comes from the inverse of the precision
  one <- list(w = matrix(1), mu = matrix(0, 2), Prec = array(matrix(c(2, 1, 1, 2), 2), c(2, 2, 1)))
  expect_equal(d1(one, list(K = 1, kernel = "MGaussian", dense = TRUE), 0), dnorm(0, 0, sqrt(2 / 3)))
})

test_that("densities integrate to 1, and the bivariate one has the univariate margins", {
  h <- 0.01
  x <- seq(-80, 80, by = h)
  m <- mg_draws()$diagonal
  expect_equal(sum(d1(m$draw, m$hp, x, 1)) * h, 1, tolerance = 1e-4)
  k <- 0:400
  pois <- d1(list(w = matrix(c(0.5, 0.5)), lambda = matrix(3)), list(K = 0, kernel = "Poisson", alpha0 = 2,
                                                                       beta0 = 0.3), k)
  expect_equal(sum(pois), 1, tolerance = 1e-6)

  xg <- c(-1.5, 0, 0.7)
  yg <- seq(-60, 60, by = 0.02)
  for (form in names(mg_draws())) {
    m <- mg_draws()[[form]]
    f <- posterior_density2(m$draw, m$hp, xg, yg, 0, 2)
    expect_equal(dim(f), c(3L, length(yg)))
    expect_equal(rowSums(f) * 0.02, d1(m$draw, m$hp, xg, 0), tolerance = 1e-4, info = form)
    expect_equal(posterior_density2(m$draw, m$hp, yg[1:40], xg, 2, 0), t(f[, 1:40]), info = form)
    # the dense margin over a full grid of both coordinates has total mass 1
  }
  g <- seq(-25, 25, by = 0.05)
  m <- mg_draws()$dense
  expect_equal(sum(posterior_density2(m$draw, m$hp, g, g, 1, 2)) * 0.05^2, 1, tolerance = 1e-3)
  one <- list(w = matrix(1), mu = matrix(0, 2), Prec = array(matrix(c(2, 1, 1, 2), 2), c(2, 2, 1)))
  expect_equal(as.vector(posterior_density2(one, list(K = 1, dense = TRUE), 0, 0, 0, 1)),
               1 / (2 * pi * sqrt(1 / 3)))
})

test_that("empty or invalid weights, unknown kernels and impossible grids are handled", {
  gauss <- list(K = 0, kernel = "Gaussian", sigma2 = 1, mu0 = 0, lambda0 = 1)
  expect_error(d1(list(w = matrix(numeric(0)), mu = numeric(0)), gauss, 0),
               "'w' of the draw is empty: a Pitman-Yor draw holds at least the weight of a new cluster.",
               fixed = TRUE)
  expect_error(d1(list(w = numeric(0), mu = numeric(0)), list(K = 2, kernel = "Gaussian", sigma2 = 1), 0),
               "'w' of the draw is empty", fixed = TRUE)
  expect_error(d1(list(w = c(0.5, -0.1, 0.6), mu = 1:2), gauss, 0),
               "'w' of the draw must hold finite weights >= 0; entry 2 is -0.1.", fixed = TRUE)
  expect_error(d1(list(w = c(0.5, NA), mu = 1), gauss, 0), "entry 2 is NA.", fixed = TRUE)
  expect_error(d1(list(mu = 1), gauss, 0), "Index out of bounds: [index='w'].", fixed = TRUE)
  expect_error(d1(list(w = c(0.4, 0.6), mu = 1), list(K = 0, kernel = "Gaussian", sigma2 = 1), 0),
               "Index out of bounds: [index='mu0'].", fixed = TRUE)
  # a new cluster alone
  expect_equal(d1(list(w = 0.25, mu = numeric(0)), gauss, c(-1, 2)), 0.25 * dnorm(c(-1, 2), 0, sqrt(2)))
  # all-zero weights, and a grid point no component can produce, have density 0
  expect_equal(d1(list(w = c(0, 0), mu = c(1, 2)), list(K = 2, kernel = "Gaussian", sigma2 = 1), 0:1), c(0, 0))
  expect_equal(d1(list(w = 1, lambda = 0), list(K = 1, kernel = "Poisson"), c(0, 1, -1)), c(1, 0, 0))
  # no count is negative, whatever lgamma makes of the formula there
  expect_equal(d1(list(w = c(0.5, 0.5), lambda = 2), list(K = 0, kernel = "Poisson", alpha0 = 2, beta0 = 1),
                  c(-1.5, -0.5, -1e-9)), c(0, 0, 0))
  # kernels without a density give ones; so does a hyperpars list without "kernel"
  for (hp in list(list(K = 2, kernel = "Binomial"), list(K = 2, kernel = "partition"), list(K = 2)))
    expect_equal(d1(list(w = c(0.5, 0.5)), hp, 1:3), c(1, 1, 1))
  expect_equal(length(d1(list(w = c(0.5, 0.5)), list(K = 2), numeric(0))), 0)

  m <- mg_draws()$dense
  expect_error(posterior_density2(m$draw, m$hp, 0, 0, 1, 1), "'d1' and 'd2' must differ", fixed = TRUE)
  # only a multivariate Gaussian draw has a bivariate density, and only for its coordinates
  expect_error(posterior_density2(list(w = 1, lambda = 2), list(K = 1, kernel = "Poisson"), 0, 0, 0, 1),
               paste("posterior_density2 needs a draw of a multivariate Gaussian (\"MGaussian\") fit;",
                     "'hyperpars' is of the \"Poisson\" kernel."), fixed = TRUE)
  set.seed(1)
  uni <- torvane(c(rnorm(10), rnorm(10, 4)), 2, sampler_spec = specify_sampler(gibbs = TRUE), n_iter = 2,
                 burnin = 0, step = 0, return_atoms = TRUE)
  expect_error(posterior_density2(uni$atoms[[1]], uni$hyperpars, 0, 0, 0, 1),
               "'hyperpars' is of the \"Gaussian\" kernel", fixed = TRUE)
  expect_error(posterior_density2(uni$atoms[[1]], list(K = 2, kernel = "MGaussian"), 0, 0, 0, 1),
               "'hyperpars' has no \"dense\" entry", fixed = TRUE)
  for (form in names(mg_draws())) {
    m <- mg_draws()[[form]]
    expect_error(posterior_density2(m$draw, m$hp, 0, 0, 0, 3),
                 "'d2' must be a coordinate of the data, from 0 to D - 1 = 2", fixed = TRUE)
    expect_error(posterior_density2(m$draw, m$hp, 0, 0, 7, 1), "'d1' must be a coordinate of the data", fixed = TRUE)
  }
  s <- mg_draws()$spherical  # the same coordinate twice is a product of its own densities there
  expect_equal(dim(posterior_density2(s$draw, s$hp, 0:1, 0:2, 1, 1)), c(2L, 3L))
  expect_equal(dim(posterior_density2(m$draw, m$hp, numeric(0), 0:2, 0, 1)), c(0L, 3L))
})

test_that("a component drawn with an infinite variance has density 0 instead of making the mixture NaN", {
  # Draws hold sigma2 = Inf with a mean of +-Inf when a precision drawn for an empty
  # component underflows to 0.
  x <- c(-2, 0, 1.5)
  draw <- list(w = c(0.3, 0.7), mu = c(Inf, 0.5), sigma2 = c(Inf, 2))
  expect_equal(d1(draw, list(K = 2, kernel = "Gaussian"), x), 0.7 * dnorm(x, 0.5, sqrt(2)))
  mu <- matrix(c(-Inf, 1e300, 0, 0.2, 1, -1), 3)
  s2 <- matrix(c(Inf, 2, Inf, 0.5, 1, 3), 3)
  mg <- list(w = c(0.4, 0.6), mu = mu, sigma2 = s2)
  hp <- list(K = 2, kernel = "MGaussian", dense = FALSE)
  expect_equal(d1(mg, hp, x, 0), 0.6 * dnorm(x, 0.2, sqrt(0.5)))
  expect_equal(d1(mg, hp, x, 1), 0.4 * dnorm(x, 1e300, sqrt(2)) + 0.6 * dnorm(x, 1, 1))
  expect_equal(posterior_density2(mg, hp, x, x[1:2], 0, 1),
               0.6 * outer(dnorm(x, 0.2, sqrt(0.5)), dnorm(x[1:2], 1, 1)))

  # such draws from a fit whose baseline lets the variances explode
  set.seed(3)
  fit <- torvane(c(rnorm(20, -2), rnorm(20, 3)), 5, specify_model("Gaussian", alpha0 = 0.001, beta0 = 1),
                 specify_sampler(gibbs = TRUE), n_iter = 40, burnin = 10, step = 0, return_atoms = TRUE)
  expect_true(any(vapply(fit$atoms, function(a) any(is.infinite(a$sigma2)), TRUE)))
  f <- vapply(fit$atoms, function(a) d1(a, fit$hyperpars, x), numeric(3))
  expect_true(all(is.finite(f) & f > 0))
})

test_that("draws at the edges of double precision give the limiting densities, never NaN", {
  # Fits store an infinite Poisson rate for an empty component under a vague baseline
  # (alpha0 = 1000, beta0 = 1e-307 gives one in every draw), the smallest normal double
  # for variances and baseline values that would fall below it; older or hand-built
  # draws may hold a variance of 0. The limits: an infinite rate or spread adds
  # nothing, a zero spread is a point mass (Inf at its centre, 0 elsewhere).
  dmin <- .Machine$double.xmin
  x <- c(-1, 0.5, 2)
  k <- c(0, 1, 2, -1)
  g1 <- function(draw, hp, grid = x, dim = 0) d1(draw, hp, grid, dim)
  mix <- function(w, ...) Reduce(`+`, Map(`*`, w, list(...)))
  gauss <- list(K = 2, kernel = "Gaussian")
  nig <- function(...) modifyList(list(K = 0, kernel = "Gaussian", mu0 = 0.5, lambda0 = 1, alpha0 = 2, beta0 = 1),
                                  list(...))
  pois_new <- function(...) modifyList(list(K = 0, kernel = "Poisson"), list(...))
  diag2 <- function(s2) list(w = c(0.3, 0.7), mu = matrix(c(0.5, -1, 0, 0), 2), sigma2 = matrix(c(s2, s2, 1, 1), 2))
  mgd <- list(K = 2, kernel = "MGaussian", D = 2, dense = FALSE)
  # two components (weights 0.3 and 0.5) and, when K = 0, the new cluster (0.2)
  dense <- function(P1, mu1 = c(0.5, -1), K = 0) list(w = c(0.3, 0.5, if (K == 0) 0.2), mu = matrix(c(mu1, 0, 0), 2),
                                                      Prec = array(c(P1, diag(2)), c(2, 2, 2)))
  dense_hp <- function(lambda0) list(K = 0, kernel = "MGaussian", D = 2, dense = TRUE, mu0 = matrix(c(0, 0)),
                                     lambda0 = lambda0, alpha0 = 3, B0 = 5 * diag(2))
  sph_hp <- list(K = 0, kernel = "MGaussian", D = 2, dense = FALSE, sigma2 = 1, mu0 = matrix(c(0, 0)), lambda0 = 0)
  dense2 <- modifyList(dense_hp(1), list(K = 2))
  # A new cluster with alpha0 - D + 1 = 0.02 degrees of freedom decays only as a power
  # of the distance from mu0, so it is a double far beyond where the squared distance
  # overflows; those rows compare logarithms, as expect_equal would take any densities
  # below its tolerance for equal (0 included).
  heavy_hp <- function(B0) list(K = 0, kernel = "MGaussian", D = 2, dense = TRUE, mu0 = matrix(c(0, 0)), lambda0 = 1,
                                alpha0 = 1.02, B0 = B0)
  # one coordinate with B0 = b I: a Student-t with 2 nh = 0.02 degrees of freedom and squared scale 2 b / 0.02
  heavy1 <- function(b, x) log(g1(dense(diag(2)), heavy_hp(b * diag(2)), x))
  heavy1_exact <- function(b, x) log(0.2) + ldt_nig(x, 0, 1, 0.01, b / 2)
  # two coordinates with B0 = b [[1, r], [r, 1]]: scale matrix S = 2 B0, density
  # nh / (pi sqrt(det S)) (1 + w' S^-1 w)^-(nh + 1), the distance from its logarithm
  heavy2_exact <- function(u, z, b, r) {
    lq <- log(u^2 - 2 * r * u * z + z^2) - log1p(-r^2) - log(2 * b)
    log(0.2 * 0.01 / pi) - log(2 * b) - 0.5 * log1p(-r^2) - 1.01 * (lq + log1p(exp(-lq)))
  }
  # the weakest direction of a precision formed as M M^T below rounding of the
  # strongest: inv() gives a variance of about 1e-15 there, or fails outright
  lost <- 1e30 * matrix(c(1, 1, 1, 1 + 2^-52), 2)
  xg <- c(0.5, 2, 1e300)
  yg <- c(-1, 0)
  cases <- list(
    list("Poisson rate Inf",
         g1(list(w = c(0.2, 0.5, 0.3), lambda = c(Inf, 4, 3)), list(K = 3, kernel = "Poisson"), k),
         mix(c(0.5, 0.3), dpois(k, 4), dpois(k, 3))),
    list("Poisson new cluster, beta0 = 0",
         g1(list(w = c(0.6, 0.4), lambda = 2), pois_new(alpha0 = 1, beta0 = 0), k), 0.6 * dpois(k, 2)),
    list("Poisson new cluster, alpha0 = 0",
         g1(list(w = c(0.6, 0.4), lambda = 2), pois_new(alpha0 = 0, beta0 = 1), k),
         0.6 * dpois(k, 2) + 0.4 * (k == 0)),
    list("Poisson new cluster, beta0 = Inf",
         g1(list(w = c(0.6, 0.4), lambda = 2), pois_new(alpha0 = 3, beta0 = Inf), k),
         0.6 * dpois(k, 2) + 0.4 * (k == 0)),
    list("Gaussian sigma2 = 0",
         g1(list(w = c(0.3, 0.7), mu = c(0.5, 0), sigma2 = c(0, 1)), gauss), c(0.7 * dnorm(-1), Inf, 0.7 * dnorm(2))),
    list("Gaussian sigma2 = 0 with weight 0",
         g1(list(w = c(0, 1), mu = c(0.5, 0), sigma2 = c(0, 1)), gauss), dnorm(x)),
    list("Gaussian sigma2 = DBL_MIN",
         g1(list(w = c(0.3, 0.7), mu = c(0.5, 0), sigma2 = c(dmin, 1)), gauss),
         mix(c(0.3, 0.7), dnorm(x, 0.5, sqrt(dmin)), dnorm(x))),
    list("Gaussian new cluster, lambda0 = 0",
         g1(list(w = c(0.6, 0.4), mu = 0, sigma2 = 1), nig(lambda0 = 0)), 0.6 * dnorm(x)),
    list("Gaussian new cluster, beta0 = 0",
         g1(list(w = c(0.6, 0.4), mu = 0, sigma2 = 1), nig(beta0 = 0)), c(0.6 * dnorm(-1), Inf, 0.6 * dnorm(2))),
    # a sampled beta0 in the subnormals: 1 / (2 beta0 (1 + 1 / lambda0)) overflows, but
    # the scale is not 0: the density is 1.25e161 at mu0 and at 1e-200 from it, 0 at +-1
    list("Gaussian new cluster, subnormal beta0 taken for a point mass",
         g1(list(w = c(0.9, 0.1), mu = 0, sigma2 = 1), nig(mu0 = 0, lambda0 = 14.6, alpha0 = 364, beta0 = 3.46e-323),
            c(-1, 0, 1e-200, 1)),
         0.9 * dnorm(c(-1, 0, 1e-200, 1)) + 0.1 * exp(ldt_nig(c(-1, 0, 1e-200, 1), 0, 14.6, 364, 3.46e-323))),
    list("MGaussian diagonal new cluster, subnormal beta0 taken for a point mass, two coordinates",
         posterior_density2(list(w = c(0.9, 0.1), mu = matrix(0, 2), sigma2 = matrix(1, 2)),
                            list(K = 0, kernel = "MGaussian", dense = FALSE, mu0 = matrix(0, 2), lambda0 = 14.6,
                                 alpha0 = 364, beta0 = 3.46e-323), c(1e-200, 1), c(1e-160, 0), 0, 1),
         0.9 * outer(dnorm(c(1e-200, 1)), dnorm(c(1e-160, 0))) +
           0.1 * exp(outer(ldt_nig(c(1e-200, 1), 0, 14.6, 364, 3.46e-323),
                           ldt_nig(c(1e-160, 0), 0, 14.6, 364, 3.46e-323), `+`))),
    list("Gaussian new cluster, lambda0 = beta0 = DBL_MIN",
         g1(list(w = c(0.6, 0.4), mu = 0, sigma2 = 1), nig(lambda0 = dmin, beta0 = dmin)),
         0.6 * dnorm(x) + 0.4 * dt_nig(x, 0.5, dmin, 2, dmin)),
    # the new cluster's variance sigma2 (1 + 1 / lambda0) is 0: a point mass at mu0
    list("Gaussian known variance 0, new cluster lost at mu0",
         g1(list(w = c(0.6, 0.4), mu = 0), list(K = 0, kernel = "Gaussian", sigma2 = 0, mu0 = 0.5, lambda0 = 1)),
         c(0, Inf, 0)),
    list("MGaussian spherical variance 0, new cluster lost at mu0",
         g1(list(w = c(0.6, 0.4), mu = matrix(0, 2)), modifyList(sph_hp, list(sigma2 = 0, mu0 = matrix(0.5, 2),
                                                                             lambda0 = 1))),
         c(0, Inf, 0)),
    list("Gaussian known variance, new cluster, lambda0 = 0",
         g1(list(w = c(0.6, 0.4), mu = 0), list(K = 0, kernel = "Gaussian", sigma2 = 1, mu0 = 0, lambda0 = 0),
            c(x, 1e300)), 0.6 * dnorm(c(x, 1e300))),
    list("MGaussian diagonal sigma2 = 0, one coordinate",
         g1(diag2(0), mgd, dim = 1), c(Inf, 0.7 * dnorm(c(0.5, 2)))),
    list("MGaussian diagonal sigma2 = 0, two coordinates",
         posterior_density2(diag2(0), mgd, c(0.5, 2), yg, 0, 1),
         0.7 * outer(dnorm(c(0.5, 2)), dnorm(yg)) + matrix(c(Inf, 0, 0, 0), 2)),
    list("MGaussian diagonal sigma2 = DBL_MIN, two coordinates",
         posterior_density2(diag2(dmin), mgd, c(0.5, 2), yg, 0, 1),
         0.3 * outer(dnorm(c(0.5, 2), 0.5, sqrt(dmin)), dnorm(yg, -1, sqrt(dmin))) +
           0.7 * outer(dnorm(c(0.5, 2)), dnorm(yg))),
    list("MGaussian spherical, new cluster, lambda0 = 0",
         posterior_density2(list(w = c(0.6, 0.4), mu = matrix(0, 2)), sph_hp, xg, yg, 0, 1),
         0.6 * outer(dnorm(xg), dnorm(yg))),
    list("MGaussian dense, mean Inf",
         posterior_density2(dense(diag(2), c(Inf, -Inf), K = 2), modifyList(dense_hp(1), list(K = 2)), xg, yg, 0, 1),
         0.5 * outer(dnorm(xg), dnorm(yg))),
    list("MGaussian dense, precision 1e300",
         posterior_density2(dense(1e300 * diag(2), K = 2), modifyList(dense_hp(1), list(K = 2)), xg, yg, 0, 1),
         0.3 * outer(dnorm(xg, 0.5, 1e-150), dnorm(yg, -1, 1e-150)) + 0.5 * outer(dnorm(xg), dnorm(yg))),
    list("MGaussian dense, new cluster, lambda0 = DBL_MIN",
         posterior_density2(dense(diag(2)), dense_hp(dmin), xg, yg, 0, 1),
         mix(c(0.3, 0.5), outer(dnorm(xg, 0.5), dnorm(yg, -1)), outer(dnorm(xg), dnorm(yg)))),
    list("MGaussian dense, new cluster, lambda0 = 0",
         g1(dense(diag(2)), dense_hp(0), xg), 0.3 * dnorm(xg, 0.5) + 0.5 * dnorm(xg)),
    # the scale factor (1 + lambda0) / lambda0 is Inf / Inf; it is 1: a Student-t with
    # alpha0 - D + 1 = 2 degrees of freedom and squared scale B0 / 2
    list("MGaussian dense, new cluster, lambda0 = Inf, one coordinate",
         g1(dense(diag(2)), dense_hp(Inf), xg),
         0.3 * dnorm(xg, 0.5) + 0.5 * dnorm(xg) + 0.2 * dt(xg / sqrt(2.5), 2) / sqrt(2.5)),
    list("MGaussian dense, new cluster, lambda0 = Inf, two coordinates",
         posterior_density2(dense(diag(2)), dense_hp(Inf), xg, yg, 0, 1),
         mix(c(0.3, 0.5), outer(dnorm(xg, 0.5), dnorm(yg, -1)), outer(dnorm(xg), dnorm(yg))) +
           0.2 * outer(xg, yg, function(u, z) (1 + (u^2 + z^2) / 5)^-2 / (5 * pi))),
    # d^2 / s overflows from |d| = 1.3e154 when s = 2, from 1.9e4 when s = 2e-300; with
    # s = 2e100 d^2 overflows where d^2 / s would not
    list("MGaussian dense, new cluster, d^2 / s overflowing far in the tail, one coordinate",
         c(heavy1(1, c(1e100, 1.4e154, 1e160, -1e298)), heavy1(1e-300, c(1e3, 1e5, -1e100)), heavy1(1e100, 1e155)),
         c(heavy1_exact(1, c(1e100, 1.4e154, 1e160, -1e298)), heavy1_exact(1e-300, c(1e3, 1e5, -1e100)),
           heavy1_exact(1e100, 1e155))),
    # the distance overflows from |u| / sd = 1.3e154, with sd = 1.4e-10 here
    list("MGaussian dense, new cluster, Mahalanobis distance overflowing far in the tail, two coordinates",
         log(posterior_density2(dense(diag(2)), heavy_hp(1e-20 * matrix(c(1, 0.5, 0.5, 1), 2)), c(1e100, 1e150, -3e150),
                                c(3e149, 0), 0, 1)),
         outer(c(1e100, 1e150, -3e150), c(3e149, 0), heavy2_exact, b = 1e-20, r = 0.5)),
    # a direction lost to rounding has an unbounded variance: the component adds nothing
    list("MGaussian dense, a direction lost to rounding, one coordinate",
         g1(dense(lost, K = 2), dense2, xg), 0.5 * dnorm(xg)),
    list("MGaussian dense, a direction lost to rounding, two coordinates",
         posterior_density2(dense(lost, K = 2), dense2, xg, yg, 0, 1), 0.5 * outer(dnorm(xg), dnorm(yg))),
    list("MGaussian dense, a singular precision, one coordinate",
         g1(dense(matrix(2, 2, 2), K = 2), dense2, xg, dim = 1), 0.5 * dnorm(xg)),
    list("MGaussian dense, a singular precision, two coordinates",
         posterior_density2(dense(matrix(2, 2, 2), K = 2), dense2, xg, yg, 0, 1), 0.5 * outer(dnorm(xg), dnorm(yg))),
    # 0.5 / (vx vy) underflows to 0 while vy u^2 overflows: the product of the two
    # coordinates' densities, of which the second component's is negligible here
    list("MGaussian diagonal, variances whose product underflows the plain form",
         posterior_density2(list(w = c(0.5, 0.5), mu = cbind(c(0, 0), c(8.7e146, 7.9e92)),
                                 sigma2 = cbind(c(1, 1), c(1.78e292, 1.45e184))), mgd, c(-1, 0, 1), c(0, 1), 0, 1),
         0.5 * outer(dnorm(c(-1, 0, 1)), dnorm(c(0, 1)))),
    # sigma2 = 0: point masses at the means and at mu0, where the plain form is Inf - Inf
    list("MGaussian spherical sigma2 = 0, two coordinates",
         posterior_density2(list(w = c(0.6, 0.4), mu = matrix(c(0.5, -1), 2)),
                            modifyList(sph_hp, list(sigma2 = 0, lambda0 = 1)), c(0.5, 0), yg, 0, 1),
         matrix(c(Inf, 0, 0, Inf), 2))
  )
  for (cs in cases) {
    expect_false(anyNA(cs[[2]]), info = cs[[1]])
    expect_equal(as.vector(cs[[2]]), as.vector(cs[[3]]), info = cs[[1]])
  }
})

test_that("a dense fit far from mu0 gives densities instead of inv() errors and NaN", {
  # Data 1e10 from mu0: the drawn precision of the component holding them has a
  # direction about 1e-20 times weaker than the other, which the stored matrix loses
  # to rounding (singular, or with an inverse that holds a negative variance or
  # noise). That component's variance in both coordinates is unbounded, and the empty
  # ones sit near mu0, so every density is 0 this far out.
  set.seed(1)
  Y <- matrix(rnorm(40), 20) + 1e10
  Y[seq(1, 20, 2), ] <- Y[seq(1, 20, 2), ] + 4
  set.seed(101)
  fit <- torvane_off_scale(Y, K = 5, specify_model("MGaussian", dense = TRUE, alpha0 = 3), specify_sampler(gibbs = TRUE),
                           n_iter = 200, burnin = 50, step = 0, return_atoms = TRUE)
  g <- seq(1e10 - 3, 1e10 + 7, length.out = 30)
  f <- vapply(fit$atoms, function(a) c(d1(a, fit$hyperpars, g, 0), d1(a, fit$hyperpars, g, 1),
                                        posterior_density2(a, fit$hyperpars, g, g[1:4], 0, 1)), numeric(180))
  expect_identical(sum(f != 0 | is.na(f)), 0L)
})

test_that("a dense precision with a lost direction keeps the coordinates the direction misses, and bad slices are named", {
  # coordinates 2 and 3 (1-based) share a direction without precision; coordinate 1
  # is apart from it
  A <- matrix(2, 2, 2)
  P <- matrix(0, 3, 3)
  P[1, 1] <- 4
  P[2:3, 2:3] <- A
  hp <- list(K = 1, kernel = "MGaussian", D = 3, dense = TRUE)
  one <- list(w = 1, mu = matrix(c(0.5, 0, 0)), Prec = array(P, c(3, 3, 1)))
  x <- c(0, 0.5, 1)
  expect_equal(d1(one, hp, x, 0), dnorm(x, 0.5, 0.5))
  expect_equal(d1(one, hp, x, 2), c(0, 0, 0))
  expect_equal(posterior_density2(one, hp, x, x[1:2], 0, 1), matrix(0, 3, 2))
  # interleaved: the lost direction in coordinates 2 and 4, the block of 1 and 3 intact
  P4 <- matrix(0, 4, 4)
  P4[c(1, 3), c(1, 3)] <- matrix(c(2, 1, 1, 2), 2)
  P4[c(2, 4), c(2, 4)] <- A
  four <- list(w = 1, mu = matrix(0, 4), Prec = array(P4, c(4, 4, 1)))
  hp4 <- modifyList(hp, list(D = 4))
  expect_equal(as.vector(posterior_density2(four, hp4, 0, 0, 0, 2)), 1 / (2 * pi * sqrt(1 / 3)))
  expect_equal(d1(four, hp4, x, 2), dnorm(x, 0, sqrt(2 / 3)))
  expect_equal(as.vector(posterior_density2(four, hp4, 0, 0, 0, 1)), 0)

  # slices that are no precision matrices, from hand-built draws
  head <- "'Prec' of the draw must hold symmetric positive semi-definite precision matrices; "
  bad <- list(list(matrix(c(1, 2, 0, 1), 2), "slice 2 is not symmetric: entries [2, 1] and [1, 2] differ."),
              list(matrix(c(1, 2, 2, 1), 2), "slice 2 is not positive semi-definite."),
              list(matrix(c(1, NaN, NaN, 1), 2), "slice 2 holds a value that is not finite."),
              list(diag(c(1, -1)), "slice 2 has a negative diagonal entry."))
  hp2 <- list(K = 2, kernel = "MGaussian", D = 2, dense = TRUE)
  for (b in bad) {
    draw <- list(w = c(0.5, 0.5), mu = matrix(0, 2, 2), Prec = array(c(diag(2), b[[1]]), c(2, 2, 2)))
    expect_error(d1(draw, hp2, 0, 1), paste0(head, b[[2]]), fixed = TRUE)
    expect_error(posterior_density2(draw, hp2, 0, 0, 0, 1), paste0(head, b[[2]]), fixed = TRUE)
  }
  expect_error(d1(list(w = 1, mu = matrix(0, 2), Prec = array(1, c(2, 3, 1))), hp2, 0, 0),
               "'Prec' of the draw must hold square precision matrices; its slices are 2 x 3.", fixed = TRUE)
})
