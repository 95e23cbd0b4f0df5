# Several chains of one model: their seeds, their starts, running them wherever the
# user's future::plan() sends work, and the pooled view of their draws that every
# answer reads.
#
# Reproducibility across backends rests on one rule: every chain's seed is drawn in the
# calling session before any chain starts, and a chain draws from nothing else. The
# calling session draws one integer per chain from its own generator; chain i runs
# after set.seed() with the i-th, on the session's kinds of generator. So a chain's
# draws depend neither on the worker that runs it nor on how many there are.
# (L'Ecuyer-CMRG streams from parallel::nextRNGStream() would guarantee streams that
# never overlap, but their generator made a chain some 40 to 65 % slower than the
# Mersenne-Twister at n = 1e4: a non-reversible Pitman-Yor chain draws tens of millions
# of uniforms. Mersenne-Twister states seeded from distinct integers are, with its
# period of 2^19937 - 1, as good as apart.)

check_chains <- function(chains) {
  ok <- is.numeric(chains) && length(chains) == 1L && !is.na(chains) && chains >= 1 &&
    chains <= .Machine$integer.max && chains == round(chains)
  if (!ok) {
    shown <- if (is.null(chains)) "NULL" else
      paste(utils::head(if (is.character(chains)) paste0('"', chains, '"') else format(chains), 3), collapse = ", ")
    stop("'chains' must be a positive whole number; it is ", shown,
         if (length(chains) > 1L) sprintf(" (%d values)", length(chains)) else "", ".", call. = FALSE)
  }
  as.integer(chains)
}

