# Sizes are checked before anything is allocated: these ask for nothing large.

test_that("the memory limit follows the option and refuses by size, naming the size, the limit and the remedy", {
  expect_true(is.na(torvane:::physical_memory()) || torvane:::physical_memory() > 2^20)
  withr_limit <- function(value, code) {
    old <- options(torvane.memory_limit = value)
    on.exit(options(old))
    code
  }
  withr_limit(1e6, {
    expect_identical(torvane:::memory_limit(), 1e6)
    expect_invisible(torvane:::check_memory(1e6, "a table", "Use less."))
    expect_error(torvane:::check_memory(1.28e10, "The 40,000 x 40,000 similarity matrix", "Thin the draws."),
                 "The 40,000 x 40,000 similarity matrix would take 12.8 GB, more than the 1 MB this session allows (set by options(torvane.memory_limit)). Thin the draws.",
                 fixed = TRUE)
  })
  for (bad in list(-1, 0, NA_real_, "1e9", c(1, 2)))
    withr_limit(bad, expect_error(torvane:::memory_limit(), "options(torvane.memory_limit) must be one positive number of bytes",
                                  fixed = TRUE))
  old <- options(torvane.memory_limit = NULL)
  on.exit(options(old))
  physical <- torvane:::physical_memory()
  if (!is.na(physical)) {
    expect_identical(torvane:::memory_limit(), physical / 2)
    expect_error(torvane:::check_memory(physical, "A matrix", "Take a subsample."),
                 "of physical memory; options(torvane.memory_limit = bytes) sets it). Take a subsample.", fixed = TRUE)
  }
  expect_identical(vapply(c(512, 1500, 2.5e6, 1.28e10), torvane:::format_bytes, ""),
                   c("512 bytes", "1.5 kB", "2.5 MB", "12.8 GB"))
})
