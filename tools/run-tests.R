# Runs the test suite against the package installed in TORVANE_LIB and prints a
# closing line "N passed, N failed" (tests, i.e. test_that blocks). Exits non-zero
# when any test fails or errors.
lib <- Sys.getenv("TORVANE_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
filter <- Sys.getenv("TORVANE_FILTER")
if (!nzchar(filter)) filter <- NULL
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("tests/testthat", filter = filter, reporter = "progress",
                          stop_on_failure = FALSE, load_package = "installed",
                          package = "torvane")
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
passed <- !bad & !skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(passed), sum(bad), sum(skipped)))
if (any(bad) || nrow(df) == 0) quit(status = 1)
