# summary(), plot() and predict() for a fit, and the helpers they share.
#
# How draws and partitions line up. Row s of a fit's stored partitions ("c") and
# element s of its draws ("atoms") come from the same stored iteration. In a finite
# mixture, label l of "c" (0-based) is component l + 1 of the draw. In a Pitman-Yor
# mixture "c" holds cluster labels and a draw lists its components by slot; the fit
# records the label of each slot of draw s in attr(fit, "atom_labels")[[s]], and the
# draw's last weight belongs to the clusters not yet opened.

is_pitman_yor <- function(fit) !is.null(fit[["K"]])

fit_kernel <- function(fit) {
  k <- fit$hyperpars[["kernel"]]
  if (is.null(k)) "partition" else k
}

stored_iterations <- function(fit) length(fit$log_p)

# Whether every stored iteration's allocation was kept (an n_iter x n "c"), as opposed
# to the final allocation only (an n x 1 "c"): what stored_partitions() accepts.
has_partitions <- function(fit) tryCatch({
  stored_partitions(fit)
  TRUE
}, error = function(e) FALSE)

n_observations <- function(fit) {
  y <- fit$y
  if (!is.null(dim(y))) nrow(y) else length(y)
}

# Columns of one observation: D for the multivariate kernels, 2 (successes, trials)
# for the Binomial kernel, 1 otherwise.
data_width <- function(fit) {
  y <- fit$y
  if (fit_kernel(fit) %in% c("MGaussian", "MBernoulli", "Binomial")) ncol(y) else 1L
}

# Whether the fit used split-and-merge moves: its description says so whenever they
# ran (the acceptance columns would too, but only when iterations were stored).
uses_split_merge <- function(fit) grepl("Split and Merge", attr(fit, "specifics"), fixed = TRUE)

# The one-line note of a Pitman-Yor chain without split-and-merge moves that held its
# single starting cluster at the start and after every iteration, warm-up included
# (recorded in attr(fit, "max_K_warmup")). NULL otherwise.
single_cluster_note <- function(fit) {
  if (!is_pitman_yor(fit) || uses_split_merge(fit)) return(NULL)
  warm <- attr(fit, "max_K_warmup")
  its <- attr(fit, "iterations")
  if (is.null(warm) || is.null(its) || its[["n_iter"]] + its[["burnin"]] == 0) return(NULL)
  if (warm != 1 || any(fit[["K"]] != 1)) return(NULL)
  paste("Note: the chain held its single starting cluster in every iteration; to check whether one",
        "cluster is what the posterior holds, refit with specify_sampler(SAM = TRUE) or from an initial",
        "partition.")
}

print.torvane <- function(x, ...) {
  cat("torvane fit:", attr(x, "specifics"), "\n")
  cat("Stored iterations:", length(x$log_p), "\n")
  note <- single_cluster_note(x)
  if (!is.null(note)) cat(note, "\n")
  invisible(x)
}

# The partition estimate the methods show when none is given: partition_estimate()
# with the VI loss under a fixed seed, so that summary(), plot() and predict() show
# the same clusters, and with the caller's random number stream left as it was.
default_estimate <- function(fit) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", seed, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env))
  set.seed(1L)
  partition_estimate(fit, loss = "VI")
}

# Labels 1..k of the estimate a method works with: `estimate` as given (a
# "torvane_partition" or one label per observation) or the default one.
estimate_labels <- function(fit, estimate, what) {
  n <- n_observations(fit)
  if (is.null(estimate)) {
    if (!has_partitions(fit))
      stop(what, " needs the fit's stored partitions for its partition estimate: refit with ",
           "return_partitions = TRUE, or give 'estimate'.", call. = FALSE)
    estimate <- default_estimate(fit)
  }
  labels <- if (inherits(estimate, "torvane_partition")) estimate$labels else estimate
  if (!is.numeric(labels) && !is.factor(labels))
    stop("'estimate' must be a partition estimate or one label per observation.", call. = FALSE)
  if (length(labels) != n || anyNA(labels))
    stop("'estimate' must give a label to each of the fit's ", n, " observations, without NA; it has ",
         length(labels), " labels", if (anyNA(labels)) ", some NA" else "", ".", call. = FALSE)
  match(labels, sort(unique(labels)))
}

# Number of occupied components or clusters per stored iteration, with what it was
# read from; NULL counts for a finite fit without stored partitions.
cluster_counts <- function(fit) {
  if (is_pitman_yor(fit)) return(list(counts = as.vector(fit[["K"]]), source = "clusters"))
  if (has_partitions(fit)) {
    P <- fit$c
    counts <- apply(P, 1L, function(p) length(unique(p)))
    return(list(counts = counts, source = "occupied components"))
  }
  list(counts = NULL, source = "occupied components")
}

