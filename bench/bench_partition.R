# The partition estimate at n = 1e3 and 1e4 items, from 1,000 stored partitions of a
# real fit: a Pitman-Yor mixture (Gaussian kernel, unknown variance, alpha = 1) of three
# overlapping univariate Gaussian groups, fitted by Gibbs sweeps with split-and-merge
# moves (500 warm-up and 1,000 stored iterations). For the VI and Binder losses (a = 1)
# it prints the CPU seconds of partition_estimate() (16 runs) and its expected loss next
# to those of
# - the best stored partition (the least expected loss over all 1,000 draws; the
#   seconds are those of expected_loss() on all of them);
# - the best cut of average- and complete-linkage hclust trees on 1 - the similarity
#   matrix, over k = 1 .. 20 and 25 more values of k up to n / 4;
# - for Binder's loss, mcclust::minbinder() on the similarity matrix (with 1 on the
#   diagonal), timed, where mcclust is installed (skipped with a message otherwise):
#   at n = 1e3 its methods "avg" and "comp" (cuts up to its default n / 4 clusters); at
#   n = 1e4 only "avg" with max.k = 5, since each cut costs it about half a minute
#   there. Its loss is the same sum over pairs. (Its method "draws" is the best-draw
#   line, at some 4 minutes for n = 1e3.)
# Every expected loss comes from expected_loss(); "vs_estimate" is the ratio to the
# estimate's (> 1: worse than the estimate). The hclust trees need the n x n similarity
# and distance matrices (2 GB at n = 1e4). BENCH_QUICK=1 scores 100 random draws
# instead of all 1,000 in the best-draw line. About ten minutes.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_partition.R [n ...])
suppressPackageStartupMessages(library(torvane))
options(width = 150)
have_mcclust <- requireNamespace("mcclust", quietly = TRUE)
if (!have_mcclust) message("mcclust is not installed: the minbinder lines are skipped")
quick <- nzchar(Sys.getenv("BENCH_QUICK"))

args <- commandArgs(TRUE)
ns <- if (length(args)) as.numeric(args) else c(1e3, 1e4)

cpu <- function(expr) {
  t <- system.time(value <- expr)
  list(value = value, seconds = t[["user.self"]] + t[["sys.self"]])
}

model <- specify_model("Gaussian", alpha = 1, delta = 0, mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)
for (n in ns) {
  set.seed(1)
  y <- c(rnorm(n * 0.3, -2, 0.7), rnorm(n * 0.4, 0.5, 1), rnorm(n - n * 0.7, 3, 0.5))
  fit <- cpu(torvane(y, 0, model_spec = model, sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
                     n_iter = 1000, burnin = 500, step = 0, return_partitions = TRUE))
  P <- fit$value$c
  n_distinct <- nrow(unique(P))
  cat(sprintf("\nn = %d: %d stored partitions (%d distinct), %d to %d clusters; fit %.1f s\n",
              n, nrow(P), n_distinct, min(fit$value$K), max(fit$value$K), fit$seconds))
  S <- cpu(compute_similarity_matrix(P))
  trees <- cpu(lapply(c(average = "average", complete = "complete"),
                      function(m) hclust(as.dist(1 - S$value), method = m)))
  ks <- unique(c(1:20, round(exp(seq(log(20), log(n / 4), length.out = 26)))))
  cuts <- lapply(trees$value, function(tree) t(cutree(tree, k = ks)))
  draws <- if (quick) sample(nrow(P), 100) else seq_len(nrow(P))
  rows <- list()
  add <- function(loss, method, seconds, labels, value = NULL) {
    if (is.null(value)) value <- expected_loss(P, labels, loss = loss)
    rows[[length(rows) + 1]] <<- data.frame(
      loss = loss, method = method, seconds = seconds, clusters = length(unique(labels)),
      expected_loss = value)
  }
  for (loss in c("VI", "binder")) {
    set.seed(1)
    est <- cpu(partition_estimate(P, loss = loss))
    add(loss, "partition_estimate", est$seconds, est$value$labels, est$value$expected_loss)
    by_draw <- cpu(expected_loss(P, P[draws, ], loss = loss))
    best <- draws[which.min(by_draw$value)]
    add(loss, sprintf("best of %d draws", length(draws)), by_draw$seconds, P[best, ], min(by_draw$value))
    for (m in names(cuts)) {
      v <- expected_loss(P, cuts[[m]], loss = loss)
      add(loss, sprintf("hclust %s, best cut (k = %d)", m, ks[which.min(v)]), NA, cuts[[m]][which.min(v), ], min(v))
    }
    if (loss == "binder" && have_mcclust) {
      psm <- S$value
      diag(psm) <- 1
      calls <- if (n <= 1e3) {
        list(avg = quote(mcclust::minbinder(psm, method = "avg")),
             comp = quote(mcclust::minbinder(psm, method = "comp")))
      } else {
        list(`avg, max.k = 5` = quote(mcclust::minbinder(psm, method = "avg", max.k = 5)))
      }
      for (m in names(calls)) {
        mb <- cpu(eval(calls[[m]]))
        add(loss, sprintf("mcclust::minbinder %s", m), mb$seconds, mb$value$cl)
      }
      rm(psm)
    }
  }
  out <- do.call(rbind, rows)
  out$vs_estimate <- out$expected_loss / ave(out$expected_loss, out$loss, FUN = function(v) v[1])
  cat(sprintf("similarity matrix %.1f s, the two hclust trees %.1f s\n", S$seconds, trees$seconds))
  print(out, digits = 6, row.names = FALSE)
  rm(S, trees, cuts)
  invisible(gc())
}
