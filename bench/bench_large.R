# Answers at n = 1e6: a univariate Pitman-Yor fit (Gaussian kernel, unknown variance,
# Gibbs sweeps) of 1,000,000 observations from three groups, 200 stored iterations with
# their atoms and partitions, and every answer a user takes from it: the VI partition
# estimate, summary(), the four plots, the credible ball and predict() of 1,000 rows.
#
# For each step: CPU seconds (user + system) and the peak resident memory of the R
# process while the step ran (VmHWM of /proc/self/status, reset before the step by
# writing 5 to /proc/self/clear_refs; where the system refuses that, the peak so far,
# marked "*"), which includes the fit the session holds, and the most R itself held
# at once (gc()'s max used). Each step's target: under 5 minutes and 4 GB.
#
# The methods' default estimate is partition_estimate(fit) under a fixed seed; the
# first method that needs it computes it (summary() here) and later ones reuse it, so
# summary() is timed twice. The plots go to PNG files in BENCH_OUT (default: a
# temporary folder), which the script names.
#
# Run: R_LIBS=<lib> Rscript bench/bench_large.R   (BENCH_N=1e5 for a smaller run)
suppressPackageStartupMessages(library(torvane))
options(width = 150)
n <- as.numeric(Sys.getenv("BENCH_N", "1e6"))
S <- 200
out_dir <- Sys.getenv("BENCH_OUT", file.path(tempdir(), "bench_large"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

status_kb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}
reset_peak <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}

results <- data.frame()
step <- function(name, expr) {
  gc()
  gc(reset = TRUE)
  fresh <- reset_peak()
  t <- system.time(value <- expr)
  used <- gc()
  results <<- rbind(results, data.frame(
    step = name, cpu_s = round(t[["user.self"]] + t[["sys.self"]], 1), wall_s = round(t[["elapsed"]], 1),
    peak_rss_GB = paste0(format(round(status_kb("VmHWM") / 2^20, 2), nsmall = 2), if (fresh) "" else "*"),
    R_max_GB = round(sum(used[, 6]) / 1024, 2)))
  cat(sprintf("%-48s %8.1f s CPU %8.1f s wall  peak %s GB\n", name, t[["user.self"]] + t[["sys.self"]],
              t[["elapsed"]], results$peak_rss_GB[nrow(results)]))
  value
}
png_of <- function(name, expr) {
  file <- file.path(out_dir, paste0(name, ".png"))
  grDevices::png(file, width = 900, height = 700)
  on.exit(grDevices::dev.off())
  force(expr)
  invisible(file)
}

set.seed(1)
groups <- rep(1:3, c(0.5 * n, 0.3 * n, n - 0.8 * n))
y <- rnorm(n, c(-4, 0, 5)[groups], c(1, 0.8, 1.5)[groups])
model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.01, alpha0 = 2, beta0 = 1)
cat(sprintf("n = %s, %d stored iterations; %s\n\n", format(n, big.mark = ","), S, R.version.string))

set.seed(2)
fit <- step("fit (Gibbs, 50 warm-up + 200 stored sweeps)",
            torvane(y, 0, model, specify_sampler(gibbs = TRUE), n_iter = S, burnin = 50, step = 0,
                    return_atoms = TRUE, return_partitions = TRUE))
cat(sprintf("  the fit holds %s (its stored partitions %s); clusters in the last iteration: %d\n",
            format(object.size(fit), units = "GB", digits = 3), format(object.size(fit$c), units = "GB", digits = 3),
            fit$K[S]))
set.seed(3)
est <- step("partition_estimate(fit) (VI)", partition_estimate(fit))
cat(sprintf("  %d clusters of sizes %s\n", length(est$sizes), paste(est$sizes, collapse = ", ")))
s1 <- step("summary(fit), first (computes the default estimate)", summary(fit))
s2 <- step("summary(fit), again (the estimate kept)", summary(fit))
invisible(step("summary(fit, estimate = est)", summary(fit, estimate = est)))
for (type in c("trace", "similarity", "clusters", "density"))
  invisible(step(sprintf("plot(fit, type = \"%s\")", type), png_of(type, plot(fit, type = type))))
ball <- step("credible_ball(fit, est)", credible_ball(fit, est))
new <- seq(-8, 10, length.out = 1000)
d <- step("predict(fit, 1,000 rows)", predict(fit, new))
p <- step("predict(fit, 1,000 rows, type = \"cluster\")", predict(fit, new, type = "cluster"))
invisible(step("partitions(fit) (the whole matrix, 1-based)", dim(partitions(fit))))

cat("\n")
print(results, row.names = FALSE)
cat(sprintf("\nPlots in %s\n", out_dir))
print(s2)