# Effective sample size of a trace: coda's effectiveSize() where coda is installed,
# otherwise ess_monotone(). NA for a constant trace, which has none.
effective_size <- function(x) {
  x <- as.vector(x)
  if (length(x) < 2 || !(stats::var(x) > 0)) return(NA_real_)
  if (requireNamespace("coda", quietly = TRUE)) return(unname(coda::effectiveSize(x)))
  ess_monotone(x)
}

ess_method <- function() {
  if (requireNamespace("coda", quietly = TRUE)) "coda::effectiveSize" else "initial monotone sequence estimator"
}

# Geyer's (1992) initial monotone sequence estimator: n / tau, with tau = -1 + 2 times
# the sum of the sums of adjacent pairs of autocorrelations (rho_2m + rho_2m+1), taken
# while they are positive and made non-increasing. Autocorrelations by FFT.
ess_monotone <- function(x) {
  x <- as.vector(x)
  n <- length(x)
  if (n < 2) return(NA_real_)
  x <- x - mean(x)
  if (!any(x != 0)) return(NA_real_)
  N <- stats::nextn(2 * n)
  f <- stats::fft(c(x, numeric(N - n)))
  acov <- Re(stats::fft(Mod(f)^2, inverse = TRUE))[seq_len(n)] / (N * n)
  rho <- acov / acov[1]
  pairs <- floor(n / 2)
  G <- rho[2 * seq_len(pairs) - 1] + rho[2 * seq_len(pairs)]
  stop_at <- which(G <= 0)[1]
  if (!is.na(stop_at)) G <- G[seq_len(stop_at - 1)]
  tau <- -1 + 2 * sum(cummin(G))
  n / max(tau, 1 / n)
}

acceptance_names <- function(fit) {
  A <- fit$acceptance_rates
  if (is.null(A)) return(character(0))
  switch(ncol(A), "moves", c("splits", "merges"), c("splits", "merges", "local moves"))
}

# Means of the rows of each estimated cluster, one row per cluster.
cluster_means <- function(fit, labels) {
  y <- fit$y
  Y <- if (is.null(dim(y))) matrix(as.numeric(y), ncol = 1) else matrix(as.numeric(y), nrow = nrow(y))
  cn <- colnames(y)
  if (is.null(cn)) cn <- if (ncol(Y) == 1) "y" else paste0("V", seq_len(ncol(Y)))
  if (fit_kernel(fit) == "Binomial" && is.null(colnames(y))) cn <- c("successes", "trials")
  M <- rowsum(Y, labels, reorder = TRUE) / as.vector(table(labels))
  dimnames(M) <- list(seq_len(nrow(M)), cn)
  M
}

summary.torvane <- function(object, estimate = NULL, ...) {
  fit <- object
  S <- stored_iterations(fit)
  counts <- cluster_counts(fit)
  ess <- c(log_p = effective_size(fit$log_p))
  if (!is.null(counts$counts)) ess[[counts$source]] <- effective_size(counts$counts)
  A <- fit$acceptance_rates
  acceptance <- if (is.null(A) || nrow(A) == 0) NULL else
    stats::setNames(colMeans(A, na.rm = TRUE), acceptance_names(fit))
  est <- NULL
  means <- NULL
  if (!is.null(estimate) || has_partitions(fit)) {
    if (is.null(estimate)) {
      est <- default_estimate(fit)
      labels <- est$labels
    } else {
      labels <- estimate_labels(fit, estimate, "summary()")
      if (inherits(estimate, "torvane_partition")) est <- estimate
    }
    means <- cluster_means(fit, labels)
    sizes <- as.vector(table(labels))
  }
  final <- length(unique(as.vector(if (has_partitions(fit)) fit$c[S, ] else fit$c)))
  out <- list(specifics = attr(fit, "specifics"), iterations = attr(fit, "iterations"), stored = S,
              n = n_observations(fit), kernel = fit_kernel(fit), pitman_yor = is_pitman_yor(fit),
              count_source = counts$source, counts = counts$counts,
              count_distribution = if (is.null(counts$counts) || !length(counts$counts)) NULL else
                table(counts$counts) / length(counts$counts),
              final_count = final, acceptance = acceptance, ess = ess, ess_method = ess_method(),
              estimate = est, sizes = if (is.null(means)) NULL else sizes, cluster_means = means,
              partitions = has_partitions(fit), note = single_cluster_note(fit))
  class(out) <- "summary.torvane"
  out
}

