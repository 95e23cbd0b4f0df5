# plot() of a fit: trace, similarity, clusters and density.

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
