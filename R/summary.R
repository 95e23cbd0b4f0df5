# print() and summary() of a fit.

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

# Text wrapped to the console's width; the lines of `text` (split at "\n") stay apart.
say <- function(..., exdent = 0) {
  lines <- unlist(strsplit(paste0(...), "\n", fixed = TRUE))
  for (l in lines) cat(strwrap(l, width = getOption("width"), exdent = exdent), sep = "\n")
}

print.torvane <- function(x, ...) {
  say("torvane fit: ", attr(x, "specifics"))
  say("Stored iterations: ", length(x$log_p))
  note <- single_cluster_note(x)
  if (!is.null(note)) say(note)
  invisible(x)
}

# Whether a trace does not move beyond rounding. The log posterior is a running sum,
# updated in place by the moves of the chain and by its hyperparameter draws, and each
# update rounds it by at most half a unit in its last place: after u updates it may
# have drifted by u eps |x| / 2 with nothing having changed. `updates` is that number
# (see log_p_updates()); 0 asks for exact constancy, as for the number of clusters.
constant_trace <- function(x, updates = 0) {
  x <- as.vector(x)
  if (length(x) < 2 || anyNA(x)) return(length(x) >= 2 && all(is.na(x)))
  spread <- diff(range(x))
  !(spread > 0.5 * .Machine$double.eps * updates * max(abs(x)))
}

# Updates of a fit's running log posterior from its start to its last stored
# iteration: per sweep its single-observation moves (a removal and an addition each),
# its split-and-merge proposals and its hyperparameter draws, counted as four per
# observation and sweep; without the chain's lengths (a fit made before they were
# recorded), per observation and stored iteration.
log_p_updates <- function(fit) {
  its <- attr(fit, "iterations")
  if (is.null(its)) return(4 * stored_iterations(fit) * (n_observations(fit) + 2))
  4 * (its[["burnin"]] + its[["n_iter"]]) * max(1, its[["thin"]]) * (its[["n_updates"]] + 2)
}

# Whether a fit's stored partitions moved: the number of clusters of a Pitman-Yor fit
# changed, or some stored allocation differs from the first; NA where the fit cannot
# say (a finite fit without stored partitions, a Pitman-Yor one whose count held).
partitions_moved <- function(fit) {
  if (is_pitman_yor(fit) && length(unique(as.vector(fit[["K"]]))) > 1) return(TRUE)
  if (!has_partitions(fit)) return(NA)
  S <- stored_iterations(fit)
  if (S < 2) return(FALSE)
  first <- partitions(fit, draws = 1)
  for (s in 2:S) if (any(partitions(fit, draws = s) != first)) return(TRUE)
  FALSE
}

# Whether the log posterior of a fit is constant up to the rounding of its running sum.
# A chain whose allocation moved is never taken as constant, however little its log
# posterior changed: the bound grows with the updates, and a long chain of large data
# might otherwise hide a trace that moves for real.
log_p_constant <- function(fit) {
  !isTRUE(partitions_moved(fit)) && constant_trace(fit$log_p, log_p_updates(fit))
}