count_text <- function(x) formatC(x, format = "f", digits = 0, big.mark = ",")

print.summary.torvane <- function(x, digits = 3, ...) {
  cat("torvane fit:", x$specifics, "\n\n")
  its <- x$iterations
  if (!is.null(its)) {
    cat(sprintf("Chain: %s warm-up and %s stored iterations of %s sweep%s (%s single-observation moves each); %s observations.\n",
                count_text(its[["burnin"]]), count_text(its[["n_iter"]]), count_text(its[["thin"]]),
                if (its[["thin"]] == 1) "" else "s", count_text(its[["n_updates"]]), count_text(x$n)))
  } else {
    cat(sprintf("Chain: %s stored iterations; %s observations.\n", x$stored, x$n))
  }
  if (!is.null(x$count_distribution)) {
    cat(sprintf("\nNumber of %s (posterior distribution over the stored iterations):\n", x$count_source))
    print(round(x$count_distribution, digits))
    cat(sprintf("Mean %.2f.\n", mean(x$counts)))
  } else if (x$stored == 0) {
    cat("\nNo stored iterations.\n")
  } else {
    cat(sprintf("\nNumber of %s in the final allocation: %d (the partitions were not stored: return_partitions = TRUE gives its posterior distribution).\n",
                x$count_source, x$final_count))
  }
  if (!is.null(x$acceptance)) {
    cat("\nMean acceptance rates:\n")
    print(round(x$acceptance, digits))
  }
  cat(sprintf("\nEffective sample sizes (%s):\n", x$ess_method))
  ess <- x$ess
  shown <- ifelse(is.na(ess), "none (constant)", format(round(ess, 1), nsmall = 1))
  names(shown) <- names(ess)
  print(shown, quote = FALSE)
  if (!is.null(x$cluster_means)) {
    if (!is.null(x$estimate)) {
      cat(sprintf("\nPartition estimate (%s loss, a = %s): %d clusters, expected loss %s.\n", x$estimate$loss,
                  format(x$estimate$a), length(x$sizes), format(x$estimate$expected_loss, digits = digits)))
    } else {
      cat(sprintf("\nGiven partition: %d clusters.\n", length(x$sizes)))
    }
    cat("Cluster sizes and the mean of each cluster's rows:\n")
    print(cbind(size = x$sizes, signif(x$cluster_means, digits + 1)))
  } else {
    cat("\nNo partition estimate: the partitions were not stored (return_partitions = TRUE).\n")
  }
  if (!is.null(x$note)) cat("\n", x$note, "\n", sep = "")
  invisible(x)
}

# ---------------------------------------------------------------------------
# Densities of rows under one parameter draw.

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

# ---------------------------------------------------------------------------
# plot()

cluster_colours <- function(k) grDevices::hcl(h = seq(15, 375, length.out = k + 1)[seq_len(k)], c = 90, l = 55)

plot.torvane <- function(x, type = c("trace", "similarity", "clusters", "density"), estimate = NULL,
                         dims = c(1, 2), grid = NULL, ...) {
  fit <- x
  if (missing(type)) type <- "trace"
  types <- c("trace", "similarity", "clusters", "density")
  if (!is.character(type) || length(type) != 1 || is.na(type) || !(type %in% types))
    stop("'type' must be one of ", paste0('"', types, '"', collapse = ", "), ".", call. = FALSE)
  switch(type,
         trace = plot_trace(fit, ...),
         similarity = plot_similarity(fit, estimate, ...),
         clusters = plot_clusters(fit, estimate, dims, ...),
         density = plot_density(fit, dims, grid, ...))
  invisible(fit)
}

plot_trace <- function(fit, ...) {
  S <- stored_iterations(fit)
  if (S == 0) stop("plot(type = \"trace\") needs stored iterations; the fit has none.", call. = FALSE)
  counts <- cluster_counts(fit)
  old <- graphics::par(mfrow = c(2, 1), mar = c(4, 4.5, 1.5, 1), las = 1)
  on.exit(graphics::par(old))
  it <- seq_len(S)
  graphics::plot(it, fit$log_p, type = "l", xlab = "stored iteration", ylab = "log posterior", ...)
  if (!is.null(counts$counts)) {
    graphics::plot(it, counts$counts, type = "s", xlab = "stored iteration", ylab = counts$source,
                   yaxt = "n", ...)
    graphics::axis(2, at = unique(round(pretty(counts$counts))), las = 1)
  } else {
    graphics::plot(it, fit$entropy, type = "l", xlab = "stored iteration",
                   ylab = "entropy of the allocation", ...)
  }
}

