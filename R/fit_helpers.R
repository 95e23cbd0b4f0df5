# What a fit holds, read the same way by summary(), predict() and plot(), and the
# partition estimate they show when none is given.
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

