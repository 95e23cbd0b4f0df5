# print(), summary(), plot() and predict() of chains, and their draws for the
# posterior package. Answers that pool the chains go through chains_pooled(), the
# chains as one fit, so that they are the answers of a fit.

print.torvane_chains <- function(x, ...) {
  fits <- chain_fits(x)
  d <- chains_diagnostics(x)
  cat(sprintf("torvane chains: %d chains of %s\n", length(fits), attr(fits[[1L]], "specifics")))
  tab <- per_chain_table(x, d)
  show <- data.frame(chain = tab$chain, start = tab$start, seconds = sprintf("%.1f", tab$seconds),
                     `mean log posterior` = format(round(tab$mean_log_p, 2), nsmall = 2),
                     check.names = FALSE)
  if (!is.null(tab$mean_clusters)) show[[d$table["clusters", "trace"]]] <- sprintf("%.2f", tab$mean_clusters)
  print(show, row.names = FALSE)
  cat(worst_rhat_text(d), "\n", sep = "")
  if (!is.null(d$warning)) cat(d$warning, "\n", sep = "")
  invisible(x)
}

worst_rhat_text <- function(d) {
  r <- d$table$rhat
  if (all(is.na(r))) return("Worst R-hat: none (the traces are constant or too short).")
  w <- which.max(ifelse(is.na(r), -Inf, r))
  sprintf("Worst R-hat: %s (%s).", format_rhat(r[w]), d$table$trace[w])
}

# Per chain: its start and time, mean log posterior and clusters, its own estimate's
# cluster count and its mean acceptance rates.
per_chain_table <- function(x, d) {
  fits <- chain_fits(x)
  tab <- data.frame(chain = seq_along(fits), start = x$starts, seconds = x$seconds,
                    mean_log_p = vapply(fits, function(f) mean(f$log_p), 0))
  if (!is.null(d$traces$clusters)) tab$mean_clusters <- colMeans(d$traces$clusters)
  if (!is.null(d$chain_estimates))
    tab$estimate_clusters <- vapply(d$chain_estimates, function(e) length(e$sizes), 0L)
  acc <- lapply(fits, function(f) {
    A <- f$acceptance_rates
    if (is.null(A) || nrow(A) == 0) NULL else stats::setNames(colMeans(A, na.rm = TRUE), acceptance_names(f))
  })
  if (!is.null(acc[[1L]])) tab <- cbind(tab, do.call(rbind, acc))
  tab
}

summary.torvane_chains <- function(object, ...) {
  x <- object
  fits <- chain_fits(x)
  d <- chains_diagnostics(x)
  counts <- d$traces$clusters
  out <- list(specifics = attr(fits[[1L]], "specifics"), iterations = attr(fits[[1L]], "iterations"),
              chains = length(fits), stored = stored_iterations(fits[[1L]]), n = n_observations(fits[[1L]]),
              per_chain = per_chain_table(x, d),
              count_source = if (!is.null(counts)) d$table["clusters", "trace"],
              count_distribution = if (!is.null(counts) && length(counts)) table(counts) / length(counts),
              estimate = d$estimate, between = d$between, radii = d$radii, diagnostics = d$table,
              warning = d$warning)
  class(out) <- "summary.torvane_chains"
  out
}

