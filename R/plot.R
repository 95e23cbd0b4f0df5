# plot() of a fit: trace, similarity, clusters and density.
#
# Each picture takes the graphical arguments of `...` over its own: a user's main,
# xlab, ylab and col win. Pictures of many observations draw a sample of rows,
# stratified by the estimated clusters and said on the plot, so that neither the time
# nor the memory of a picture grows with n beyond what the sample needs. No plot draws
# a random number: samples and jitter are deterministic, so the session's stream is
# left as it was.

cluster_colours <- function(k) grDevices::hcl(h = seq(15, 375, length.out = k + 1)[seq_len(k)], c = 90, l = 55)

# The most rows a picture draws one by one: the similarity matrix in full (8 n^2 bytes
# for its co-clustering probabilities, 32 MB at 2,000, and image() makes several
# copies), and the points of a strip chart or scatter plot. Above them, a stratified
# sample of the given size: more rows than a device has pixels would show nothing
# more.
similarity_rows_max <- 2000L
similarity_sample <- 1000L
points_max <- 5000L

# A sequential ramp from white to dark blue at constant hue whose every colour lies in
# the sRGB gamut: luminance falls evenly, and chroma follows a smooth curve held below
# the largest chroma that hue and luminance allow (found by bisection), so that no
# colour is clipped and equal steps of probability look like equal steps of colour.
similarity_colours <- function(n = 100, h = 250) {
  l <- seq(97, 22, length.out = n)
  in_gamut <- function(c, l) !is.na(grDevices::hcl(h, c, l, fixup = FALSE))
  c_max <- vapply(l, function(li) {
    lo <- 0
    hi <- 200
    for (i in 1:40) {
      mid <- (lo + hi) / 2
      if (in_gamut(mid, li)) lo <- mid else hi <- mid
    }
    lo
  }, 0)
  target <- 75 * sin(pi * seq(0, 0.62, length.out = n))
  grDevices::hcl(h, pmin(target, 0.9 * c_max), l, fixup = FALSE)
}

# Offsets in (-0.5, 0.5) spread evenly (a golden-ratio sequence): jitter that takes no
# random number. In two columns, the plastic number's pair of sequences, which spread
# points evenly over the square as well (two golden-ratio sequences would put each
# cell's points on a line).
spread_offsets <- function(n) ((seq_len(n) * 0.6180339887498949) %% 1) - 0.5
spread_offsets2 <- function(n) {
  g <- 1.324717957244746
  cbind(((seq_len(n) / g) %% 1) - 0.5, ((seq_len(n) / g^2) %% 1) - 0.5)
}

# The graphical arguments of a picture: its own, with the user's (`dots`) over them.
with_user <- function(own, dots) c(own[setdiff(names(own), names(dots))], dots)

# How many of how many rows a picture shows, or NULL when it shows them all.
sample_note <- function(shown, n, what = "observations") {
  if (shown >= n) return(NULL)
  sprintf("a sample of %s of %s %s, stratified by cluster", format(shown, big.mark = ","),
          format(n, big.mark = ","), what)
}

plot.torvane <- function(x, type = c("trace", "similarity", "clusters", "density"), estimate = NULL,
                         dims = c(1, 2), grid = NULL, ...) {
  fit <- x
  type <- choose_type(type, c("trace", "similarity", "clusters", "density"), missing(type))
  dots <- list(...)
  switch(type,
         trace = plot_trace(fit, dots),
         similarity = plot_similarity(fit, estimate, dots),
         clusters = plot_clusters(fit, estimate, dots),
         density = plot_density(fit, dims, grid, dots))
  invisible(fit)
}

