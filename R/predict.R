# predict() of a fit: densities of rows under each parameter draw, and the
# probability of joining each estimated cluster.


# A baseline value: fixed ones are in hyperpars, sampled ones in each draw.
baseline_value <- function(draw, hp, name) {
  v <- hp[[name]]
  if (is.null(v)) v <- draw[[name]]
  if (is.null(v)) stop("The fit holds no baseline value '", name, "'.", call. = FALSE)
  v
}

# Log density of each row of X (m x width) under each component of one draw: an
# m x J matrix, with one more column (the new cluster's prior predictive) for a
# Pitman-Yor draw, whose weights have one more entry too.
component_log_densities <- function(draw, hp, X, kernel, pitman_yor) {
  w <- as.vector(draw$w)
  J <- length(w) - pitman_yor
  m <- nrow(X)
  L <- matrix(0, m, J + pitman_yor)
  base <- function(name) baseline_value(draw, hp, name)
  if (kernel == "Gaussian") {
    x <- X[, 1]
    mu <- as.vector(draw$mu)
    known <- !is.null(hp[["sigma2"]])
    s2 <- if (known) rep(hp[["sigma2"]], J) else as.vector(draw$sigma2)
    for (k in seq_len(J)) L[, k] <- stats::dnorm(x, mu[k], sqrt(s2[k]), log = TRUE)
    if (pitman_yor) {
      mu0 <- base("mu0")
      q <- 1 / base("lambda0") + 1
      L[, J + 1] <- if (known) stats::dnorm(x, mu0, sqrt(hp[["sigma2"]] * q), log = TRUE) else
        student_t_log(x, mu0, base("alpha0"), base("beta0"), q)
    }
  } else if (kernel == "Poisson") {
    x <- X[, 1]
    r <- as.vector(draw$lambda)
    for (k in seq_len(J)) L[, k] <- stats::dpois(x, r[k], log = TRUE)
    if (pitman_yor) {
      b0 <- base("beta0")
      L[, J + 1] <- stats::dnbinom(x, size = base("alpha0"), prob = b0 / (1 + b0), log = TRUE)
    }
  } else if (kernel == "Binomial") {
    s <- X[, 1]
    N <- X[, 2]
    th <- as.vector(draw$theta)
    for (k in seq_len(J)) L[, k] <- stats::dbinom(s, N, th[k], log = TRUE)
    if (pitman_yor) {
      a0 <- base("alpha0")
      b0 <- base("beta0")
      L[, J + 1] <- lchoose(N, s) + lbeta(s + a0, N - s + b0) - lbeta(a0, b0)
    }
  } else if (kernel == "MBernoulli") {
    th <- as.matrix(draw$theta)
    ones <- t(X) == 1
    for (k in seq_len(J)) L[, k] <- colSums(ifelse(ones, log(th[, k]), log1p(-th[, k])))
    if (pitman_yor) {
      a0 <- base("alpha0")
      b0 <- base("beta0")
      p <- a0 / (a0 + b0)
      L[, J + 1] <- colSums(ifelse(ones, log(p), log1p(-p)))
    }
  } else if (kernel == "MGaussian") {
    D <- ncol(X)
    mu <- as.matrix(draw$mu)
    Xt <- t(X)
    if (isTRUE(hp[["dense"]])) {
      Prec <- draw$Prec
      for (k in seq_len(J)) {
        U <- tryCatch(chol(Prec[, , k]), error = function(e) NULL)
        # A precision that is not numerically positive definite has a direction of no
        # precision: the limit of an unbounded covariance, density 0.
        L[, k] <- if (is.null(U)) -Inf else
          -0.5 * D * log(2 * pi) + sum(log(diag(U))) - 0.5 * colSums((U %*% (Xt - mu[, k]))^2)
      }
      if (pitman_yor) {
        nu <- base("alpha0") - D + 1
        S <- as.matrix(base("B0")) * (1 + base("lambda0")) / base("lambda0")
        U <- chol(S)
        z <- backsolve(U, Xt - as.vector(base("mu0")), transpose = TRUE)
        L[, J + 1] <- lgamma((nu + D) / 2) - lgamma(nu / 2) - 0.5 * D * log(pi) - sum(log(diag(U))) -
          (nu + D) / 2 * log1p(colSums(z^2))
      }
    } else if (!is.null(hp[["sigma2"]])) {
      s2 <- hp[["sigma2"]]
      for (k in seq_len(J)) L[, k] <- colSums(stats::dnorm(Xt, mu[, k], sqrt(s2), log = TRUE))
      if (pitman_yor) {
        q <- 1 / base("lambda0") + 1
        L[, J + 1] <- colSums(stats::dnorm(Xt, as.vector(base("mu0")), sqrt(s2 * q), log = TRUE))
      }
    } else {
      s2 <- as.matrix(draw$sigma2)
      for (k in seq_len(J)) L[, k] <- colSums(stats::dnorm(Xt, mu[, k], sqrt(s2[, k]), log = TRUE))
      if (pitman_yor) {
        q <- 1 / base("lambda0") + 1
        L[, J + 1] <- colSums(student_t_log(Xt, as.vector(base("mu0")), base("alpha0"), base("beta0"), q))
      }
    }
  }
  L
}

# The Student-t prior predictive of a Normal-Inverse-Gamma baseline (2 alpha0 degrees
# of freedom, squared scale beta0 q / alpha0), as the density routines take it.
student_t_log <- function(x, mu0, alpha0, beta0, q) {
  A <- lgamma(alpha0 + 0.5) - lgamma(alpha0) - 0.5 * log(2 * pi * beta0 * q)
  A - (alpha0 + 0.5) * log(1 / (2 * beta0 * q) * (x - mu0)^2 + 1)
}

