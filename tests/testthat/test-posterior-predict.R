# predict() of a fit: its densities against the density routines and against
# textbook densities written here, the rows it predicts when given none, the most
# probable cluster, empty newdata and the abbreviations of 'type'.

# A fit of hand-made draws, as predict() reads one: the draws, the fixed settings and
# the data (for their width); a Pitman-Yor fit has a cluster count per draw.
hand_fit <- function(draws, hp, y) {
  structure(list(log_p = numeric(length(draws)), hyperpars = hp,
                 K = if (identical(hp$K, 0)) rep(1, length(draws)), atoms = draws, y = y), class = "torvane")
}

# Two Pitman-Yor draws of a multivariate Gaussian in D coordinates (two components
# each, the last weight the new cluster's) for each covariance form.
mg_forms <- function(D) {
  mu1 <- matrix(c(0, 1, -1, 2, -0.5, 0.3)[seq_len(2 * D)], D)
  mu2 <- mu1 + 0.7
  P <- list(matrix(c(2, 0.8, 0.3, 0.8, 1.5, 0.2, 0.3, 0.2, 1), 3)[1:D, 1:D], diag(c(0.5, 4, 1))[1:D, 1:D])
  B0 <- matrix(c(1.5, 0.3, 0.1, 0.3, 1, -0.2, 0.1, -0.2, 2), 3)[1:D, 1:D]
  mu0 <- matrix(c(0.2, -0.1, 0)[1:D])
  s2 <- matrix(c(0.5, 1, 2, 0.3, 0.8, 1.2)[seq_len(2 * D)], D)
  w <- list(matrix(c(0.45, 0.35, 0.2)), matrix(c(0.3, 0.6, 0.1)))
  list(
    dense = list(draws = list(list(w = w[[1]], mu = mu1, Prec = array(c(P[[1]], P[[2]]), c(D, D, 2))),
                              list(w = w[[2]], mu = mu2, Prec = array(c(P[[2]], 2 * P[[1]]), c(D, D, 2)))),
                 hp = list(K = 0, kernel = "MGaussian", D = D, dense = TRUE, mu0 = mu0, lambda0 = 0.4,
                           alpha0 = 7, B0 = B0)),
    spherical = list(draws = list(list(w = w[[1]], mu = mu1), list(w = w[[2]], mu = mu2)),
                     hp = list(K = 0, kernel = "MGaussian", D = D, dense = FALSE, sigma2 = 0.7, mu0 = mu0,
                               lambda0 = 0.4)),
    diagonal = list(draws = list(list(w = w[[1]], mu = mu1, sigma2 = s2), list(w = w[[2]], mu = mu2, sigma2 = 2 * s2)),
                    hp = list(K = 0, kernel = "MGaussian", D = D, dense = FALSE, mu0 = mu0, lambda0 = 0.4,
                              alpha0 = 2.5, beta0 = 0.9))
  )
}

# Textbook log densities: multivariate Normal and t (nu degrees of freedom, scale Sigma).
ldmvnorm <- function(x, mu, Sigma) {
  d <- length(x)
  -0.5 * (d * log(2 * pi) + determinant(Sigma)$modulus + sum((x - mu) * solve(Sigma, x - mu)))
}
ldmvt <- function(x, mu, Sigma, nu) {
  d <- length(x)
  lgamma((nu + d) / 2) - lgamma(nu / 2) - d / 2 * log(nu * pi) - 0.5 * determinant(Sigma)$modulus -
    (nu + d) / 2 * log1p(sum((x - mu) * solve(Sigma, x - mu)) / nu)
}

