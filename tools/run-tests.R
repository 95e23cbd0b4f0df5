# Runs the test suite against the package installed in TORVANE_LIB and prints a
# closing line "N passed, N failed" (tests, i.e. test_that blocks). Exits non-zero
# when any test fails or errors.
# With TORVANE_BLAS set, R must have loaded its BLAS and LAPACK from that folder (through
# R_LD_LIBRARY_PATH); a run that silently kept R's own would prove nothing.
blas <- Sys.getenv("TORVANE_BLAS")
if (nzchar(blas)) {
  loaded <- c(LAPACK = La_library(), BLAS = unname(extSoftVersion()["BLAS"]))
  cat(sprintf("%s: %s\n", names(loaded), loaded), sep = "")
  from <- dirname(normalizePath(loaded, mustWork = FALSE))
  if (!all(nzchar(loaded)) || !all(from == normalizePath(blas, mustWork = FALSE))) {
    cat("R did not load its BLAS and LAPACK from ", blas, ": the run stops.\n", sep = "")
    quit(status = 1)
  }
}
lib <- Sys.getenv("TORVANE_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
filter <- Sys.getenv("TORVANE_FILTER")
if (!nzchar(filter)) filter <- NULL
suppressPackageStartupMessages(library(testthat))
# the progress reporter stops after ten failures by default, and the closing line would
# not count what it never ran
options(testthat.progress.max_fails = .Machine$integer.max)
res <- testthat::test_dir("tests/testthat", filter = filter, reporter = "progress",
                          stop_on_failure = FALSE, load_package = "installed",
                          package = "torvane")
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
passed <- !bad & !skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(passed), sum(bad), sum(skipped)))
if (any(bad) || nrow(df) == 0) quit(status = 1)
