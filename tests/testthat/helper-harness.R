# Internal C++ is tested through a throw-away shared library built from the files in
# harness/ (functions marked [[Rcpp::export]]) linked against the package's own
# objects. `make test` compiles the package out of tree and points TORVANE_SRC at it;
# without it (e.g. under R CMD check) the harness tests are skipped.

.harness <- new.env()
.harness$status <- NA
.harness$message <- ""

build_harness <- function() {
  src <- Sys.getenv("TORVANE_SRC")
  here <- normalizePath("harness", mustWork = FALSE)
  cpp <- list.files(here, pattern = "\\.cpp$", full.names = TRUE)
  if (!nzchar(src) || !dir.exists(src) || length(cpp) == 0) {
    .harness$status <- FALSE
    .harness$message <- "internal harness needs the package sources: run `make test`"
    return(invisible())
  }
  subdirs <- c("config", "utils", "kernels", "kernels/normal_wishart", "samplers", "driver", "posterior")
  objs <- c(list.files(src, pattern = "\\.o$", full.names = TRUE),
            unlist(lapply(file.path(src, subdirs), list.files,
                          pattern = "\\.o$", full.names = TRUE)))
  cpps <- c(list.files(src, pattern = "\\.cpp$"),
            unlist(lapply(subdirs, function(d)
              file.path(d, list.files(file.path(src, d), pattern = "\\.cpp$")))))
  # only objects whose source still exists (a removed source leaves a stale object)
  objs <- objs[sub("\\.o$", ".cpp", substring(objs, nchar(src) + 2)) %in% cpps]
  hdir <- Sys.getenv("TORVANE_HARNESS", file.path(tempdir(), "torvane-harness"))
  pkg <- file.path(hdir, "torvaneharness")
  dir.create(file.path(pkg, "src"), recursive = TRUE, showWarnings = FALSE)
  dir.create(file.path(pkg, "R"), showWarnings = FALSE)
  writeLines(c("Package: torvaneharness", "Version: 0.0.1",
               "LinkingTo: Rcpp, RcppArmadillo"), file.path(pkg, "DESCRIPTION"))
  writeLines("useDynLib(torvaneharness)", file.path(pkg, "NAMESPACE"))
  # copy sources, keeping timestamps of unchanged files so make rebuilds only what changed
  files <- list.files(here, pattern = "\\.(cpp|h)$", full.names = TRUE)
  for (f in files) {
    dest <- file.path(pkg, "src", basename(f))
    if (!file.exists(dest) || !identical(readLines(f, warn = FALSE), readLines(dest, warn = FALSE)))
      file.copy(f, dest, overwrite = TRUE, copy.date = TRUE)
  }
  stale <- setdiff(list.files(file.path(pkg, "src"), pattern = "\\.(cpp|h)$"),
                   c(basename(files), "RcppExports.cpp"))
  unlink(file.path(pkg, "src", stale))
  unlink(file.path(pkg, "src", sub("\\.(cpp|h)$", ".o", stale)))
  Rcpp::compileAttributes(pkg)
  pkg_headers <- unlist(lapply(file.path(src, subdirs), list.files,
                               pattern = "\\.h$", full.names = TRUE))
  # the package's own defines and compiler flags, so that the harness compiles its
  # headers exactly as the package does
  flags <- function(var) {
    mv <- readLines(file.path(src, "Makevars"))
    line <- grep(paste0("^", var, " *="), mv, value = TRUE)
    words <- strsplit(trimws(sub("^[^=]*=", "", line[1])), " +")[[1]]
    paste(setdiff(words, "-I."), collapse = " ")
  }
  writeLines(c(
    "CXX_STD = CXX17",
    ".PHONY: all",
    "all: $(SHLIB)",
    paste0("PKG_CPPFLAGS = -I", src,
           " -I", system.file("include", package = "Rcpp"),
           " -I", system.file("include", package = "RcppArmadillo"),
           " ", flags("PKG_CPPFLAGS")),
    paste("PKG_CXXFLAGS =", flags("PKG_CXXFLAGS")),
    paste("PKG_LIBS =", paste(objs, collapse = " "), flags("PKG_LIBS")),
    paste("$(OBJECTS):", paste(c(pkg_headers, "$(wildcard *.h)"), collapse = " ")),
    paste("$(SHLIB):", paste(objs, collapse = " "))
  ), file.path(pkg, "src", "Makevars"))
  so <- file.path(pkg, "src", paste0("torvaneharness", .Platform$dynlib.ext))
  srcs <- list.files(file.path(pkg, "src"), pattern = "\\.cpp$")
  log <- file.path(hdir, "build.log")
  old <- setwd(file.path(pkg, "src"))
  on.exit(setwd(old), add = TRUE)
  rc <- system2(file.path(R.home("bin"), "R"),
                c("CMD", "SHLIB", "-o", basename(so), srcs),
                stdout = log, stderr = log,
                env = paste0("MAKEFLAGS=-j", harness_jobs()))
  if (rc != 0) {
    .harness$status <- FALSE
    .harness$failed <- TRUE
    .harness$message <- paste(c("internal harness failed to build:",
                                tail(readLines(log), 40)), collapse = "\n")
    return(invisible())
  }
  dll <- dyn.load(so)
  exprs <- parse(file.path(pkg, "R", "RcppExports.R"))
  for (e in exprs) eval(e, envir = .harness_env)
  .harness$status <- TRUE
  invisible()
}

.harness_env <- environment()

# As many compilers as the Makefile's JOBS (passed as TORVANE_JOBS), else one per core.
harness_jobs <- function() {
  jobs <- suppressWarnings(as.integer(Sys.getenv("TORVANE_JOBS")))
  if (is.na(jobs) || jobs < 1) jobs <- parallel::detectCores()
  max(1L, jobs, na.rm = TRUE)
}

skip_if_no_harness <- function() {
  if (is.na(.harness$status)) build_harness()
  if (isTRUE(.harness$failed)) stop(.harness$message, call. = FALSE)
  if (!isTRUE(.harness$status)) testthat::skip(.harness$message)
}