plot_similarity <- function(fit, estimate, ...) {
  if (!has_partitions(fit))
    stop("plot(type = \"similarity\") needs the fit's stored partitions: refit with return_partitions = TRUE.",
         call. = FALSE)
  labels <- estimate_labels(fit, estimate, "plot(type = \"similarity\")")
  Sim <- compute_similarity_matrix(fit$c)
  diag(Sim) <- 1
  # within a cluster, rows that co-cluster most with the rest of it come first
  ord <- order(labels, -rowSums(Sim))
  n <- length(ord)
  k <- max(labels)
  cols <- grDevices::hcl(h = 250, c = seq(0, 75, length.out = 64), l = seq(98, 25, length.out = 64))
  old <- graphics::par(mar = c(4, 4, 2, 1))
  on.exit({
    graphics::par(old)
    graphics::layout(1)
  })
  graphics::layout(matrix(1:2, 1), widths = c(1, 0.13))
  graphics::image(seq_len(n), seq_len(n), Sim[ord, rev(ord)], col = cols, zlim = c(0, 1), axes = FALSE,
                  xlab = "observations, ordered by the estimate", ylab = "", useRaster = n > 200, ...)
  graphics::title(main = "Posterior co-clustering probabilities", font.main = 1, cex.main = 1)
  ends <- cumsum(table(labels))
  cuts <- ends[-k] + 0.5
  graphics::abline(v = cuts, h = n + 1 - cuts, col = "grey30", lwd = 1)
  mids <- (c(0, ends[-k]) + ends) / 2 + 0.5
  graphics::axis(1, at = mids, labels = seq_len(k), tick = FALSE, line = -0.5)
  graphics::axis(2, at = n + 1 - mids, labels = seq_len(k), tick = FALSE, las = 1)
  graphics::box()
  graphics::par(mar = c(4, 0.5, 2, 3))
  graphics::image(1, seq(0, 1, length.out = 64), matrix(seq(0, 1, length.out = 64), 1), col = cols,
                  axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1)
  graphics::box()
}

plot_clusters <- function(fit, estimate, dims, ...) {
  labels <- estimate_labels(fit, estimate, "plot(type = \"clusters\")")
  k <- max(labels)
  col <- cluster_colours(k)
  y <- fit$y
  kernel <- fit_kernel(fit)
  if (kernel == "MBernoulli") {
    ord <- order(labels)
    Y <- as.matrix(y)[ord, , drop = FALSE]
    old <- graphics::par(mar = c(4, 4, 2, 1))
    on.exit(graphics::par(old))
    graphics::image(seq_len(ncol(Y)), seq_len(nrow(Y)), t(Y[nrow(Y):1, , drop = FALSE]),
                    col = c("white", "grey25"), axes = FALSE, xlab = "coordinate", ylab = "", ...)
    graphics::axis(1, at = seq_len(ncol(Y)))
    cuts <- cumsum(table(labels))
    graphics::abline(h = nrow(Y) + 1 - cuts[-k] - 0.5, col = "red", lwd = 2)
    graphics::title(main = "Binary data, rows grouped by the estimate", font.main = 1, cex.main = 1)
    graphics::box()
    return(invisible())
  }
  width <- data_width(fit)
  if (width == 1) {
    v <- as.vector(y)
    old <- graphics::par(mar = c(4, 4, 2, 1))
    on.exit(graphics::par(old))
    graphics::stripchart(split(v, labels), method = "jitter", jitter = 0.25, pch = 19, col = col,
                         xlab = "y", ylab = "cluster", las = 1, cex = 0.8, ...)
    graphics::title(main = "Data by cluster of the partition estimate", font.main = 1, cex.main = 1)
    return(invisible())
  }
  Y <- as.matrix(y)
  if (is.null(colnames(Y))) colnames(Y) <- if (kernel == "Binomial") c("successes", "trials") else
    paste0("V", seq_len(ncol(Y)))
  if (width == 2) {
    graphics::plot(Y[, 1], Y[, 2], col = col[labels], pch = 19, cex = 0.8, xlab = colnames(Y)[1],
                   ylab = colnames(Y)[2], ...)
    graphics::legend("topleft", legend = seq_len(k), col = col, pch = 19, title = "cluster", bty = "n",
                     cex = 0.8)
    graphics::title(main = "Data coloured by the partition estimate", font.main = 1, cex.main = 1)
  } else {
    graphics::pairs(Y, col = col[labels], pch = 19, cex = 0.6, gap = 0.3, oma = c(5, 3, 6, 3),
                    main = "Data coloured by the partition estimate", font.main = 1, cex.main = 1, ...)
    old <- graphics::par(xpd = NA)
    on.exit(graphics::par(old))
    graphics::legend("bottom", legend = paste("cluster", seq_len(k)), col = col, pch = 19, horiz = TRUE,
                     bty = "n", cex = 0.8, inset = c(0, -0.005))
  }
}