print.summary.torvane_chains <- function(x, digits = 3, ...) {
  cat(sprintf("torvane chains: %d chains of %s\n\n", x$chains, x$specifics))
  its <- x$iterations
  if (!is.null(its))
    cat(sprintf("Each chain: %s warm-up and %s stored iterations of %s sweep%s (%s single-observation moves each); %s observations.\n",
                count_text(its[["burnin"]]), count_text(its[["n_iter"]]), count_text(its[["thin"]]),
                if (its[["thin"]] == 1) "" else "s", count_text(its[["n_updates"]]), count_text(x$n)))
  tab <- x$per_chain
  show <- data.frame(chain = tab$chain, start = tab$start, check.names = FALSE)
  if (!is.null(tab$mean_clusters)) show[[x$count_source]] <- sprintf("%.2f", tab$mean_clusters)
  show[["log posterior"]] <- sprintf("%.2f", tab$mean_log_p)
  if (!is.null(tab$estimate_clusters)) show[["estimate"]] <- tab$estimate_clusters
  rates <- setdiff(names(tab), c("chain", "start", "seconds", "mean_log_p", "mean_clusters", "estimate_clusters"))
  for (r in rates) show[[r]] <- signif(tab[[r]], digits)
  cat("\nPer chain (means of its stored iterations", if (!is.null(tab$estimate_clusters))
        "; estimate: the clusters of its own partition estimate", if (length(rates)) "; mean acceptance rates",
      "):\n", sep = "")
  print(show, row.names = FALSE)
  if (!is.null(x$count_distribution)) {
    cat(sprintf("\nNumber of %s, all chains pooled:\n", x$count_source))
    dist <- x$count_distribution
    names(dimnames(dist)) <- NULL
    print(round(dist, digits))
  }
  if (!is.null(x$estimate)) {
    e <- x$estimate
    k <- length(e$sizes)
    cat(sprintf("\nPartition estimate of all chains pooled (%s loss): %d cluster%s of size%s %s, expected loss %s.\n",
                e$loss, k, if (k == 1) "" else "s", if (k == 1) "" else "s", paste(e$sizes, collapse = ", "),
                format(e$expected_loss, digits = digits)))
    if (x$chains > 1L)
      cat(sprintf("VI between the chains' own estimates: at most %s (their 95 %% credible balls: radii %s).\n",
                  format(max(x$between), digits = digits), paste(format(x$radii, digits = digits), collapse = ", ")))
  } else if (x$stored == 0) {
    cat("\nNo stored iterations.\n")
  } else {
    cat("\nNo partition estimate: the partitions were not stored (return_partitions = TRUE).\n")
  }
  cat("\nDiagnostics (posterior::rhat, ess_bulk and ess_tail; see ?summary.torvane_chains):\n")
  dg <- x$diagnostics
  print(data.frame(trace = dg$trace, `R-hat` = format_rhat(dg$rhat),
                   `bulk-ESS` = ifelse(is.na(dg$ess_bulk), "-", format(round(dg$ess_bulk))),
                   `tail-ESS` = ifelse(is.na(dg$ess_tail), "-", format(round(dg$ess_tail))),
                   check.names = FALSE), row.names = FALSE)
  if (!is.null(x$warning)) cat("\n", x$warning, "\n", sep = "")
  invisible(x)
}

plot.torvane_chains <- function(x, type = c("trace", "rank", "similarity", "clusters", "density"),
                                estimate = NULL, ...) {
  if (missing(type)) type <- "trace"
  types <- c("trace", "rank", "similarity", "clusters", "density")
  if (!is.character(type) || length(type) != 1 || is.na(type) || !(type %in% types))
    stop("'type' must be one of ", paste0('"', types, '"', collapse = ", "), ".", call. = FALSE)
  if (type %in% c("trace", "rank")) {
    d <- chains_diagnostics(x)
    if (!nrow(d$traces$log_p))
      stop(sprintf("plot(type = \"%s\") needs stored iterations; the chains have none.", type), call. = FALSE)
    if (type == "trace") plot_chain_traces(d, ...) else plot_rank_histograms(d, ...)
    return(invisible(x))
  }
  if (is.null(estimate) && chains_have_partitions(x)) estimate <- chains_diagnostics(x)$estimate
  plot(chains_pooled(x), type = type, estimate = estimate, ...)
  invisible(x)
}

chain_colours <- function(C) grDevices::hcl(h = seq(15, 375, length.out = C + 1)[seq_len(C)], c = 80, l = 50)

trace_axis_label <- function(d, name) if (name == "clusters") d$table["clusters", "trace"] else trace_labels[[name]]

# The traces of all chains over each other, one panel per trace.
plot_chain_traces <- function(d, ...) {
  traces <- d$traces
  C <- ncol(traces$log_p)
  col <- chain_colours(C)
  old <- graphics::par(mfrow = c(length(traces), 1), mar = c(4, 4.5, 1.5, 1), las = 1)
  on.exit(graphics::par(old))
  for (name in names(traces)) {
    m <- traces[[name]]
    graphics::matplot(seq_len(nrow(m)), m, type = if (name == "log_p") "l" else "s", lty = 1, col = col,
                      xlab = "stored iteration", ylab = trace_axis_label(d, name), ...)
  }
  graphics::legend("topright", legend = paste("chain", seq_len(C)), col = col, lty = 1, horiz = TRUE,
                   bty = "n", cex = 0.8)
}