plot_trace <- function(fit, dots) {
  S <- stored_iterations(fit)
  if (S == 0) stop("plot(type = \"trace\") needs stored iterations; the fit has none.", call. = FALSE)
  counts <- cluster_counts(fit)
  lp <- fit$log_p
  # a trace constant beyond rounding would get an axis of its rounding errors
  flat <- log_p_constant(fit)
  ylim <- if (flat) mean(lp) + c(-1, 1) else range(lp, finite = TRUE)
  # the axis labels of a large data set's log posterior are long: the panels' labels
  # go beyond them
  width <- max(nchar(format(pretty(ylim))), 1)
  line <- max(3, 0.6 * width + 1.3)
  old <- graphics::par(mfrow = c(2, 1), mar = c(4, line + 1.2, 1.5, 1), las = 1)
  on.exit(graphics::par(old))
  it <- seq_len(S)
  ylab <- rep_len(if (is.null(dots$ylab)) c("log posterior", if (is.null(counts$counts)) "entropy of the allocation"
                                             else counts$source) else dots$ylab, 2)
  dots$ylab <- ""
  bottom <- dots
  bottom$main <- NULL
  own <- list(x = it, y = lp, type = "l", xlab = "stored iteration", ylim = ylim, font.main = 1, cex.main = 1)
  if (flat) own$sub <- "constant (up to rounding)"
  do.call(graphics::plot, with_user(own, dots))
  graphics::title(ylab = ylab[1], line = line)
  if (!is.null(counts$counts)) {
    do.call(graphics::plot, with_user(list(x = it, y = counts$counts, type = "s", xlab = "stored iteration",
                                           yaxt = "n"), bottom))
    graphics::axis(2, at = unique(round(pretty(counts$counts))), las = 1)
  } else {
    do.call(graphics::plot, with_user(list(x = it, y = fit$entropy, type = "l", xlab = "stored iteration"), bottom))
  }
  graphics::title(ylab = ylab[2], line = line)
}

# Above similarity_rows_max observations the picture is that of a stratified sample of
# rows: the co-clustering probabilities of the sampled pairs are exactly those of the
# full matrix, so the picture keeps what it is for (which observations sit firmly in
# their cluster, which ones waver, and between which clusters) at any n, and only the
# sample's matrix is formed. The cluster-by-cluster mean co-clustering would be smaller
# still, but it averages away exactly the wavering observations the picture shows.
# Rows by cluster, and within a cluster those that co-cluster most with the rest of
# that cluster first (their mean co-clustering with its members).
similarity_order <- function(Sim, labels) {
  within <- numeric(length(labels))
  for (j in unique(labels)) {
    m <- which(labels == j)
    within[m] <- rowSums(Sim[m, m, drop = FALSE]) / length(m)
  }
  order(labels, -within)
}

plot_similarity <- function(fit, estimate, dots) {
  if (!has_partitions(fit))
    stop("plot(type = \"similarity\") needs the fit's stored partitions: refit with return_partitions = TRUE.",
         call. = FALSE)
  labels <- estimate_labels(fit, estimate, "plot(type = \"similarity\")")
  n_all <- length(labels)
  rows <- if (n_all > similarity_rows_max) stratified_rows(labels, similarity_sample) else seq_len(n_all)
  labels <- as.vector(labels[rows])
  k <- max(labels)
  Sim <- compute_similarity_matrix(partitions(fit, items = rows))
  ord <- similarity_order(Sim, labels)
  n <- length(ord)
  # drawn with the rows ordered top down; an observation co-clusters with itself
  Z <- Sim[ord, rev(ord)]
  rm(Sim)
  Z[cbind(seq_len(n), n + 1L - seq_len(n))] <- 1
  cols <- if (is.null(dots$col)) similarity_colours() else dots$col
  dots$col <- NULL
  note <- sample_note(n, n_all)
  old <- graphics::par(mar = c(if (is.null(note)) 4 else 5, 4, 2.5, 1))
  on.exit({
    graphics::par(old)
    graphics::layout(1)
  })
  graphics::layout(matrix(1:2, 1), widths = c(1, 0.13))
  own <- list(x = seq_len(n), y = seq_len(n), z = Z, col = cols, zlim = c(0, 1), axes = FALSE,
              xlab = "observations, ordered by the estimate", sub = note, cex.sub = 0.9, ylab = "",
              useRaster = n > 200, main = "Posterior co-clustering probabilities", font.main = 1, cex.main = 1)
  do.call(graphics::image, with_user(own, dots))
  ends <- cumsum(tabulate(labels, k))
  cuts <- ends[-k] + 0.5
  graphics::abline(v = cuts, h = n + 1 - cuts, col = "grey30", lwd = 1)
  mids <- (c(0, ends[-k]) + ends) / 2 + 0.5
  graphics::axis(1, at = mids, labels = seq_len(k), tick = FALSE, line = -0.5)
  graphics::axis(2, at = n + 1 - mids, labels = seq_len(k), tick = FALSE, las = 1)
  graphics::box()
  graphics::par(mar = c(if (is.null(note)) 4 else 5, 0.5, 2.5, 3))
  key <- seq(0, 1, length.out = length(cols))
  graphics::image(1, key, matrix(key, 1), col = cols, axes = FALSE, xlab = "", ylab = "", useRaster = TRUE)
  graphics::axis(4, las = 1)
  graphics::box()
}