# Mean and pointwise 5 % and 95 % quantiles over the draws of the predictive density
# on a grid (D = 1), or the mean density on a grid of two coordinates (contours).
plot_density <- function(fit, dims, grid, ...) {
  check_draws(fit, "plot(type = \"density\")")
  kernel <- fit_kernel(fit)
  if (!(kernel %in% c("Gaussian", "Poisson", "MGaussian")))
    stop("plot(type = \"density\") draws the densities of the Gaussian, multivariate Gaussian and Poisson ",
         "kernels; use predict() for the probabilities of the ", kernel, " kernel.", call. = FALSE)
  draws <- fit$atoms
  hp <- fit$hyperpars
  y <- fit$y
  D <- data_width(fit)
  if (D >= 2) {
    dims <- as.integer(dims)
    if (length(dims) != 2 || anyNA(dims) || dims[1] == dims[2] || any(dims < 1 | dims > D))
      stop("'dims' must be two different coordinates from 1 to ", D, ".", call. = FALSE)
    Y <- as.matrix(y)[, dims]
    axis_grid <- function(v) {
      r <- range(v)
      seq(r[1] - 0.1 * diff(r), r[2] + 0.1 * diff(r), length.out = 80)
    }
    gx <- if (is.list(grid)) grid[[1]] else axis_grid(Y[, 1])
    gy <- if (is.list(grid)) grid[[2]] else axis_grid(Y[, 2])
    dens <- 0
    for (s in seq_along(draws)) dens <- dens + posterior_density2(draws[[s]], hp, gx, gy, dims[1] - 1, dims[2] - 1)
    dens <- dens / length(draws)
    cn <- colnames(y)
    lab <- if (is.null(cn)) paste0("V", dims) else cn[dims]
    graphics::plot(Y, pch = 19, cex = 0.5, col = "grey55", xlab = lab[1], ylab = lab[2],
                   xlim = range(gx), ylim = range(gy), ...)
    graphics::contour(gx, gy, dens, add = TRUE, drawlabels = FALSE, nlevels = 10, col = "navy")
    graphics::title(main = "Posterior predictive density (mean over the draws)", font.main = 1, cex.main = 1)
    return(invisible())
  }
  v <- as.vector(y)
  if (is.null(grid)) {
    if (kernel == "Poisson") {
      grid <- seq(0, ceiling(max(v) * 1.2 + 2))
    } else {
      r <- range(v)
      grid <- seq(r[1] - 0.15 * diff(r), r[2] + 0.15 * diff(r), length.out = 200)
    }
  }
  Fd <- vapply(draws, function(d) as.vector(posterior_density1(d, hp, grid, 0)), numeric(length(grid)))
  Fd <- matrix(Fd, nrow = length(grid))
  mean_d <- rowMeans(Fd)
  band <- apply(Fd, 1L, stats::quantile, probs = c(0.05, 0.95), names = FALSE)
  ylim <- c(0, max(band[2, ], mean_d))
  old <- graphics::par(mar = c(4, 4.5, 2, 1))
  on.exit(graphics::par(old))
  if (kernel == "Poisson") {
    graphics::plot(grid, mean_d, type = "n", ylim = ylim, xlab = "count", ylab = "probability", las = 1, ...)
    graphics::segments(grid, band[1, ], grid, band[2, ], lwd = 6,
                       col = grDevices::adjustcolor("steelblue", 0.35), lend = 1)
    graphics::points(grid, mean_d, pch = 19, cex = 0.6, col = "navy")
    graphics::rug(jitter(v, amount = 0.15), col = "grey40")
    graphics::title(main = "Posterior predictive probabilities with pointwise 90 % bands", font.main = 1,
                    cex.main = 1)
    return(invisible())
  } else {
    graphics::plot(grid, mean_d, type = "n", ylim = ylim, xlab = "y", ylab = "density", las = 1, ...)
    graphics::polygon(c(grid, rev(grid)), c(band[1, ], rev(band[2, ])), border = NA,
                      col = grDevices::adjustcolor("steelblue", 0.35))
    graphics::lines(grid, mean_d, lwd = 2, col = "navy")
    graphics::rug(v, col = "grey40")
  }
  graphics::title(main = "Posterior predictive density with a pointwise 90 % band", font.main = 1, cex.main = 1)
}