# Effective sample size of a trace: coda's effectiveSize() where coda is installed,
# otherwise ess_monotone(). NA for a constant trace (`constant`, or one that never
# changes), which has none.
effective_size <- function(x, constant = FALSE) {
  x <- as.vector(x)
  if (length(x) < 2 || constant || constant_trace(x)) return(NA_real_)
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
  # a finite fit's split-and-merge moves also reallocate two components' members
  if (!is_pitman_yor(fit) && uses_split_merge(fit))
    return(c("splits", "merges", "reallocations", "local moves")[seq_len(ncol(A))])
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

# Cluster means as printed: a mean within the rounding of its sum (n_k values, each
# rounded by up to eps of the column's largest value) is 0, such as the means of
# standardised data in one cluster; then zapsmall() per column, and each value with
# `digits` significant digits of its own (a column's small and large means side by side
# would otherwise all get the decimals of the smallest).
shown_means <- function(M, sizes, scale, digits) {
  out <- matrix("", nrow(M), ncol(M), dimnames = dimnames(M))
  for (j in seq_len(ncol(M))) {
    m <- M[, j]
    m[abs(m) <= sizes * .Machine$double.eps * scale[j]] <- 0
    m <- zapsmall(m)
    out[, j] <- ifelse(m == 0, "0", formatC(m, digits = digits, format = "fg", flag = "#"))
  }
  out
}

summary.torvane <- function(object, estimate = NULL, ...) {
  fit <- object
  S <- stored_iterations(fit)
  counts <- cluster_counts(fit)
  ess <- c(log_p = effective_size(fit$log_p, log_p_constant(fit)))
  if (!is.null(counts$counts)) ess[[counts$source]] <- effective_size(counts$counts)
  A <- fit$acceptance_rates
  acceptance <- if (is.null(A) || nrow(A) == 0) NULL else
    stats::setNames(colMeans(A, na.rm = TRUE), acceptance_names(fit))
  est <- NULL
  means <- NULL
  sizes <- NULL
  scale <- NULL
  partitions_kept <- has_partitions(fit)
  if (!is.null(estimate) || partitions_kept) {
    est <- if (is.null(estimate)) default_estimate(fit) else if (inherits(estimate, "torvane_partition")) estimate
    labels <- estimate_labels(fit, if (is.null(estimate)) est else estimate, "summary()")
    sizes <- tabulate(labels)
    # the partition model ignores its data, which are placeholders
    if (fit_kernel(fit) != "partition") {
      means <- cluster_means(fit, labels)
      scale <- apply(abs(matrix(as.numeric(fit$y), nrow = n_observations(fit))), 2L, max)
    }
  }
  final <- if (partitions_kept && S > 0) partitions(fit, draws = S) else fit$c
  out <- list(specifics = attr(fit, "specifics"), iterations = attr(fit, "iterations"), stored = S,
              n = n_observations(fit), kernel = fit_kernel(fit), pitman_yor = is_pitman_yor(fit),
              count_source = counts$source, counts = counts$counts,
              count_distribution = if (is.null(counts$counts) || !length(counts$counts)) NULL else
                table(counts$counts) / length(counts$counts),
              final_count = length(unique(as.vector(final))), acceptance = acceptance, ess = ess,
              ess_method = ess_method(), estimate = est, sizes = sizes, cluster_means = means,
              data_scale = scale, partitions = partitions_kept, note = single_cluster_note(fit))
  class(out) <- "summary.torvane"
  out
}

count_text <- function(x) formatC(x, format = "f", digits = 0, big.mark = ",")

print.summary.torvane <- function(x, digits = 3, ...) {
  say("torvane fit: ", x$specifics)
  cat("\n")
  its <- x$iterations
  if (!is.null(its)) {
    say(sprintf("Chain: %s warm-up and %s stored iterations of %s sweep%s (%s single-observation moves each); %s observations.",
                count_text(its[["burnin"]]), count_text(its[["n_iter"]]), count_text(its[["thin"]]),
                if (its[["thin"]] == 1) "" else "s", count_text(its[["n_updates"]]), count_text(x$n)))
  } else {
    say(sprintf("Chain: %s stored iterations; %s observations.", count_text(x$stored), count_text(x$n)))
  }
  if (!is.null(x$count_distribution)) {
    cat("\n")
    say(sprintf("Number of %s (posterior distribution over the stored iterations):", x$count_source))
    print(round(x$count_distribution, digits))
    say(sprintf("Mean %.2f.", mean(x$counts)))
  } else if (x$stored == 0) {
    cat("\n")
    say("No stored iterations.")
  } else {
    cat("\n")
    say(sprintf("Number of %s in the final allocation: %d (the partitions were not stored: return_partitions = TRUE gives its posterior distribution).",
                x$count_source, x$final_count))
  }
  if (!is.null(x$acceptance)) {
    cat("\n")
    say("Mean acceptance rates:")
    print(round(x$acceptance, digits))
  }
  cat("\n")
  say(sprintf("Effective sample sizes (%s):", x$ess_method))
  ess <- x$ess
  shown <- ifelse(is.na(ess), "none (constant)", format(round(ess, 1), nsmall = 1))
  names(shown) <- names(ess)
  print(shown, quote = FALSE)
  if (!is.null(x$sizes)) {
    k <- length(x$sizes)
    cat("\n")
    if (!is.null(x$estimate)) {
      say(sprintf("Partition estimate (%s loss, a = %s): %s, expected loss %s.", x$estimate$loss,
                  format(x$estimate$a), count_noun(k, "cluster"), format(x$estimate$expected_loss, digits = digits)))
    } else {
      say(sprintf("Given partition: %s.", count_noun(k, "cluster")))
    }
    if (!is.null(x$cluster_means)) {
      say("Cluster sizes and the mean of each cluster's rows:")
      means <- shown_means(x$cluster_means, x$sizes, x$data_scale, digits + 1)
      print(cbind(size = format(x$sizes), means), quote = FALSE, right = TRUE)
    } else {
      say("Cluster sizes (the partition model has no data to describe):")
      print(stats::setNames(x$sizes, seq_len(k)))
    }
  } else {
    cat("\n")
    say("No partition estimate: the partitions were not stored (return_partitions = TRUE).")
  }
  if (!is.null(x$note)) {
    cat("\n")
    say(x$note)
  }
  invisible(x)
}
