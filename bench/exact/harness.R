# Loads the package's internal test harness (tests/testthat/harness) for the accuracy
# scripts here, which read the kernel's internal state. Run from the repository root
# after `make install` (BUILD defaults to .build), e.g. `Rscript bench/exact/accuracy_sampled.R`.
local({
  build <- Sys.getenv("BUILD", ".build")
  dir.create(file.path(build, "harness"), recursive = TRUE, showWarnings = FALSE)
  Sys.setenv(TORVANE_SRC = normalizePath(file.path(build, "pkg", "src")),
             TORVANE_HARNESS = normalizePath(file.path(build, "harness"), mustWork = FALSE),
             TORVANE_JOBS = Sys.getenv("JOBS", "4"))
  .libPaths(c(normalizePath(file.path(build, "lib")), .libPaths()))
})
suppressPackageStartupMessages({ library(torvane); library(testthat) })
local({
  owd <- setwd("tests/testthat")
  on.exit(setwd(owd))
  sys.source("helper-harness.R", envir = globalenv())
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

