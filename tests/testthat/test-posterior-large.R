# Large data: every n x n or rows x draws structure of the answers is sized before it is
# asked for, and pictures of many observations draw a sample. The refusals are tested
# by size under a small memory limit: nothing large is asked for.

with_limit <- function(bytes, code) {
  old <- options(torvane.memory_limit = bytes)
  on.exit(options(old))
  code
}

test_that("what would not fit is refused before it is asked for, naming its size, the limit and the remedy", {
  set.seed(1)
  y <- c(rnorm(30, -3), rnorm(30, 3))
  fit <- torvane(y, 0, specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1), n_iter = 20,
                 burnin = 5, step = 0, return_atoms = TRUE, return_partitions = TRUE)
  set.seed(1)
  mfit <- torvane(as.matrix(faithful[1:40, ]), 2, specify_model("MGaussian"), n_iter = 10, burnin = 5, step = 0,
                  return_atoms = TRUE)
  est <- rep(1:2, each = 30)
  cases <- list(
    list(quote(compute_similarity_matrix(matrix(0, 2, 5000))),
         "The 5,000 x 5,000 similarity matrix would take 200 MB, more than the 1 MB this session allows",
         "Take a subsample of the observations"),
    list(quote(compute_similarity_matrix(as.data.frame(matrix(0, 2, 5000)))), "5,000 x 5,000 similarity matrix",
         "plot(fit, type = \"similarity\") draws"),
    list(quote(partitions(fit)), "The 20 x 60 matrix of stored partitions would take 24 kB", "thin the draws"),
    list(quote(predict(fit, numeric(1e5))), "The densities of 100,000 rows would take 2.4 MB",
         "Predict fewer rows at a time"),
    list(quote(predict(fit, numeric(3e4), type = "cluster", estimate = est)),
         "The probabilities of 30,000 rows in 2 clusters would take 1.44 MB", "Predict fewer rows at a time"),
    list(quote(plot(fit, type = "density", grid = seq(-5, 5, length.out = 1e4))),
         "The densities at 10,000 grid points under 20 draws would take 4.8 MB", "Give a shorter 'grid'"),
    list(quote(plot(mfit, type = "density", grid = list(1:300, 1:300))),
         "The density on a grid of 300 x 300 points would take 2.16 MB", "Give a coarser 'grid'")
  )
  # the plots' refusals come before anything is drawn
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (cs in cases) {
    limit <- if (grepl("partitions", cs[[2]])) 1e4 else 1e6
    err <- tryCatch(with_limit(limit, eval(cs[[1]])), error = function(e) conditionMessage(e))
    expect_match(err, cs[[2]], fixed = TRUE, info = deparse(cs[[1]])[1])
    expect_match(err, cs[[3]], fixed = TRUE, info = deparse(cs[[1]])[1])
  }
  # within the limit the same calls answer
  expect_identical(dim(with_limit(1e6, compute_similarity_matrix(as.data.frame(matrix(0, 2, 300))))), c(300L, 300L))
  expect_length(with_limit(1e6, predict(fit, numeric(1e4))), 1e4)
})

test_that("at n = 20,000 the pictures draw samples, and the similarity picture forms only its sample's matrix", {
  set.seed(1)
  n <- 20000
  truth <- rep(1:3, c(9000, 7000, 4000))
  y <- rnorm(n, c(-4, 0, 4)[truth])
  fit <- torvane(y, 0, specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1), n_iter = 10,
                 burnin = 0, step = 0, initial_partition = truth, return_atoms = TRUE, return_partitions = TRUE)
  # the full 20,000 x 20,000 matrix (3.2 GB) is refused under a limit of 100 MB ...
  with_limit(1e8, expect_error(compute_similarity_matrix(fit$c), "3.2 GB", fixed = TRUE))
  # ... which the picture's sample keeps to, and R's own memory stays far from it
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 500)
  grDevices::dev.control("enable")
  # what R held at most meanwhile beyond what it held before (earlier tests' objects
  # stay in the session)
  before <- sum(gc(reset = TRUE)[, 2])
  with_limit(1e8, plot(fit, type = "similarity", estimate = truth))
  peak <- sum(gc()[, 6]) - before
  texts <- unlist(lapply(grDevices::recordPlot()[[1]], function(e) Filter(is.character, as.list(e[[2]][-1]))))
  grDevices::dev.off()
  unlink(file)
  expect_lt(peak, 150)
  expect_true(any(grepl("a sample of 1,000 of 20,000 observations, stratified by cluster", texts, fixed = TRUE)))
  rows <- stratified_rows(truth, 2000)
  expect_identical(tabulate(truth[rows]), c(900L, 700L, 400L))
  # at a million rows the shares stay whole
  million <- rep(1:3, c(5e5, 3e5, 2e5))
  expect_identical(tabulate(million[stratified_rows(million, 5000L)]), c(2500L, 1500L, 1000L))
  expect_identical(stratified_rows(c(rep(1, 5000), 2, 2), 100), as.integer(c(round(seq(1, 5000, length.out = 100)), 5001, 5002)))
  # the clusters and density pictures draw at most a few thousand points
  for (type in c("clusters", "density")) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 600, height = 500)
    grDevices::dev.control("enable")
    plot(fit, type = type, estimate = truth)
    dl <- grDevices::recordPlot()[[1]]
    grDevices::dev.off()
    unlink(file)
    drawn <- vapply(dl, function(e) {
      name <- e[[2]][[1]]$name
      if (identical(name, "C_plotXY")) length(e[[2]][[2]]$x) else if (identical(name, "C_rug")) length(e[[2]][[2]]) else 0L
    }, 0L)
    expect_lte(max(drawn), 5000, label = type)
  }
})