# The caller's generator state, and putting it back. R keeps the kinds of generator
# both in the state and apart from it, and set.seed() without a state seeds the kinds
# last read: both go back. (A session without a state has none after it either.)
rng_state <- function() {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kinds <- RNGkind()
  if (!had && exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
  list(seed = seed, kinds = kinds)
}

set_rng_state <- function(state) {
  env <- globalenv()
  if (!is.null(state$seed)) {
    assign(".Random.seed", state$seed, envir = env)
    # reading the kinds takes them from the state just put back
    return(invisible(RNGkind()))
  }
  suppressWarnings(RNGkind(state$kinds[1], state$kinds[2], state$kinds[3]))
  if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
}

# One seed per chain, distinct, drawn with the caller's generator (the only draws the
# calling session makes).
chain_seeds <- function(chains) sample.int(.Machine$integer.max, chains)

# The prior mean number of clusters of n observations under a Pitman-Yor process:
# alpha (digamma(alpha + n) - digamma(alpha)) for delta = 0, otherwise
# Gamma(alpha + delta + n) Gamma(alpha + 1) / (delta Gamma(alpha + delta) Gamma(alpha + n)) - alpha / delta.
prior_mean_clusters <- function(alpha, delta, n) {
  if (delta == 0) return(alpha * (digamma(alpha + n) - digamma(alpha)))
  exp(lgamma(alpha + delta + n) + lgamma(alpha + 1) - lgamma(alpha + delta) - lgamma(alpha + n)) / delta -
    alpha / delta
}

# Cluster counts of the dispersed starts of Pitman-Yor chains 2..chains: spread
# geometrically from 2 to twice the prior mean number of clusters (at most n), the
# last chain at the top. Chain 1 starts as a single fit does.
dispersed_counts <- function(chains, n, model_spec) {
  scalar <- function(name, fallback) {
    v <- if (is.list(model_spec)) model_spec[[name]]
    if (is.numeric(v) && length(v) == 1L && is.finite(v)) v else fallback
  }
  alpha <- scalar("alpha", 1)
  delta <- scalar("delta", 0)
  mean_k <- if (delta >= 0 && delta < 1 && alpha > -delta) prior_mean_clusters(alpha, delta, n) else 1
  top <- min(n, max(2, ceiling(2 * mean_k)))
  others <- chains - 1L
  if (others == 1L) return(top)
  pmin(n, round(2 * (top / 2)^((seq_len(others) - 1) / (others - 1))))
}

# Whether the K a call was given selects the Pitman-Yor mixture (a K the fit refuses
# selects nothing here; the chains report it).
pitman_yor_K <- function(K) is.numeric(K) && length(K) == 1L && isTRUE(K == 0)

# What each chain starts from: NULL (as a single fit does), a given partition, or
# list(clusters = k) for a random allocation to k clusters drawn by the chain itself.
chain_starts <- function(initial_partition, chains, data, K, model_spec) {
  if (is.list(initial_partition) && !is.data.frame(initial_partition)) {
    if (length(initial_partition) != chains)
      stop("'initial_partition' as a list must give one start per chain (", chains, "); it has ",
           length(initial_partition), ".", call. = FALSE)
    return(lapply(initial_partition, function(p) if (is.null(p)) NULL else p))
  }
  if (!is.null(initial_partition)) return(rep(list(initial_partition), chains))
  starts <- vector("list", chains)
  if (pitman_yor_K(K) && chains > 1L) {
    n <- if (!is.null(dim(data))) dim(data)[1L] else length(data)
    if (n >= 2) for (i in 2:chains) starts[[i]] <- list(clusters = dispersed_counts(chains, n, model_spec)[i - 1L])
  }
  starts
}

start_text <- function(start, pitman_yor) {
  if (is.list(start)) sprintf("random (%d)", as.integer(start$clusters))
  else if (!is.null(start)) "given partition"
  else if (pitman_yor) "one cluster"
  else "random allocation"
}

# One chain, where the plan sends it. It runs from its own seed and leaves the
# session's generator state as it found it (under plan(sequential) that session is the
# caller's). Warnings are handed back rather than raised, so that the caller can give
# each once; a progress signal goes out about a hundred times over the run, and a
# line at the end when asked for.
run_chain <- function(i, job) {
  here <- as.character(utils::packageVersion("torvane"))
  if (!identical(here, job$version))
    stop(sprintf("the worker has torvane %s and the calling session %s, whose chains would not repeat there.",
                 here, job$version), call. = FALSE)
  saved <- rng_state()
  on.exit(set_rng_state(saved))
  # the caller's kinds ("Rounding" sampling warns at every set.seed())
  suppressWarnings(set.seed(job$seeds[i], kind = job$kinds[1], normal.kind = job$kinds[2],
                            sample.kind = job$kinds[3]))
  a <- job$args
  start <- job$starts[[i]]
  # a dispersed start: each label uniform on 1..k, the chain's first draws
  if (is.list(start)) {
    labels <- 1 + floor(stats::runif(job$n) * start$clusters)
    start <- match(labels, unique(labels))
  }
  last <- 0
  progress <- function(done) {
    state <- rng_state()
    on.exit(set_rng_state(state))
    signalCondition(structure(class = c("torvane_progress", "immediateCondition", "condition"),
                              list(message = "", call = NULL, amount = done - last)))
    last <<- done
    invisible(NULL)
  }
  warnings <- character()
  began <- proc.time()
  fit <- withCallingHandlers(
    .Call(`_torvane_torvane_chain`, a$data, a$K, a$model_spec, a$sampler_spec, start, a$n_iter, a$burnin,
          a$thin, a$n_updates, 0, a$return_atoms, a$return_partitions, progress),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  spent <- proc.time() - began
  seconds <- spent[["elapsed"]]
  cpu_seconds <- spent[["user.self"]] + spent[["sys.self"]]
  if (job$step > 0) {
    text <- sprintf("Chain %d of %d done: %s iterations in %.1f s.\n", i, job$chains,
                    count_text(a$burnin + a$n_iter), seconds)
    message(structure(class = c("torvane_chain_done", "immediateCondition", "message", "condition"),
                      list(message = text, call = NULL)))
  }
  list(fit = fit, seconds = seconds, cpu_seconds = cpu_seconds, warnings = warnings)
}

# The function each future evaluates. Its environment is the base one, so that the
# future carries no reference to this package: a worker without it answers with a
# message that says so instead of failing to read the task.
chain_task <- function(i, job) {
  failure <- function(text) structure(list(message = text), class = "torvane_chain_failure")
  if (!requireNamespace("torvane", quietly = TRUE))
    return(failure(paste0("torvane is not installed on the worker that ran it (host ", Sys.info()[["nodename"]],
                          ", R library paths ", paste(.libPaths(), collapse = ", "), "). Install it there, ",
                          "or start the workers with a library that holds it (for example ",
                          "plan(multisession, rscript_libs = .libPaths()).")))
  tryCatch(get("run_chain", envir = asNamespace("torvane"))(i, job), error = function(e) failure(conditionMessage(e)))
}
environment(chain_task) <- baseenv()

run_chains <- function(call, chains, data, K, model_spec, sampler_spec, initial_partition, n_iter, burnin,
                       thin, n_updates, step, return_atoms, return_partitions) {
  if (!is.numeric(step) || length(step) != 1L || is.na(step))
    stop("'step' must be one number (0 prints no progress lines).", call. = FALSE)
  starts <- chain_starts(initial_partition, chains, data, K, model_spec)
  before <- rng_state()
  seeds <- chain_seeds(chains)
  drawn <- rng_state()
  # a refused or failed call leaves the caller's generator as it found it; a finished
  # one, one draw further on
  finished <- FALSE
  on.exit(set_rng_state(if (finished) drawn else before))
  job <- list(args = list(data = data, K = K, model_spec = model_spec, sampler_spec = sampler_spec,
                          n_iter = n_iter, burnin = burnin, thin = thin, n_updates = n_updates,
                          return_atoms = return_atoms, return_partitions = return_partitions),
              starts = starts, seeds = seeds, kinds = drawn$kinds, chains = chains, step = step,
              n = if (!is.null(dim(data))) dim(data)[1L] else length(data),
              version = as.character(utils::packageVersion("torvane")))
  total <- chains * (as.numeric(burnin) + as.numeric(n_iter))
  bar <- if (requireNamespace("progressr", quietly = TRUE)) progressr::progressor(steps = total)
  results <- withCallingHandlers(
    tryCatch(future.apply::future_lapply(seq_len(chains), chain_task, job = job, future.chunk.size = 1,
                                         future.seed = FALSE, future.label = "torvane-chain-%d"),
             error = function(e) stop("The chains could not be run: ", conditionMessage(e), call. = FALSE)),
    torvane_progress = function(p) if (!is.null(bar)) bar(amount = p$amount))
  failed <- which(vapply(results, inherits, TRUE, "torvane_chain_failure"))
  if (length(failed))
    stop(sprintf("Chain %d of %d failed: %s", failed[1L], chains, results[[failed[1L]]]$message), call. = FALSE)
  relay_chain_warnings(lapply(results, `[[`, "warnings"))
  fits <- lapply(results, function(r) {
    fit <- r$fit
    # one copy of the data for all chains (a worker sends back its own)
    fit["y"] <- list(data)
    fit
  })
  finished <- TRUE
  structure(list(fits = fits, call = call, seeds = seeds,
                 starts = vapply(starts, start_text, "", pitman_yor = pitman_yor_K(K)),
                 seconds = vapply(results, `[[`, 0, "seconds"),
                 cpu_seconds = vapply(results, `[[`, 0, "cpu_seconds"),
                 cache = new.env(parent = emptyenv())),
            class = "torvane_chains")
}

# Each distinct warning of the chains once, naming the chains where not all gave it.
relay_chain_warnings <- function(warnings) {
  texts <- unique(unlist(warnings))
  for (w in texts) {
    which <- which(vapply(warnings, function(ws) w %in% ws, TRUE))
    if (length(which) < length(warnings))
      w <- sprintf("%s (chain%s %s)", w, if (length(which) > 1L) "s" else "", paste(which, collapse = ", "))
    warning(w, call. = FALSE)
  }
}

# ---- the chains pooled ----------------------------------------------------------

chain_fits <- function(x) x$fits

chains_have_partitions <- function(x) all(vapply(chain_fits(x), has_partitions, TRUE))

# Every chain's stored partitions, one matrix, chain after chain.
chains_partitions <- function(x) {
  fits <- chain_fits(x)
  if (!chains_have_partitions(x))
    stop("'x' holds chains without stored partitions: run them with return_partitions = TRUE.", call. = FALSE)
  S <- vapply(fits, stored_iterations, 0)
  n <- n_observations(fits[[1L]])
  check_memory(8 * sum(S) * n, "The pooled partitions of the chains",
               "Store fewer iterations (a larger 'thin') or run fewer chains.")
  # filled block by block: half the time of rbind() on large matrices
  P <- matrix(0, sum(S), n)
  first <- cumsum(c(0, S))
  for (j in seq_along(fits)) if (S[j] > 0) P[first[j] + seq_len(S[j]), ] <- fits[[j]]$c
  P
}

# The chains as one "torvane" fit, their stored iterations one after the other, for the
# methods of a fit.
chains_pooled <- function(x) {
  fits <- chain_fits(x)
  out <- fits[[1L]]
  for (name in c("log_p", "n_pred_calls", "entropy", "K", "acceptance_rates", "max_excursions"))
    if (!is.null(out[[name]])) out[[name]] <- do.call(rbind, lapply(fits, `[[`, name))
  if (chains_have_partitions(x)) out$c <- chains_partitions(x)
  if (!is.null(out$atoms)) out$atoms <- do.call(c, lapply(fits, `[[`, "atoms"))
  # weights learnt in each chain's own warm-up have no pooled form
  out$weights <- NULL
  its <- attr(out, "iterations")
  if (!is.null(its)) its[["n_iter"]] <- sum(vapply(fits, stored_iterations, 0))
  attr(out, "iterations") <- its
  warm <- unlist(lapply(fits, attr, "max_K_warmup"))
  if (length(warm)) attr(out, "max_K_warmup") <- max(warm)
  if (!is.null(attr(out, "atom_labels"))) attr(out, "atom_labels") <- do.call(c, lapply(fits, attr, "atom_labels"))
  out
}

# ---- label-free traces and their diagnostics ---------------------------------------

# The running log posterior of one partition carries the rounding of the moves that led
# to it, so a chain that returns to a partition records it with other last digits.
# Ranks would read that rounding as order: values within 1e-8 of each other, relative
# to the largest magnitude (at least 1), are taken as one value, the smallest.
merge_near_ties <- function(m, tol = 1e-8) {
  v <- as.vector(m)
  if (!length(v)) return(m)
  o <- order(v)
  sv <- v[o]
  lead <- c(TRUE, diff(sv) > tol * max(1, abs(sv[1L]), abs(sv[length(sv)])))
  v[o] <- sv[lead][cumsum(lead)]
  m[] <- v
  m
}

trace_labels <- c(log_p = "log posterior", clusters = "clusters", vi = "VI to the estimate")

# The label-free traces of fits of one model, each an iterations x chains matrix: the
# log posterior (near ties merged), the number of clusters or occupied components
# (where the fits tell it) and, given an estimate, each stored draw's VI distance to it.
fit_traces <- function(fits, estimate = NULL) {
  S <- stored_iterations(fits[[1L]])
  C <- length(fits)
  stack <- function(f) matrix(unlist(lapply(fits, f)), S, C)
  out <- list(log_p = merge_near_ties(stack(function(fit) as.vector(fit$log_p))))
  if (!is.null(cluster_counts(fits[[1L]])$counts)) out$clusters <- stack(function(fit) cluster_counts(fit)$counts)
  if (!is.null(estimate)) {
    centre <- matrix(estimate, nrow = 1L)
    # VI is symmetric: each draw's "expected loss" against the estimate alone is its
    # distance to it, from their contingency table
    out$vi <- stack(function(fit) expected_loss(centre, stored_partitions(fit), loss = "VI"))
  }
  out
}

# R-hat, bulk-ESS and tail-ESS of each trace, by the posterior package. A trace needs
# four stored iterations per chain (two per split half).
trace_diagnostics <- function(traces) {
  one <- function(m, f) if (nrow(m) < 4L) NA_real_ else suppressWarnings(f(m))
  data.frame(trace = unname(trace_labels[names(traces)]),
             rhat = vapply(traces, one, 0, f = posterior::rhat),
             ess_bulk = vapply(traces, one, 0, f = posterior::ess_bulk),
             ess_tail = vapply(traces, one, 0, f = posterior::ess_tail),
             row.names = names(traces), stringsAsFactors = FALSE)
}

# Everything the summaries of chains read, computed once per object: the pooled
# estimate, each chain's own estimate and credible-ball radius, the VI between the
# chains' estimates, the traces and their diagnostics.
chains_diagnostics <- function(x) {
  cache <- x$cache
  if (is.environment(cache) && !is.null(cache$diagnostics)) return(cache$diagnostics)
  fits <- chain_fits(x)
  C <- length(fits)
  out <- list(estimate = NULL, chain_estimates = NULL, radii = NULL, between = NULL, far = NULL)
  if (chains_have_partitions(x) && stored_iterations(fits[[1L]]) > 0) {
    out$estimate <- default_estimate(chains_pooled(x))
    out$chain_estimates <- lapply(fits, default_estimate)
    out$radii <- mapply(function(fit, e) credible_ball(fit, e)$radius, fits, out$chain_estimates)
    B <- matrix(0, C, C)
    for (i in seq_len(C)) for (j in seq_len(C)) if (i < j)
      B[i, j] <- B[j, i] <- expected_loss(matrix(out$chain_estimates[[i]]$labels, 1L), out$chain_estimates[[j]]$labels)
    out$between <- B
    # estimates far apart: each outside the other chain's 95 % credible ball
    far <- which(B > outer(out$radii, out$radii, pmax) + 1e-12 & upper.tri(B), arr.ind = TRUE)
    out$far <- far[order(far[, 1L], far[, 2L]), , drop = FALSE]
  }
  out$traces <- fit_traces(fits, out$estimate$labels)
  out$table <- trace_diagnostics(out$traces)
  if (!is.null(out$traces$clusters) && !is_pitman_yor(fits[[1L]]))
    out$table["clusters", "trace"] <- "occupied components"
  out$warning <- chains_warning(out)
  if (is.environment(cache)) cache$diagnostics <- out
  out
}

chains_warning <- function(d) {
  tab <- d$table
  high <- !is.na(tab$rhat) & tab$rhat > 1.01
  parts <- character()
  if (any(high))
    parts <- c(parts, sprintf("R-hat above 1.01 for %s", paste(sprintf("the %s (%s)", tab$trace[high],
                                                                       format_rhat(tab$rhat[high])),
                                                               collapse = " and ")))
  if (length(d$far) && nrow(d$far))
    parts <- c(parts, sprintf("the estimates of chains %s lie far apart in VI (each outside the other chain's 95 %% credible ball)",
                              paste(sprintf("%d and %d", d$far[, 1L], d$far[, 2L]), collapse = ", ")))
  if (!length(parts)) return(NULL)
  paste0("Warning: the chains disagree: ", paste(parts, collapse = "; "),
         ". Run longer chains, or use split-and-merge moves (specify_sampler(SAM = TRUE)).")
}

format_rhat <- function(r) ifelse(is.na(r), "-", ifelse(is.infinite(r), "Inf", formatC(r, format = "f", digits = 3)))