plot_clusters <- function(fit, estimate, dots) {
  labels <- estimate_labels(fit, estimate, "plot(type = \"clusters\")")
  k <- max(labels)
  col <- if (is.null(dots$col)) cluster_colours(k) else rep_len(dots$col, k)
  dots$col <- NULL
  kernel <- fit_kernel(fit)
  n <- length(labels)
  if (kernel == "partition") return(plot_cluster_sizes(labels, col, dots))
  if (kernel == "MBernoulli") return(plot_binary(fit, labels, col, dots))
  rows <- stratified_rows(labels, points_max)
  note <- sample_note(length(rows), n, "rows")
  width <- data_width(fit)
  if (width == 1) return(plot_one_column(fit, labels, rows, col, note, dots))
  Y <- as.matrix(fit$y)
  if (is.null(colnames(Y))) colnames(Y) <- if (kernel == "Binomial") c("successes", "trials") else
    paste0("V", seq_len(ncol(Y)))
  lab <- labels[rows]
  Ys <- Y[rows, , drop = FALSE]
  # counts sit on whole numbers, where points would hide each other
  if (kernel == "Binomial") Ys <- Ys + 0.6 * spread_offsets2(length(rows))
  main <- "Data coloured by the partition estimate"
  if (width == 2) {
    own <- list(x = Ys[, 1], y = Ys[, 2], col = col[lab], pch = 19, cex = 0.6, xlab = colnames(Y)[1],
                ylab = colnames(Y)[2], main = main, sub = note, font.main = 1, cex.main = 1,
                xlim = range(Y[, 1]) + c(-0.5, 0.5) * (kernel == "Binomial"),
                ylim = range(Y[, 2]) + c(-0.5, 0.5) * (kernel == "Binomial"))
    do.call(graphics::plot, with_user(own, dots))
    graphics::legend("topleft", legend = seq_len(k), col = col, pch = 19, title = "cluster", bty = "n", cex = 0.8)
  } else {
    own <- list(x = Ys, col = col[lab], pch = 19, cex = 0.5, gap = 0.3, oma = c(5, 3, 6, 3),
                main = if (is.null(note)) main else paste0(main, "\n(", note, ")"), font.main = 1, cex.main = 1)
    do.call(graphics::pairs, with_user(own, dots))
    old <- graphics::par(xpd = NA)
    on.exit(graphics::par(old))
    graphics::legend("bottom", legend = paste("cluster", seq_len(k)), col = col, pch = 19, horiz = TRUE,
                     bty = "n", cex = 0.8, inset = c(0, -0.005))
  }
  invisible()
}

