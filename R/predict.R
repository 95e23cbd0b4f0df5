# predict() of a fit: the predictive density of rows, the probability of joining each
# estimated cluster, or the most probable one. The components' densities are the
# compiled code's, the same that posterior_density1() and posterior_density2() draw.

# A type argument as R's match.arg() takes it (a unique abbreviation will do), refused
# in the package's words otherwise.
choose_type <- function(type, types, missing_type) {
  if (missing_type) return(types[1])
  at <- if (is.character(type) && length(type) == 1 && !is.na(type)) pmatch(type, types) else NA
  if (is.na(at))
    stop("'type' must be one of ", paste0('"', types, '"', collapse = ", "),
         " (or an unambiguous abbreviation of one); it is ", paste(deparse(type), collapse = " "), ".", call. = FALSE)
  types[at]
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

# Per draw, one row per component: the share of the component's members (in the stored
# partition of the same iteration) in each estimated cluster; zeros for a component
# without members.
component_shares <- function(fit, labels) {
  k <- max(labels)
  py <- is_pitman_yor(fit)
  slot_labels <- attr(fit, "atom_labels")
  S <- stored_iterations(fit)
  if (py && length(slot_labels) != S)
    stop("This fit does not record how its draws' components line up with its partitions; refit it.",
         call. = FALSE)
  cluster_offset <- (labels - 1L)
  shares <- vector("list", S)
  for (rows in partition_blocks(fit)) {
    # one stored partition per column, so that each is read in one piece
    P <- t(partitions(fit, draws = rows))
    for (b in seq_along(rows)) {
      s <- rows[b]
      J <- length(fit$atoms[[s]]$w) - py
      slot <- if (py) match(P[, b], slot_labels[[s]] + 1L) else P[, b]
      counts <- matrix(tabulate(slot + J * cluster_offset, J * k), J, k)
      shares[[s]] <- counts / pmax(rowSums(counts), 1)
    }
  }
  shares
}

predict.torvane <- function(object, newdata, type = c("density", "cluster", "class"), estimate = NULL, ...) {
  fit <- object
  type <- choose_type(type, c("density", "cluster", "class"), missing(type))
  check_draws(fit, "predict()")
  # as predict.lm and predict.Mclust: without newdata, the data of the fit
  X <- if (missing(newdata) || is.null(newdata)) new_rows(fit, fit$y) else new_rows(fit, newdata)
  m <- nrow(X)
  if (type == "density") {
    check_memory(8 * m * (ncol(X) + 2), sprintf("The densities of %s rows", format(m, big.mark = ",")),
                 "Predict fewer rows at a time.")
    if (m == 0) return(numeric(0))
    return(.Call(`_torvane_predict`, fit$atoms, fit$hyperpars, X, NULL)$density)
  }
  what <- sprintf("predict(type = \"%s\")", type)
  if (!has_partitions(fit))
    stop(what, " needs the fit's stored partitions: refit with return_partitions = TRUE.", call. = FALSE)
  labels <- estimate_labels(fit, estimate, what)
  levels <- attr(labels, "levels")
  k <- length(levels)
  check_memory(8 * m * (ncol(X) + k + 3),
               sprintf("The probabilities of %s rows in %s", format(m, big.mark = ","), count_noun(k, "cluster")),
               "Predict fewer rows at a time.")
  P <- if (m == 0) list(probabilities = matrix(0, 0, k), unassigned = numeric(0)) else
    .Call(`_torvane_predict`, fit$atoms, fit$hyperpars, X, component_shares(fit, labels))
  probabilities <- P$probabilities
  colnames(probabilities) <- as.character(levels)
  if (type == "cluster") {
    attr(probabilities, "unassigned") <- P$unassigned
    return(probabilities)
  }
  best <- if (m == 0) integer(0) else max.col(probabilities, ties.method = "first")
  top <- probabilities[cbind(seq_len(m), best)]
  best[is.na(top) | P$unassigned > top] <- NA
  levels[best]
}