test_that("predict's densities are the density routines' at the rows, and the textbook densities", {
  rows2 <- cbind(c(-1.2, 0, 0.4, 2.5, 9), c(0.3, -0.8, 1.1, 2, -7))
  for (form in names(mg_forms(2))) {
    m <- mg_forms(2)[[form]]
    fit <- hand_fit(m$draws, m$hp, matrix(0, 3, 2))
    routine <- vapply(seq_len(nrow(rows2)), function(i) {
      mean(vapply(m$draws, function(d) posterior_density2(d, m$hp, rows2[i, 1], rows2[i, 2], 0, 1)[1, 1], 0))
    }, 0)
    expect_equal(predict(fit, rows2), routine, tolerance = 1e-12, info = form)
    # one column of the same draws against posterior_density1
    one <- lapply(m$draws, function(d) {
      d$mu <- d$mu[1, , drop = FALSE]
      if (!is.null(d$Prec)) d$Prec <- array(1 / vapply(1:2, function(k) solve(d$Prec[, , k])[1, 1], 0), c(1, 1, 2))
      if (!is.null(d$sigma2)) d$sigma2 <- d$sigma2[1, , drop = FALSE]
      d
    })
    hp1 <- m$hp
    hp1$mu0 <- hp1$mu0[1, , drop = FALSE]
    if (!is.null(hp1$B0)) hp1$B0 <- hp1$B0[1, 1, drop = FALSE]
    hp1$D <- 1
    routine1 <- rowMeans(sapply(one, function(d) posterior_density1(d, hp1, rows2[, 1], 0)))
    expect_equal(predict(hand_fit(one, hp1, matrix(0, 3, 1)), rows2[, 1, drop = FALSE]), routine1, tolerance = 1e-12,
                 info = form)
  }
  # three coordinates at once: Normal components and the baseline's prior predictive
  rows3 <- rbind(c(-1, 0.5, 0.2), c(0.3, 1.7, -1), c(4, -3, 2))
  new_cluster <- list(
    dense = function(x, hp) ldmvt(x, hp$mu0, hp$B0 * (1 + hp$lambda0) / (hp$lambda0 * (hp$alpha0 - 2)), hp$alpha0 - 2),
    spherical = function(x, hp) ldmvnorm(x, hp$mu0, diag(hp$sigma2 * (1 + 1 / hp$lambda0), 3)),
    diagonal = function(x, hp) sum(log(dt_nig(x, hp$mu0, hp$lambda0, hp$alpha0, hp$beta0)))
  )
  covariance <- list(dense = function(d, k) solve(d$Prec[, , k]), spherical = function(d, k) diag(0.7, 3),
                     diagonal = function(d, k) diag(d$sigma2[, k]))
  for (form in names(mg_forms(3))) {
    m <- mg_forms(3)[[form]]
    textbook <- apply(rows3, 1, function(x) mean(vapply(m$draws, function(d) {
      w <- as.vector(d$w)
      sum(w[1:2] * exp(vapply(1:2, function(k) ldmvnorm(x, d$mu[, k], covariance[[form]](d, k)), 0))) +
        w[3] * exp(new_cluster[[form]](x, m$hp))
    }, 0)))
    expect_equal(predict(hand_fit(m$draws, m$hp, matrix(0, 3, 3)), rows3), textbook, tolerance = 1e-12, info = form)
  }
  # counts: Poisson against posterior_density1; Binomial and multivariate Bernoulli
  # against their textbook forms (the new cluster beta-binomial, and Bernoulli with the
  # baseline's mean)
  pd <- list(list(w = matrix(c(0.3, 0.5, 0.2)), lambda = matrix(c(0.5, 6))))
  php <- list(K = 0, kernel = "Poisson", alpha0 = 2, beta0 = 0.5)
  k <- c(0, 1, 4, 9, 30)
  expect_equal(predict(hand_fit(pd, php, 1:3), k), as.vector(posterior_density1(pd[[1]], php, k, 0)), tolerance = 1e-12)
  bd <- list(list(w = matrix(c(0.6, 0.3, 0.1)), theta = matrix(c(0.2, 0.9))))
  bhp <- list(K = 0, kernel = "Binomial", alpha0 = 1.5, beta0 = 2)
  sn <- cbind(c(0, 3, 5, 2), c(5, 5, 5, 8))
  beta_binomial <- exp(lchoose(sn[, 2], sn[, 1]) + lbeta(sn[, 1] + 1.5, sn[, 2] - sn[, 1] + 2) - lbeta(1.5, 2))
  expect_equal(predict(hand_fit(bd, bhp, sn), sn),
               0.6 * dbinom(sn[, 1], sn[, 2], 0.2) + 0.3 * dbinom(sn[, 1], sn[, 2], 0.9) + 0.1 * beta_binomial,
               tolerance = 1e-12)
  theta <- matrix(c(0.9, 0.1, 0.5, 0.2, 0.7, 0), 3)
  ed <- list(list(w = matrix(c(0.5, 0.4, 0.1)), theta = theta))
  ehp <- list(K = 0, kernel = "MBernoulli", alpha0 = 1, beta0 = 3)
  X <- rbind(c(1, 0, 1), c(0, 0, 0), c(1, 1, 1))
  bern <- function(x, p) prod(ifelse(x == 1, p, 1 - p))
  expect_equal(predict(hand_fit(ed, ehp, X), X),
               apply(X, 1, function(x) 0.5 * bern(x, theta[, 1]) + 0.4 * bern(x, theta[, 2]) + 0.1 * bern(x, 0.25)),
               tolerance = 1e-12)
})