# Rank histograms (Vehtari et al. 2021): the draws of all chains ranked together
# (ties share their mean rank), one histogram of ranks per chain and trace; chains
# that sample one distribution give flat histograms alike.
plot_rank_histograms <- function(d, bins = 20, ...) {
  traces <- d$traces
  C <- ncol(traces$log_p)
  col <- chain_colours(C)
  old <- graphics::par(mfrow = c(length(traces), C), mar = c(2.5, 2.5, 2, 0.5), oma = c(2, 2, 0, 0), las = 1)
  on.exit(graphics::par(old))
  for (name in names(traces)) {
    m <- traces[[name]]
    r <- matrix(rank(m, ties.method = "average"), nrow(m))
    breaks <- seq(0, length(m), length.out = bins + 1)
    counts <- apply(r, 2L, function(v) graphics::hist(v, breaks = breaks, plot = FALSE)$counts)
    top <- max(counts)
    for (j in seq_len(C)) {
      graphics::barplot(counts[, j], space = 0, col = col[j], border = "white", ylim = c(0, top), ...)
      graphics::abline(h = nrow(m) / bins, lty = 2)
      graphics::title(main = sprintf("%s, chain %d", trace_axis_label(d, name), j), font.main = 1, cex.main = 0.9)
    }
  }
  graphics::mtext("rank of the draw among all chains' draws (bins)", side = 1, outer = TRUE, line = 0.5)
}

predict.torvane_chains <- function(object, newdata, ...) {
  pooled <- chains_pooled(object)
  args <- list(...)
  if (is.null(args$estimate) && chains_have_partitions(object)) args$estimate <- chains_diagnostics(object)$estimate
  if (missing(newdata)) do.call(stats::predict, c(list(pooled), args))
  else do.call(stats::predict, c(list(pooled, newdata), args))
}

# ---- draws for the posterior package -----------------------------------------------

# The sampled scalar hyperparameters of each stored draw (alpha, delta and the scalar
# baseline values), an iterations x names matrix, or NULL.
hyperparameter_draws <- function(fit) {
  draws <- fit$atoms
  if (!length(draws)) return(NULL)
  components <- c("w", "mu", "sigma2", "Prec", "lambda", "theta")
  first <- draws[[1L]]
  names <- names(first)[!(names(first) %in% components) & vapply(first, length, 0L) == 1L]
  if (!length(names)) return(NULL)
  matrix(vapply(draws, function(d) unlist(d[names], use.names = FALSE), numeric(length(names))),
         ncol = length(names), byrow = TRUE, dimnames = list(NULL, names))
}

draws_array <- function(fits, traces) {
  S <- nrow(traces$log_p)
  C <- length(fits)
  hyper <- lapply(fits, hyperparameter_draws)
  vars <- c(names(traces), colnames(hyper[[1L]]))
  a <- array(NA_real_, c(S, C, length(vars)), dimnames = list(iteration = seq_len(S), chain = seq_len(C),
                                                               variable = vars))
  for (name in names(traces)) a[, , name] <- traces[[name]]
  for (name in colnames(hyper[[1L]])) for (j in seq_len(C)) a[, j, name] <- hyper[[j]][, name]
  posterior::as_draws_array(a)
}

as_draws_array.torvane <- function(x, ...) {
  estimate <- if (has_partitions(x) && stored_iterations(x) > 0) default_estimate(x)$labels
  draws_array(list(x), fit_traces(list(x), estimate))
}

as_draws_array.torvane_chains <- function(x, ...) draws_array(chain_fits(x), chains_diagnostics(x)$traces)

# The stored partitions of all chains, one after the other, with 1-based labels, as
# partitions() of a fit gives them; `draws` indexes the pooled stored iterations.
partitions.torvane_chains <- function(x, draws = NULL, items = NULL, ...) {
  if (!chains_have_partitions(x))
    stop("'x' holds chains without stored partitions: run them with return_partitions = TRUE.", call. = FALSE)
  fits <- chain_fits(x)
  S <- vapply(fits, stored_iterations, 0)
  rows <- seq_len(sum(S))
  if (!is.null(draws)) {
    rows <- rows[draws]
    if (anyNA(rows) || !(is.numeric(draws) || is.logical(draws)))
      stop(sprintf("'draws' must index the chains' %s stored iterations (chain after chain).",
                   format(sum(S), big.mark = ",")), call. = FALSE)
  }
  first <- cumsum(c(0, S))
  chain <- findInterval(rows - 1, first, rightmost.closed = FALSE)
  pieces <- lapply(seq_along(fits), function(j) {
    r <- rows[chain == j] - first[j]
    if (length(r)) partitions(fits[[j]], draws = r, items = items)
  })
  P <- do.call(rbind, pieces)
  # the pieces come chain by chain; the rows go back to the order asked for
  P[order(order(chain)), , drop = FALSE]
}
