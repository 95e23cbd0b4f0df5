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

print.torvane <- function(x, ...) {
  cat("torvane fit:", attr(x, "specifics"), "\n")
  cat("Stored iterations:", length(x$log_p), "\n")
  note <- single_cluster_note(x)
  if (!is.null(note)) cat(note, "\n")
  invisible(x)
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

