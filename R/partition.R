# The partition estimate, the expected loss of given partitions and the credible ball.
# The work and the checks of values are in the compiled code; these find the stored
# partitions of a fit and give the results their classes.

# The stored partitions of a fit (one per row), or `x` itself when it is not a fit.
# Without return_partitions = TRUE a fit's "c" is the final allocation alone, an
# n x 1 matrix, which would read as n partitions of one item.
stored_partitions <- function(x) {
  if (inherits(x, "torvane_chains")) return(chains_partitions(x))
  if (!inherits(x, "torvane")) return(x)
  p <- x$c
  if (!is.matrix(p) || ncol(p) != NROW(x$y) || nrow(p) != length(x$log_p))
    stop("'x' is a fit without stored partitions: fit it with return_partitions = TRUE.",
         call. = FALSE)
  p
}

partition_estimate <- function(x, loss = c("VI", "binder"), a = 1, max_clusters = 0, runs = 16) {
  if (identical(loss, c("VI", "binder"))) loss <- "VI"
  out <- .Call(`_torvane_partition_estimate`, stored_partitions(x), loss, a, max_clusters, runs)
  structure(out, class = "torvane_partition")
}

expected_loss <- function(x, partitions, loss = "VI", a = 1) {
  if (inherits(partitions, "torvane_partition")) partitions <- partitions$labels
  if (is.null(dim(partitions)) && is.atomic(partitions)) partitions <- matrix(partitions, nrow = 1)
  .Call(`_torvane_expected_loss`, stored_partitions(x), partitions, loss, a)
}

credible_ball <- function(x, estimate, level = 0.95, loss = "VI") {
  if (inherits(estimate, "torvane_partition")) estimate <- estimate$labels
  out <- .Call(`_torvane_credible_ball`, stored_partitions(x), estimate, level, loss)
  structure(out, class = "torvane_credible_ball")
}

print.torvane_partition <- function(x, ...) {
  k <- length(x$sizes)
  cat(sprintf("Partition estimate of %d items: %d cluster%s (%s loss, a = %s)\n",
              length(x$labels), k, if (k == 1) "" else "s", x$loss, format(x$a)))
  cat("Expected loss:", format(x$expected_loss, digits = 6), "\n")
  cat("Cluster sizes:", x$sizes, "\n")
  invisible(x)
}

print.torvane_credible_ball <- function(x, ...) {
  cat(sprintf("Credible ball at level %s (%s distance): radius %s over %d draws\n",
              format(x$level), x$loss, format(x$radius, digits = 6), length(x$distances)))
  bounds <- x[c("horizontal", "upper", "lower")]
  tab <- data.frame(
    bound = c("horizontal", "upper vertical", "lower vertical"),
    distance = vapply(bounds, function(b) format(b$distance, digits = 6), ""),
    clusters = vapply(bounds, function(b) paste(sort(unique(b$n_clusters)), collapse = ", "), ""),
    partitions = vapply(bounds, function(b) nrow(b$partitions), 0L),
    first_draw = vapply(bounds, function(b) b$draws[1], 0L))
  print(tab, row.names = FALSE)
  invisible(x)
}