test_that("without newdata predict gives the fitted rows; type 'class' takes the most probable cluster or NA", {
  set.seed(2)
  y <- c(rnorm(20, -3, 0.6), rnorm(20, 3, 0.6), 15)
  fit <- torvane(y, 0, specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1), n_iter = 40,
                 burnin = 20, step = 0, return_atoms = TRUE, return_partitions = TRUE)
  expect_identical(predict(fit), predict(fit, y))
  expect_identical(predict(fit, NULL, type = "cluster"), predict(fit, y, type = "cluster"))
  truth <- factor(c(rep("left", 20), rep("right", 20), "far"))
  P <- predict(fit, type = "cluster", estimate = truth)
  expect_identical(colnames(P), c("far", "left", "right"))
  cls <- predict(fit, type = "class", estimate = truth)
  expect_s3_class(cls, "factor")
  expect_identical(levels(cls), levels(truth))
  best <- apply(P, 1, which.max)
  assigned <- apply(P, 1, max) >= attr(P, "unassigned")
  expect_identical(as.character(cls), ifelse(assigned, colnames(P)[best], NA))
  expect_identical(as.character(cls[1:40]), as.character(truth[1:40]))
  # a row far from every cluster is more likely to open one of its own: NA
  far <- predict(fit, c(-3, 40), type = "class", estimate = truth)
  expect_identical(as.character(far), c("left", NA))
  # the default estimate's clusters are numbered
  expect_true(all(predict(fit, c(-3, 3), type = "cla") %in% seq_len(5)))
})

test_that("empty newdata give empty results of every type", {
  X <- as.matrix(iris[seq(1, 150, by = 5), 1:4])
  set.seed(1)
  fit <- torvane(X, 2, specify_model("MGaussian"), n_iter = 10, burnin = 5, step = 0, return_atoms = TRUE,
                 return_partitions = TRUE)
  est <- rep(1:3, each = 10)
  for (empty in list(X[0, ], as.data.frame(X)[0, ])) {
    expect_identical(predict(fit, empty), numeric(0))
    P <- predict(fit, empty, type = "cluster", estimate = est)
    expect_identical(dim(P), c(0L, 3L))
    expect_identical(attr(P, "unassigned"), numeric(0))
    expect_identical(predict(fit, empty, type = "class", estimate = est), integer(0))
  }
  set.seed(1)
  one <- torvane(rnorm(20), 2, n_iter = 5, burnin = 0, step = 0, return_atoms = TRUE)
  expect_identical(predict(one, numeric(0)), numeric(0))
})
