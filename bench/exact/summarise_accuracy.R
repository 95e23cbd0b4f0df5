# Pools the RDS files that accuracy_in_place.R, accuracy_in_place_moves.R and
# accuracy_draw_factors.R write (several runs side by side, say one per core, with
# different seeds) and prints the maxima and distributions over all of them.
# Usage: Rscript bench/exact/summarise_accuracy.R file.rds ...
source("bench/exact/fuzz.R")
files <- commandArgs(TRUE)
data_of <- function(family) ifelse(family %in% c("groups", "outliers"), "ordinary", "hard")
tail_counts <- function(e) sprintf("%d above 1e-10, %d above 1e-9, %d above 1e-8", sum(e > 1e-10), sum(e > 1e-9),
                                   sum(e > 1e-8))
fits <- list(); end_state <- list(); moves <- list(); draws <- list()
for (f in files) {
  x <- readRDS(f)
  tag <- basename(f)
  if (is.data.frame(x)) {
    x$run <- tag; moves[[tag]] <- x
  } else if (!is.null(x$in_place)) {
    x$fits$run <- tag; x$in_place$run <- tag; fits[[tag]] <- x$fits; end_state[[tag]] <- x$in_place
  } else if (!is.null(x$components)) {
    x$components$run <- tag; x$components$baseline <- if (grepl("sampled", tag)) "sampled" else "fixed"
    draws[[tag]] <- x$components
  }
}
options(width = 200)
if (length(fits)) {
  res <- do.call(rbind, fits)
  own <- do.call(rbind, end_state)
  ok <- !nzchar(res$error)
  cat(sprintf("Scores at the end of the sweeps: %d fits (%d stopped), D %d to %d\n", nrow(res), sum(!ok),
              min(res$D), max(res$D)))
  for (k in c("other", "in_place", "taken_out", "prior")) for (d in c("hard", "ordinary")) {
    s <- ok & data_of(res$family) == d
    cat(sprintf("  %-9s %-8s %7d scores, largest error %.2g\n", k, d, sum(res[s, paste0("n_", k)]),
                max(res[s, k])))
  }
  cat(sprintf("  in place, all: %d scores, %s; largest %.2g (%.2g nats)\n", nrow(own), tail_counts(own$err),
              max(own$err), max(own$abs_err)))
}
report_in_place <- function(own, what) {
  cat(sprintf("%s: %d in-place scores, %s; largest %.2g (%.2g nats); g from %.2g, error_growth up to %.3g\n", what,
              nrow(own), tail_counts(own$err), max(own$err), max(own$abs_err), min(own$g), max(own$error_growth)))
  for (d in c("hard", "ordinary")) {
    s <- data_of(own$family) == d
    if (!any(s)) next
    cat(sprintf("  %-8s %6d scores, largest %.2g; factor's error against its statistics up to %.2g (%.2g of 8 D eps exp(error_growth)), against its rows up to %.2g; hld error up to %.2g nats\n",
                d, sum(s), max(own$err[s]), max(own$delta[s], na.rm = TRUE),
                max(own$delta[s] / (8 * own$D[s] * eps * exp(own$error_growth[s])), na.rm = TRUE),
                max(own$delta_rows[s], na.rm = TRUE), max(own$hld_err[s], na.rm = TRUE)))
  }
  cat(sprintf("  error / bound at each score's g, delta_rows and hld error: up to %.3g\n",
              max(own$abs_err / own$bound_here, na.rm = TRUE)))
  cat(sprintf("  error less the hld's, over the in-place term at the kernel's limits: up to %.2g\n",
              max((own$abs_err - own$hld_err) / own$term_limits, na.rm = TRUE)))
  print(format(head(own[order(-own$err), c("run", "fit", "family", "D", "size", "g", "error_growth", "nu", "score",
                                             "abs_err", "err", "delta", "delta_rows", "hld_err", "bound_here")], 8),
               digits = 2),
        row.names = FALSE)
}
if (length(end_state)) report_in_place(do.call(rbind, end_state), "\nAt the end of the sweeps")
if (length(moves)) {
  # an observation drawn again before anything moved is the same score at the same state
  m <- do.call(rbind, moves)
  report_in_place(m[!duplicated(m[c("run", "fit", "sweep", "score", "g", "error_growth")]), ],
                  "\nAt the moves, g < 0.05")
}
if (length(draws)) {
  x <- do.call(rbind, draws)
  x$data <- data_of(x$family)
  cat(sprintf("\nThe draws' factors: %d components of %d fits\n", nrow(x), length(unique(paste(x$run, x$fit)))))
  agg <- aggregate(cbind(statistics, rows) ~ baseline + data + path, x, max)
  agg$components <- aggregate(rows ~ baseline + data + path, x, length)$rows
  agg$error_growth_max <- aggregate(error_growth ~ baseline + data + path, x, max)$error_growth
  print(format(agg, digits = 2), row.names = FALSE)
  print(format(head(x[order(-x$rows), ], 8), digits = 2), row.names = FALSE)
}