# One column: a histogram of all the data, stacked by cluster, above a strip chart of
# the rows (a stratified sample of them when there are many) by cluster. Counts get
# bins centred on whole numbers, and their points a spread along the axis so that
# points at one count do not hide each other.
plot_one_column <- function(fit, labels, rows, col, note, dots) {
  v <- as.vector(fit$y)
  k <- max(labels)
  counts_data <- fit_kernel(fit) == "Poisson"
  breaks <- if (counts_data) seq(min(v) - 0.5, max(v) + 0.5, by = max(1, ceiling(diff(range(v)) / 60))) else
    pretty(range(v), n = min(60, max(10, grDevices::nclass.Sturges(v) * 2)))
  if (!counts_data) breaks <- unique(c(min(breaks[1], min(v)), breaks, max(max(breaks), max(v))))
  bins <- findInterval(v, breaks, rightmost.closed = TRUE, all.inside = TRUE)
  H <- matrix(tabulate(bins + (length(breaks) - 1L) * (labels - 1L), (length(breaks) - 1L) * k),
              length(breaks) - 1L, k)
  xlim <- range(breaks)
  top <- t(apply(H, 1L, cumsum))
  if (k == 1) top <- t(top)
  # counts in full (100,000, not 1e+05), and both panels' margins wide enough for them
  ticks <- pretty(c(0, max(top)))
  tick_labels <- format(ticks, big.mark = ",", scientific = FALSE, trim = TRUE)
  line <- max(3, 0.6 * max(nchar(tick_labels)) + 1.3)
  old <- graphics::par(mar = c(4, line + 1.2, 2.5, 1))
  on.exit({
    graphics::par(old)
    graphics::layout(1)
  })
  graphics::layout(matrix(1:2, 2), heights = c(1, 1))
  graphics::par(mar = c(0.5, line + 1.2, 2.5, 1))
  main <- if (is.null(dots$main)) "Data by cluster of the partition estimate" else dots$main
  graphics::plot(NA, xlim = xlim, ylim = range(ticks), xaxt = "n", yaxt = "n", xlab = "", ylab = "", main = main,
                 font.main = 1, cex.main = 1)
  graphics::axis(2, at = ticks, labels = tick_labels, las = 1)
  graphics::title(ylab = "count", line = line)
  for (j in k:1) graphics::rect(breaks[-length(breaks)], 0, breaks[-1], top[, j], col = col[j], border = "white",
                                lwd = 0.3)
  graphics::par(mar = c(if (is.null(note)) 4 else 5, line + 1.2, 0.5, 1))
  x <- v[rows]
  lab <- labels[rows]
  if (counts_data) x <- x + 0.6 * spread_offsets(length(x))
  y <- lab + 0.5 * spread_offsets(length(x))
  dots$main <- NULL
  ylab <- if (is.null(dots$ylab)) "cluster" else dots$ylab
  dots$ylab <- ""
  own <- list(x = x, y = y, col = col[lab], pch = 19, cex = 0.5, xlim = xlim, ylim = c(0.5, k + 0.5), yaxt = "n",
              xlab = "y", sub = note)
  do.call(graphics::plot, with_user(own, dots))
  graphics::axis(2, at = seq_len(k), las = 1)
  graphics::title(ylab = ylab, line = line)
  invisible()
}

# Binary data (MBernoulli): the rows as an image, grouped and labelled by cluster, with
# a key; a stratified sample of rows when there are many.
plot_binary <- function(fit, labels, col, dots) {
  Y <- as.matrix(fit$y)
  k <- max(labels)
  rows <- stratified_rows(labels, similarity_sample)
  lab <- labels[rows]
  ord <- rows[order(lab)]
  lab <- sort(lab)
  Z <- Y[ord, , drop = FALSE]
  n <- nrow(Z)
  note <- sample_note(n, length(labels), "rows")
  old <- graphics::par(mar = c(5, 5, 2.5, 1), xpd = FALSE)
  on.exit(graphics::par(old))
  own <- list(x = seq_len(ncol(Z)), y = seq_len(n), z = t(Z[n:1, , drop = FALSE]), col = c("white", "grey25"),
              zlim = c(0, 1), axes = FALSE, xlab = "column", ylab = "", useRaster = n > 200,
              main = "Binary data, rows grouped by the estimate", font.main = 1, cex.main = 1, sub = note)
  do.call(graphics::image, with_user(own, dots))
  graphics::axis(1, at = seq_len(ncol(Z)), labels = if (is.null(colnames(Y))) seq_len(ncol(Z)) else colnames(Y))
  ends <- cumsum(tabulate(lab, k))
  graphics::abline(h = n + 0.5 - ends[-k], col = "red", lwd = 2)
  mids <- n + 1 - ((c(0, ends[-k]) + ends) / 2 + 0.5)
  graphics::axis(2, at = mids, labels = paste("cluster", seq_len(k)), las = 1, tick = FALSE, cex.axis = 0.8,
                 col.axis = "grey15")
  graphics::box()
  graphics::legend("topright", inset = c(0, -0.09), legend = c("0", "1"), fill = c("white", "grey25"), horiz = TRUE,
                   bty = "n", cex = 0.8, xpd = NA)
  invisible()
}

