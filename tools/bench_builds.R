# Other commits of torvane as packages of their own, so that a benchmark can load them
# in one R session next to the build under test and time them in the same rounds.
# Sourced by bench/ scripts; the build for a commit <c> is the package "torvane<c>"
# (the commit as given, lower case), installed into a library of its own under
# BENCH_BUILDS (default: <tempdir's parent>/torvane-bench-builds) and reused while the
# commit it came from is the same. It is built with the flags of the running build
# (R_MAKEVARS_USER, or the project's tools/Makevars.user as `make install` takes it), so
# that only the sources differ.
#
#   b <- bench_build("6a9800e")   # list(name, lib, commit, ns): ns the loaded namespace
#   fit <- b$ns$torvane(...)

bench_repo <- function() {
  top <- suppressWarnings(system2("git", c("rev-parse", "--show-toplevel"), stdout = TRUE, stderr = FALSE))
  if (!length(top) || !dir.exists(top)) stop("bench_build: not inside the torvane repository")
  top
}

bench_build <- function(commit, quiet = TRUE) {
  repo <- bench_repo()
  sha <- suppressWarnings(system2("git", c("-C", shQuote(repo), "rev-parse", "--verify", "--quiet",
                                           shQuote(paste0(commit, "^{commit}"))), stdout = TRUE, stderr = FALSE))
  if (!length(sha)) stop("bench_build: no commit ", commit, " in ", repo)
  tag <- tolower(gsub("[^A-Za-z0-9]", "", commit))
  name <- paste0("torvane", tag)
  root <- Sys.getenv("BENCH_BUILDS", file.path(dirname(tempdir()), "torvane-bench-builds"))
  lib <- file.path(root, name, "lib")
  stamp <- file.path(root, name, "commit")
  if (!(file.exists(stamp) && identical(readLines(stamp), sha) && dir.exists(file.path(lib, name)))) {
    message("bench_build: building ", commit, " as ", name, " in ", lib)
    unlink(file.path(root, name), recursive = TRUE)
    src <- file.path(root, name, "src", name)
    dir.create(src, recursive = TRUE)
    dir.create(lib, recursive = TRUE)
    tarball <- tempfile(fileext = ".tar")
    on.exit(unlink(tarball), add = TRUE)
    if (system2("git", c("-C", shQuote(repo), "archive", "-o", shQuote(tarball), sha, "DESCRIPTION", "NAMESPACE",
                         "R", "src")) != 0)
      stop("bench_build: git archive of ", commit, " failed")
    utils::untar(tarball, exdir = src)
    # the package's name: DESCRIPTION, the DLL it loads, its registration hook
    rename <- function(file, from, to) {
      txt <- readLines(file)
      writeLines(gsub(from, to, txt), file)
    }
    rename(file.path(src, "DESCRIPTION"), "^Package: torvane$", paste0("Package: ", name))
    rename(file.path(src, "NAMESPACE"), "useDynLib\\(torvane,", paste0("useDynLib(", name, ","))
    for (f in list.files(file.path(src, "src"), pattern = "\\.(cpp|h)$", recursive = TRUE, full.names = TRUE)) {
      txt <- readLines(f)
      if (any(grepl("R_init_torvane", txt, fixed = TRUE))) writeLines(gsub("R_init_torvane\\b", paste0("R_init_", name), txt, perl = TRUE), f)
    }
    log <- file.path(root, name, "install.log")
    env <- c(MAKEFLAGS = paste0("-j", max(1L, parallel::detectCores(), na.rm = TRUE)))
    if (!nzchar(Sys.getenv("R_MAKEVARS_USER"))) env["R_MAKEVARS_USER"] <- file.path(repo, "tools", "Makevars.user")
    status <- with_env(env, system2(file.path(R.home("bin"), "R"),
                                     c("CMD", "INSTALL", "--no-docs", "--no-multiarch", "--no-test-load", "-l",
                                       shQuote(lib), shQuote(src)), stdout = log, stderr = log))
    if (status != 0) stop("bench_build: installing ", commit, " failed; see ", log)
    writeLines(sha, stamp)
  }
  ns <- loadNamespace(name, lib.loc = lib)
  list(name = name, lib = lib, commit = commit, sha = sha, ns = ns)
}

with_env <- function(env, code) {
  old <- Sys.getenv(names(env), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(env))
  on.exit(for (n in names(old)) if (is.na(old[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old[n])))
  code
}

# The commits named by an environment variable (blank-separated), built and loaded.
bench_builds_from_env <- function(var = "BENCH_COMPARE") {
  commits <- strsplit(trimws(Sys.getenv(var)), "[[:space:],]+")[[1]]
  lapply(commits[nzchar(commits)], bench_build)
}
