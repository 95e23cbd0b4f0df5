# What a fit holds, read the same way by summary(), predict() and plot(), and the
# partition estimate they show when none is given.
#
# How draws and partitions line up. Row s of a fit's stored partitions ("c") and
# element s of its draws ("atoms") come from the same stored iteration. In a finite
# mixture, label l of "c" (0-based) is component l + 1 of the draw. In a Pitman-Yor
# mixture "c" holds cluster labels and a draw lists its components by slot; the fit
# records the label of each slot of draw s in attr(fit, "atom_labels")[[s]], and the
# draw's last weight belongs to the clusters not yet opened.
#
# "c" keeps the fit's own 0-based labels; everything the methods read of it goes
# through partitions(), which gives them 1-based.

is_pitman_yor <- function(fit) !is.null(fit[["K"]])

fit_kernel <- function(fit) {
  k <- fit$hyperpars[["kernel"]]
  if (is.null(k)) "partition" else k
}

stored_iterations <- function(fit) length(fit$log_p)

n_observations <- function(fit) {
  y <- fit$y
  if (!is.null(dim(y))) nrow(y) else length(y)
}

# Whether every stored iteration's allocation was kept (an n_iter x n "c"), as opposed
# to the final allocation only (an n x 1 "c", which would read as n partitions of one
# item).
has_partitions <- function(fit) {
  p <- fit$c
  is.matrix(p) && ncol(p) == n_observations(fit) && nrow(p) == stored_iterations(fit)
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

# "1 cluster", "2 clusters"
count_noun <- function(n, noun) sprintf("%s %s%s", format(n, big.mark = ","), noun, if (n == 1) "" else "s")

partitions <- function(x, ...) UseMethod("partitions")

# The stored partitions, one per row, with 1-based labels (label l of "c" is l + 1
# here; Pitman-Yor labels need not be consecutive), as an integer matrix. `draws` and
# `items` take rows and columns, so that a large fit hands over only what is asked for.
partitions.torvane <- function(x, draws = NULL, items = NULL, ...) {
  if (!has_partitions(x))
    stop("The fit holds no stored partitions (its 'c' is the final allocation alone): refit with ",
         "return_partitions = TRUE.", call. = FALSE)
  pick <- function(index, size, what) {
    if (is.null(index)) return(seq_len(size))
    at <- seq_len(size)[index]
    if (anyNA(at) || (!is.numeric(index) && !is.logical(index)))
      stop(sprintf("'%s' must index the fit's %s.", what,
                   count_noun(size, if (what == "draws") "stored iteration" else "observation")), call. = FALSE)
    at
  }
  rows <- pick(draws, nrow(x$c), "draws")
  cols <- pick(items, ncol(x$c), "items")
  # 4 bytes a label, filled a block of columns at a time (each block read as doubles,
  # 8 bytes a label, then turned into integers), so that nothing else grows with it
  block <- max(1L, floor(2^22 / max(1L, length(rows))))
  check_memory(4 * length(rows) * length(cols) + 16 * length(rows) * min(block, length(cols)),
               sprintf("The %s x %s matrix of stored partitions", format(length(rows), big.mark = ","),
                       format(length(cols), big.mark = ",")),
               "Take some rows or columns (partitions(x, draws = , items = )), or thin the draws.")
  P <- matrix(0L, length(rows), length(cols))
  for (from in seq_len(ceiling(length(cols) / block)) * block - block + 1L) {
    at <- from:min(length(cols), from + block - 1L)
    labels <- x$c[rows, cols[at], drop = FALSE]
    storage.mode(labels) <- "integer"
    P[, at] <- labels + 1L
  }
  P
}

# Blocks of stored iterations whose partitions take about `bytes` as partitions()
# hands them over, for the methods that read every stored partition in turn.
partition_blocks <- function(fit, bytes = 2^26) {
  S <- stored_iterations(fit)
  size <- max(1, floor(bytes / (4 * max(1, n_observations(fit)))))
  split(seq_len(S), ceiling(seq_len(S) / size))
}

# The partition estimate the methods show when none is given: partition_estimate()
# with the VI loss under a fixed seed, so that summary(), plot() and predict() show
# the same clusters, and with the caller's random number stream left as it was. It is
# computed once per set of stored partitions and kept for the session (the last few),
# under a digest of their content: a fit carries nothing of it, so copies of a fit stay
# identical() to each other and its draws stay as they were.
estimate_cache <- new.env(parent = emptyenv())
estimate_cache_size <- 8L

default_estimate <- function(fit) {
  key <- paste(.Call(`_torvane_digest`, fit$c), paste(dim(fit$c), collapse = "x"))
  hit <- estimate_cache[[key]]
  if (!is.null(hit)) return(hit)
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", seed, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env))
  set.seed(1L)
  est <- partition_estimate(fit, loss = "VI")
  keys <- c(setdiff(get0(".keys", envir = estimate_cache, inherits = FALSE, ifnotfound = character()), key), key)
  assign(key, est, envir = estimate_cache)
  if (length(keys) > estimate_cache_size) {
    rm(list = keys[seq_len(length(keys) - estimate_cache_size)], envir = estimate_cache)
    keys <- keys[seq(length(keys) - estimate_cache_size + 1L, length(keys))]
  }
  assign(".keys", keys, envir = estimate_cache)
  est
}

# Labels 1..k of the estimate a method works with: `estimate` as given (a
# "torvane_partition" or one label per observation) or the default one. The labels as
# given, sorted, are attached as "levels": estimated cluster j is levels[j].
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
  levels <- sort(unique(labels))
  structure(match(labels, levels), levels = levels)
}

# Number of occupied components or clusters per stored iteration, with what it was
# read from; NULL counts for a finite fit without stored partitions.
cluster_counts <- function(fit) {
  if (is_pitman_yor(fit)) return(list(counts = as.vector(fit[["K"]]), source = "clusters"))
  if (!has_partitions(fit)) return(list(counts = NULL, source = "occupied components"))
  counts <- integer(stored_iterations(fit))
  for (rows in partition_blocks(fit)) {
    P <- partitions(fit, draws = rows)
    counts[rows] <- vapply(seq_along(rows), function(b) sum(tabulate(P[b, ]) > 0), 0L)
  }
  list(counts = counts, source = "occupied components")
}

# Rows for a picture of many observations: at most about `size`, stratified by the
# estimated clusters (each gets its share of `size`, and at least min(n_k, 25) so that
# a small cluster stays in sight), evenly spaced within each cluster in the order of
# the data. Deterministic, so a plot draws no random number and repeats exactly.
stratified_rows <- function(labels, size) {
  n <- length(labels)
  if (n <= size) return(seq_len(n))
  n_k <- tabulate(labels)
  share <- as.numeric(size) * n_k / n
  take <- floor(share)
  # the rows left over go to the largest remainders, so that the shares add up to size
  left <- size - sum(take)
  if (left > 0) {
    top <- order(share - take, decreasing = TRUE)[seq_len(left)]
    take[top] <- take[top] + 1
  }
  take <- pmin(n_k, pmax(take, pmin(n_k, 25L)))
  members <- split(seq_len(n), factor(labels, levels = seq_along(n_k)))
  rows <- unlist(lapply(seq_along(n_k), function(k) {
    m <- members[[k]]
    if (!length(m)) return(integer(0))
    m[unique(round(seq(1, length(m), length.out = take[k])))]
  }), use.names = FALSE)
  sort(rows)
}