# newdata as an m x width numeric matrix, refused by name where it cannot be one.
new_rows <- function(fit, newdata) {
  width <- data_width(fit)
  kernel <- fit_kernel(fit)
  what <- switch(kernel, MGaussian = , MBernoulli = "columns, as the data of the fit",
                 Binomial = "columns (successes and trials), as the data of the fit",
                 "column (or a vector)")
  if (is.data.frame(newdata)) newdata <- as.matrix(newdata)
  if (!(is.numeric(newdata) || is.logical(newdata)))
    stop("'newdata' must be numeric; it is of type ", typeof(newdata), ".", call. = FALSE)
  X <- if (is.null(dim(newdata))) {
    if (width != 1)
      stop("'newdata' must be a matrix with ", width, " ", what, "; it is a vector.", call. = FALSE)
    matrix(as.numeric(newdata), ncol = 1)
  } else {
    if (length(dim(newdata)) != 2 || ncol(newdata) != width)
      stop("'newdata' must have ", width, " ", what, "; it has ",
           if (length(dim(newdata)) == 2) ncol(newdata) else paste(dim(newdata), collapse = " x "), ".",
           call. = FALSE)
    matrix(as.numeric(newdata), nrow = nrow(newdata))
  }
  if (any(!is.finite(X))) stop("'newdata' must hold finite numbers.", call. = FALSE)
  if (kernel %in% c("Poisson", "Binomial") && any(X < 0 | X != round(X)))
    stop("'newdata' must hold counts (whole numbers from 0) for the ", kernel, " kernel.", call. = FALSE)
  if (kernel == "Binomial" && any(X[, 1] > X[, 2]))
    stop("'newdata' must hold no more successes than trials in a row.", call. = FALSE)
  if (kernel == "MBernoulli" && any(X != 0 & X != 1))
    stop("'newdata' must hold 0 and 1 only for the MBernoulli kernel.", call. = FALSE)
  X
}

# Refusals shared by predict() and the density plot.
check_draws <- function(fit, what) {
  if (fit_kernel(fit) == "partition")
    stop(what, " has no density for the partition model (kernel \"partition\"), which models no data.",
         call. = FALSE)
  if (is.null(fit$atoms))
    stop(what, " needs the fit's parameter draws: refit with return_atoms = TRUE.", call. = FALSE)
  if (!length(fit$atoms)) stop(what, " needs at least one stored iteration; the fit has none.", call. = FALSE)
}

# Per-draw log weights plus log densities, m x (J [+ 1]), and their log-sum per row.
draw_scores <- function(draw, hp, X, kernel, pitman_yor) {
  L <- component_log_densities(draw, hp, X, kernel, pitman_yor)
  L <- L + rep(log(as.vector(draw$w)), each = nrow(L))
  top <- L[, 1]
  for (k in seq_len(ncol(L))[-1]) top <- pmax(top, L[, k])
  top[!is.finite(top)] <- 0
  list(L = L, total = top + log(rowSums(exp(L - top))))
}

predict.torvane <- function(object, newdata, type = c("density", "cluster"), estimate = NULL, ...) {
  fit <- object
  if (missing(type)) type <- "density"
  if (!is.character(type) || length(type) != 1 || is.na(type) || !(type %in% c("density", "cluster")))
    stop("'type' must be \"density\" or \"cluster\".", call. = FALSE)
  check_draws(fit, "predict()")
  if (missing(newdata)) stop("'newdata' is missing: give the rows to predict.", call. = FALSE)
  X <- new_rows(fit, newdata)
  kernel <- fit_kernel(fit)
  py <- is_pitman_yor(fit)
  hp <- fit$hyperpars
  draws <- fit$atoms
  S <- length(draws)
  m <- nrow(X)
  if (type == "density") {
    dens <- numeric(m)
    for (s in seq_len(S)) dens <- dens + exp(draw_scores(draws[[s]], hp, X, kernel, py)$total)
    return(dens / S)
  }
  if (!has_partitions(fit))
    stop("predict(type = \"cluster\") needs the fit's stored partitions: refit with return_partitions = TRUE.",
         call. = FALSE)
  labels <- estimate_labels(fit, estimate, "predict(type = \"cluster\")")
  k <- max(labels)
  slot_labels <- attr(fit, "atom_labels")
  if (py && length(slot_labels) != S)
    stop("This fit does not record how its draws' components line up with its partitions; refit it.",
         call. = FALSE)
  P <- matrix(0, m, k)
  other <- numeric(m)
  for (s in seq_len(S)) {
    sc <- draw_scores(draws[[s]], hp, X, kernel, py)
    p <- exp(sc$L - sc$total)
    J <- ncol(p) - py
    slot <- if (py) match(fit$c[s, ], slot_labels[[s]]) else fit$c[s, ] + 1
    counts <- matrix(tabulate(slot + J * (labels - 1L), J * k), J, k)
    size <- rowSums(counts)
    held <- size > 0
    P <- P + p[, which(held), drop = FALSE] %*% (counts[held, , drop = FALSE] / size[held])
    other <- other + rowSums(p[, c(which(!held), if (py) J + 1), drop = FALSE])
  }
  P <- P / S
  colnames(P) <- seq_len(k)
  attr(P, "unassigned") <- other / S
  P
}