# The partition model has no data (its y is a placeholder): the sizes of the
# estimated clusters.
plot_cluster_sizes <- function(labels, col, dots) {
  sizes <- tabulate(labels)
  own <- list(height = sizes, names.arg = seq_along(sizes), col = col, border = NA, xlab = "cluster",
              ylab = "observations", las = 1, font.main = 1, cex.main = 1,
              main = "Cluster sizes of the partition estimate (the partition model has no data)")
  do.call(graphics::barplot, with_user(own, dots))
  invisible()
}

# Levels of a density on a grid of cells of equal area that enclose the given shares
# of its mass on the grid: for share p, the largest level whose region {f >= level}
# holds p of it.
mass_levels <- function(dens, shares) {
  f <- sort(as.vector(dens), decreasing = TRUE)
  mass <- cumsum(f) / sum(f)
  vapply(shares, function(p) f[min(length(f), which(mass >= p)[1])], 0)
}

# Mean and pointwise 5 % and 95 % quantiles over the draws of the predictive density
# on a grid (D = 1), or the mean density on a grid of two coordinates (contours).
plot_density <- function(fit, dims, grid, dots) {
  check_draws(fit, "plot(type = \"density\")")
  kernel <- fit_kernel(fit)
  if (!(kernel %in% c("Gaussian", "Poisson", "MGaussian")))
    stop("plot(type = \"density\") draws the densities of the Gaussian, multivariate Gaussian and Poisson ",
         "kernels; use predict() for the probabilities of the ", kernel, " kernel.", call. = FALSE)
  draws <- fit$atoms
  S <- length(draws)
  hp <- fit$hyperpars
  y <- fit$y
  n <- n_observations(fit)
  D <- data_width(fit)
  line_col <- if (is.null(dots$col)) "navy" else dots$col
  dots$col <- NULL
  # points of the data drawn under the density: all of them, or an even sample
  shown <- if (n > points_max) round(seq(1, n, length.out = points_max)) else seq_len(n)
  if (D >= 2) {
    dims <- as.integer(dims)
    if (length(dims) != 2 || anyNA(dims) || dims[1] == dims[2] || any(dims < 1 | dims > D))
      stop("'dims' must be two different coordinates from 1 to ", D, ".", call. = FALSE)
    Y <- as.matrix(y)[, dims]
    axis_grid <- function(v) {
      r <- range(v)
      seq(r[1] - 0.15 * diff(r), r[2] + 0.15 * diff(r), length.out = 100)
    }
    gx <- if (is.list(grid)) grid[[1]] else axis_grid(Y[, 1])
    gy <- if (is.list(grid)) grid[[2]] else axis_grid(Y[, 2])
    check_memory(24 * length(gx) * length(gy),
                 sprintf("The density on a grid of %s x %s points", format(length(gx), big.mark = ","),
                         format(length(gy), big.mark = ",")), "Give a coarser 'grid'.")
    dens <- 0
    for (s in seq_along(draws)) dens <- dens + posterior_density2(draws[[s]], hp, gx, gy, dims[1] - 1, dims[2] - 1)
    dens <- dens / S
    cn <- colnames(y)
    lab <- if (is.null(cn)) paste0("V", dims) else cn[dims]
    shares <- c(0.5, 0.9, 0.99)
    levels <- mass_levels(dens, shares)
    keep <- !duplicated(levels) & levels > 0
    note <- if (length(shown) < n) sprintf("points: %s of %s rows", format(length(shown), big.mark = ","),
                                           format(n, big.mark = ",")) else NULL
    own <- list(x = Y[shown, 1], y = Y[shown, 2], pch = 19, cex = 0.5, col = grDevices::adjustcolor("grey35", 0.7),
                xlab = lab[1], ylab = lab[2], xlim = range(gx), ylim = range(gy), font.main = 1, cex.main = 1,
                main = sprintf("Posterior predictive density of %s and %s (the marginal of columns %d and %d)",
                               lab[1], lab[2], dims[1], dims[2]),
                sub = paste(c("lines enclose 50, 90 and 99 % of its mass on the grid", note), collapse = "; "))
    do.call(graphics::plot, with_user(own, dots))
    graphics::contour(gx, gy, dens, add = TRUE, levels = levels[keep],
                      labels = paste0(round(100 * shares[keep]), " %"), col = line_col, lwd = c(2, 1.5, 1)[keep],
                      labcex = 0.7)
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
  check_memory(24 * length(grid) * S,
               sprintf("The densities at %s grid points under %s draws", format(length(grid), big.mark = ","),
                       format(S, big.mark = ",")), "Give a shorter 'grid', or thin the draws.")
  Fd <- vapply(draws, function(d) as.vector(posterior_density1(d, hp, grid, 0)), numeric(length(grid)))
  Fd <- matrix(Fd, nrow = length(grid))
  mean_d <- rowMeans(Fd)
  band <- apply(Fd, 1L, stats::quantile, probs = c(0.05, 0.95), names = FALSE)
  old <- graphics::par(mar = c(5, 4.5, 2, 1))
  on.exit(graphics::par(old))
  band_col <- grDevices::adjustcolor("steelblue", 0.35)
  if (kernel == "Poisson") {
    # beside each count's predicted probability, the share of the data at it
    observed <- tabulate(match(v, grid), length(grid)) / n
    ylim <- c(0, max(band[2, ], mean_d, observed))
    own <- list(x = grid, y = mean_d, type = "n", ylim = ylim, xlab = "count", ylab = "probability", las = 1,
                main = "Posterior predictive probabilities with pointwise 90 % bands", font.main = 1, cex.main = 1,
                sub = "grey: the share of the data at each count")
    do.call(graphics::plot, with_user(own, dots))
    graphics::segments(grid - 0.3, 0, grid - 0.3, observed, lwd = 3, col = "grey60", lend = 1)
    graphics::segments(grid, band[1, ], grid, band[2, ], lwd = 6, col = band_col, lend = 1)
    graphics::points(grid, mean_d, pch = 19, cex = 0.6, col = line_col)
    return(invisible())
  }
  # the data: a rug of each point, or for many a histogram behind the curve
  h <- if (n > points_max) graphics::hist(v, breaks = 100, plot = FALSE)
  ylim <- c(0, max(band[2, ], mean_d, h$density))
  own <- list(x = grid, y = mean_d, type = "n", ylim = ylim, xlab = "y", ylab = "density", las = 1,
              main = "Posterior predictive density with a pointwise 90 % band", font.main = 1, cex.main = 1)
  if (!is.null(h)) own$sub <- "grey: histogram of the data"
  do.call(graphics::plot, with_user(own, dots))
  if (!is.null(h)) graphics::rect(h$breaks[-length(h$breaks)], 0, h$breaks[-1], h$density, col = "grey88", border = NA)
  graphics::polygon(c(grid, rev(grid)), c(band[1, ], rev(band[2, ])), border = NA, col = band_col)
  graphics::lines(grid, mean_d, lwd = 2, col = line_col)
  if (n <= points_max) graphics::rug(v, col = "grey40")
  invisible()
}
