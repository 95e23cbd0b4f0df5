# Loads the package's internal test harness with the read-outs of probe_nw.cpp added, for
# the scripts here that need the kernel's state beyond what the tests read. The harness
# sources (tests/testthat/harness of the current directory) are copied, probe_nw.cpp
# (from this file's directory) appended to the dense kernel's file of the copy, and the
# copy built under BUILD/harness-probe, apart from the tests' own harness, against the
# package sources in BUILD/pkg/src. Where those sources keep a component's error_bound,
# the copy defines PROBE_NW_GUARD, and the probe reads it. Run from the root of the
# repository whose harness is wanted, after `make install` there (BUILD defaults to
# .build); the scripts here may be run from another checkout, e.g. from an older commit's
# worktree with its own BUILD: Rscript /path/to/bench/exact/audit_scores.R.
.bench_dir <- local({
  f <- tryCatch(sys.frame(1)$ofile, error = function(e) NULL)
  if (is.null(f)) file.path("bench", "exact") else dirname(normalizePath(f))
})
local({
  build <- Sys.getenv("BUILD", ".build")
  dir.create(file.path(build, "harness-probe"), recursive = TRUE, showWarnings = FALSE)
  Sys.setenv(TORVANE_SRC = normalizePath(file.path(build, "pkg", "src")),
             TORVANE_HARNESS = normalizePath(file.path(build, "harness-probe"), mustWork = FALSE),
             TORVANE_JOBS = Sys.getenv("JOBS", "3"))
  .libPaths(c(normalizePath(file.path(build, "lib")), .libPaths()))
})
suppressPackageStartupMessages({ library(torvane); library(testthat) })
local({
  copy <- file.path(Sys.getenv("TORVANE_HARNESS"), "sources")
  dir.create(file.path(copy, "harness"), recursive = TRUE, showWarnings = FALSE)
  src <- list.files("tests/testthat/harness", full.names = TRUE)
  component <- readLines(file.path(Sys.getenv("TORVANE_SRC"), "kernels", "normal_wishart", "component.h"))
  guard <- any(grepl("error_bound", component, fixed = TRUE))
  # sources that count the updates' rounding from loss_bound measure the factor's error with its loss
  loss_bound <- any(grepl("loss_bound", component, fixed = TRUE))
  for (f in src) {
    lines <- readLines(f)
    if (basename(f) == "kernels_mgauss_dense.cpp")
      lines <- c(lines, "", if (guard) "#define PROBE_NW_GUARD 1", if (loss_bound) "#define PROBE_NW_LOSS_BOUND 1",
                 readLines(file.path(.bench_dir, "probe_nw.cpp")))
    dest <- file.path(copy, "harness", basename(f))
    # unchanged files keep their time stamps, so that a second run compiles nothing
    if (!file.exists(dest) || !identical(lines, readLines(dest))) writeLines(lines, dest)
  }
  helper <- normalizePath("tests/testthat/helper-harness.R")
  # one build at a time: runs started side by side would rewrite each other's exports
  lock <- file.path(Sys.getenv("TORVANE_HARNESS"), "lock")
  while (!dir.create(lock, showWarnings = FALSE)) Sys.sleep(1)
  owd <- setwd(copy)
  on.exit({ setwd(owd); unlink(lock, recursive = TRUE) })
  sys.source(helper, envir = globalenv())
  build_harness()
})
if (!isTRUE(.harness$status)) stop(.harness$message)
source(file.path(.bench_dir, "dump.R"))
source(file.path(.bench_dir, "score_table.R"))

# B0 = F F^T for the root a kernel holds B0 by (flip(B0) = C0 C0^T, packed, high then low
# parts): F = flip(C0), upper triangular, as hi and lo parts.
root_factor <- function(root, D) {
  P <- D * (D + 1) / 2
  flip <- function(v) { C <- unpack_lower(v, D); C[D:1, D:1, drop = FALSE] }
  list(hi = flip(root[seq_len(P)]), lo = flip(root[P + seq_len(P)]))
}
