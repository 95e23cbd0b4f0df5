# Loads the package's internal test harness with the read-outs of probe_nw.cpp added, for
# the scripts here that need the kernel's state beyond what the tests read. The harness
# sources are copied, probe_nw.cpp appended to the dense kernel's file of the copy, and
# the copy built under BUILD/harness-probe, apart from the tests' own harness. Run from
# the repository root after `make install` (BUILD defaults to .build).
local({
  build <- Sys.getenv("BUILD", ".build")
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
  for (f in src) {
    lines <- readLines(f)
    if (basename(f) == "kernels_mgauss_dense.cpp") lines <- c(lines, "", readLines("bench/exact/probe_nw.cpp"))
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
source("bench/exact/dump.R")
source("bench/exact/score_table.R")

# B0 = F F^T for the root a kernel holds B0 by (flip(B0) = C0 C0^T, packed, high then low
# parts): F = flip(C0), upper triangular, as hi and lo parts.
root_factor <- function(root, D) {
  P <- D * (D + 1) / 2
  flip <- function(v) { C <- unpack_lower(v, D); C[D:1, D:1, drop = FALSE] }
  list(hi = flip(root[seq_len(P)]), lo = flip(root[P + seq_len(P)]))
}
