# summary(), plot() and predict() of a fit, what a fit records for them (the slot
# labels of Pitman-Yor draws, the warm-up's largest cluster count, the chain's
# lengths), the note of a Pitman-Yor chain that never left its starting cluster, and
# the README's whole analysis.

two_groups <- function(n = 40, seed = 3) {
  set.seed(seed)
  c(rnorm(n / 2, -3, 0.6), rnorm(n / 2, 3, 0.6))
}
gauss_model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)

# ---- what a fit records beside its elements ------------------------------------------

test_that("a Pitman-Yor draw's slot labels give each slot's members in the stored partition", {
  skip_if_no_harness()
  # The partition model opens and closes clusters all the time, so slots and labels part.
  model <- specify_model("partition", alpha = 1.5, delta = 0.3)
  samplers <- list(gibbs = specify_sampler(gibbs = TRUE), nonreversible = specify_sampler(xi = 2),
                   reversible = specify_sampler(reversible = TRUE),
                   informed = specify_sampler(reversible = TRUE, informed = TRUE, m = 4),
                   sam_gibbs = specify_sampler(gibbs = TRUE, SAM = TRUE),
                   sam_nonreversible = specify_sampler(SAM = TRUE, informed = TRUE, m = 4))
  for (sn in names(samplers)) {
    set.seed(5)
    out <- h_py_slot_labels(12, model, samplers[[sn]], 300, 20)
    S <- nrow(out$c)
    sizes_agree <- vapply(seq_len(S), function(s) {
      labels <- out$labels[[s]]
      identical(as.numeric(table(factor(out$c[s, ], levels = labels))), out$sizes[[s]]) &&
        setequal(labels, out$c[s, ])
    }, logical(1))
    expect_true(all(sizes_agree), info = sn)
    # slots and labels did part, so the labels are not merely 0, 1, ...
    expect_true(any(vapply(out$labels, function(l) any(l != seq_along(l) - 1), logical(1))), info = sn)
    expect_gte(out$max_K_warmup, 1)
  }
})

test_that("a fit records its chain's lengths, the warm-up's largest cluster count and its draws' slot labels", {
  y <- two_groups()
  set.seed(1)
  fit <- torvane(y, 0, gauss_model, n_iter = 30, burnin = 15, thin = 2, step = 0, return_atoms = TRUE,
                 return_partitions = TRUE)
  expect_identical(attr(fit, "iterations"), c(n_iter = 30, burnin = 15, thin = 2, n_updates = 40))
  expect_gt(attr(fit, "max_K_warmup"), 1)
  labels <- attr(fit, "atom_labels")
  expect_length(labels, 30)
  for (s in 1:30) {
    expect_length(labels[[s]], fit$K[s])
    expect_setequal(labels[[s]], unique(fit$c[s, ]))
  }
  # the start counts: no warm-up, three clusters given
  fit <- torvane(y, 0, gauss_model, initial_partition = rep(1:3, length.out = 40), n_iter = 5, burnin = 0,
                 step = 0)
  expect_identical(attr(fit, "max_K_warmup"), 3)
  expect_null(attr(fit, "atom_labels"))
  fit <- torvane(y, 2, gauss_model, n_iter = 5, burnin = 0, step = 0, return_atoms = TRUE)
  expect_null(attr(fit, "max_K_warmup"))
  expect_null(attr(fit, "atom_labels"))
})

# ---- the note of a chain that held its single starting cluster -----------------------

note_text <- "held its single starting cluster in every iteration"

test_that("print and summary note a Pitman-Yor chain without split-and-merge moves that never left one cluster", {
  X <- as.matrix(iris[, 1:4])
  set.seed(1)
  fit <- torvane(X, 0, specify_model("MGaussian"), n_iter = 200, burnin = 100, step = 0)
  expect_true(all(fit$K == 1))
  expect_output(print(fit), note_text)
  expect_output(print(summary(fit)), note_text)
  note <- summary(fit)$note
  expect_match(note, "specify_sampler(SAM = TRUE)", fixed = TRUE)
  expect_match(note, "initial partition", fixed = TRUE)
  expect_length(strsplit(note, "\n")[[1]], 1)
  # data of one group: the note, which claims nothing about the fit being wrong
  set.seed(4)
  Z <- matrix(rnorm(400), 200)
  one <- torvane(Z, 0, specify_model("MGaussian"), n_iter = 200, burnin = 100, step = 0)
  expect_true(all(one$K == 1) && attr(one, "max_K_warmup") == 1)
  expect_output(print(one), note_text)
  expect_no_match(summary(one)$note, "wrong|incorrect|fail|error|not converge")
})

test_that("no note for a chain that opened a second cluster, split-and-merge moves, or a finite fit", {
  X <- as.matrix(iris[, 1:4])
  cases <- list(
    sam = function() torvane(X, 0, specify_model("MGaussian"), specify_sampler(SAM = TRUE), n_iter = 50,
                             burnin = 20, step = 0),
    finite = function() torvane(X, 3, specify_model("MGaussian"), n_iter = 50, burnin = 20, step = 0),
    opened = function() torvane(two_groups(), 0, gauss_model, n_iter = 20, burnin = 10, step = 0),
    # one group: a second cluster opened in the warm-up only, then in stored iterations only
    warmup_only = function() torvane(matrix(rnorm(400), 200), 0, specify_model("MGaussian"), n_iter = 100,
                                     burnin = 200, step = 0),
    stored_only = function() torvane(matrix(rnorm(400), 200), 0, specify_model("MGaussian"), n_iter = 300,
                                     burnin = 1, step = 0)
  )
  seeds <- c(sam = 1, finite = 1, opened = 1, warmup_only = 1, stored_only = 1)
  for (name in names(cases)) {
    set.seed(seeds[[name]])
    fit <- cases[[name]]()
    if (name == "warmup_only") expect_true(all(fit$K == 1) && attr(fit, "max_K_warmup") > 1)
    if (name == "stored_only") expect_true(any(fit$K > 1) && attr(fit, "max_K_warmup") == 1)
    expect_null(summary(fit)$note, label = name)
    expect_no_match(paste(capture.output(print(fit)), collapse = " "), note_text, label = name)
  }
  # split-and-merge moves on one group may stay at one cluster, and still no note
  set.seed(1)
  fit <- torvane(matrix(rnorm(400), 200), 0, specify_model("MGaussian"), specify_sampler(SAM = TRUE), n_iter = 100,
                 burnin = 50, step = 0)
  expect_true(all(fit$K == 1))
  expect_null(summary(fit)$note)
})

# ---- summary() -----------------------------------------------------------------------

test_that("summary reports the chain, the count's posterior, acceptance, effective sizes and cluster means", {
  y <- two_groups()
  truth <- rep(1:2, each = 20)
  cases <- list(
    finite = list(K = 3, sampler = specify_sampler(), accept = "moves", source = "occupied components"),
    py_gibbs_sam = list(K = 0, sampler = specify_sampler(gibbs = TRUE, SAM = TRUE), accept = c("splits", "merges"),
                        source = "clusters"),
    py_sam = list(K = 0, sampler = specify_sampler(SAM = TRUE), accept = c("splits", "merges", "local moves"),
                  source = "clusters"),
    finite_gibbs = list(K = 2, sampler = specify_sampler(gibbs = TRUE), accept = NULL, source = "occupied components")
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    set.seed(2)
    fit <- torvane(y, cs$K, gauss_model, cs$sampler, n_iter = 120, burnin = 30, thin = 2, step = 0,
                   return_partitions = TRUE)
    s <- summary(fit, estimate = truth)
    counts <- if (cs$K == 0) as.vector(fit$K) else apply(fit$c, 1, function(p) length(unique(p)))
    expect_equal(s$count_distribution, table(counts) / 120, ignore_attr = TRUE, info = name)
    expect_identical(names(s$count_distribution), names(table(counts)), info = name)
    expect_identical(s$count_source, cs$source, info = name)
    expect_identical(names(s$acceptance), cs$accept, info = name)
    if (!is.null(cs$accept)) expect_equal(unname(s$acceptance), colMeans(fit$acceptance_rates), info = name)
    expect_identical(names(s$ess), c("log_p", cs$source), info = name)
    expect_identical(s$sizes, c(20L, 20L), info = name)
    expect_equal(unname(s$cluster_means[, 1]), c(mean(y[1:20]), mean(y[21:40])), info = name)
    out <- paste(capture.output(print(s)), collapse = "\n")
    expect_match(out, "30 warm-up and 120 stored iterations of 2 sweeps", fixed = TRUE, info = name)
    expect_match(out, cs$source, fixed = TRUE, info = name)
  }
  # without stored partitions: the final allocation's count, and no estimate
  set.seed(2)
  fit <- torvane(y, 3, gauss_model, n_iter = 20, burnin = 5, step = 0)
  s <- summary(fit)
  expect_null(s$count_distribution)
  expect_null(s$cluster_means)
  expect_identical(s$final_count, length(unique(as.vector(fit$c))))
  out <- paste(capture.output(print(s)), collapse = "\n")
  expect_match(out, "in the final allocation", fixed = TRUE)
  expect_match(out, "return_partitions = TRUE", fixed = TRUE)
  expect_error(summary(fit, estimate = 1:3), "'estimate' must give a label to each of the fit's 40 observations")
})

test_that("the methods' own estimate is partition_estimate() under a fixed seed, the session's stream left alone", {
  y <- two_groups()
  set.seed(6)
  fit <- torvane(y, 0, gauss_model, n_iter = 40, burnin = 10, step = 0, return_partitions = TRUE)
  set.seed(99)
  expected <- runif(3)
  set.seed(99)
  s <- summary(fit)
  expect_identical(runif(3), expected)
  expect_identical(s$estimate, local({
    set.seed(1)
    partition_estimate(fit)
  }))
  expect_identical(s$sizes, as.integer(s$estimate$sizes))
})

test_that("effective sample sizes: the monotone sequence estimator on AR(1) chains, and coda's where installed", {
  ar1 <- function(n, phi) as.vector(stats::filter(rnorm(n), phi, method = "recursive"))
  set.seed(11)
  for (phi in c(0, 0.6, 0.9)) {
    x <- ar1(2e4, phi)
    expect_equal(ess_monotone(x), 2e4 * (1 - phi) / (1 + phi), tolerance = 0.1, info = paste("phi", phi))
  }
  expect_true(is.na(ess_monotone(rep(2, 50))))
  expect_true(is.na(effective_size(rep(2, 50))))
  skip_if_not_installed("coda")
  x <- ar1(5000, 0.5)
  expect_equal(effective_size(x), unname(coda::effectiveSize(x)))
  expect_identical(ess_method(), "coda::effectiveSize")
})

# ---- predict() -----------------------------------------------------------------------

test_that("predict's density integrates to 1 on a grid and is the mean of the draws' posterior_density1", {
  y <- two_groups()
  grid <- seq(-25, 25, by = 0.005)
  for (K in c(3, 0)) for (model in list(gauss_model, specify_model("Gaussian", sigma2 = 0.5, mu0 = 0, lambda0 = 0.1))) {
    set.seed(8)
    fit <- torvane(y, K, model, n_iter = 40, burnin = 20, step = 0, return_atoms = TRUE)
    d <- predict(fit, grid)
    expect_equal(sum(d) * 0.005, 1, tolerance = 1e-3)
    ref <- rowMeans(sapply(fit$atoms, function(a) posterior_density1(a, fit$hyperpars, grid, 0)))
    expect_equal(d, ref, tolerance = 1e-12)
    expect_identical(predict(fit, grid, type = "density"), d)
  }
})

# P(row -> estimated cluster j), written with loops over draws, slots and members.
cluster_oracle <- function(fit, x, labels) {
  k <- max(labels)
  py <- !is.null(fit$K)
  hp <- fit$hyperpars
  P <- numeric(k)
  other <- 0
  for (s in seq_along(fit$atoms)) {
    d <- fit$atoms[[s]]
    w <- as.vector(d$w)
    J <- length(d$mu)
    f <- w[1:J] * dnorm(x, d$mu, sqrt(d$sigma2))
    if (py) f <- c(f, w[J + 1] * dt_nig(x, hp$mu0, hp$lambda0, hp$alpha0, hp$beta0))
    f <- f / sum(f)
    slot_label <- if (py) attr(fit, "atom_labels")[[s]] else 0:(J - 1)
    for (j in 1:J) {
      members <- which(fit$c[s, ] == slot_label[j])
      if (!length(members)) other <- other + f[j]
      for (i in members) P[labels[i]] <- P[labels[i]] + f[j] / length(members)
    }
    if (py) other <- other + f[J + 1]
  }
  c(P, other) / length(fit$atoms)
}

test_that("predict's cluster probabilities weigh each draw's components without relabelling", {
  y <- two_groups()
  truth <- rep(1:2, each = 20)
  x <- c(-3, -0.2, 0.4, 3.1, 12)
  for (K in c(4, 0)) {
    set.seed(9)
    fit <- torvane(y, K, gauss_model, n_iter = 60, burnin = 20, step = 0, return_atoms = TRUE,
                   return_partitions = TRUE)
    P <- predict(fit, x, type = "cluster", estimate = truth)
    expect_identical(dim(P), c(5L, 2L))
    expect_equal(rowSums(P) + attr(P, "unassigned"), rep(1, 5), tolerance = 1e-12)
    for (i in seq_along(x))
      expect_equal(unname(c(P[i, ], attr(P, "unassigned")[i])), cluster_oracle(fit, x[i], truth), tolerance = 1e-10)
    expect_gt(P[1, 1], 0.95)
    expect_gt(P[4, 2], 0.95)
    # a row far from the data joins a cluster of its own (Pitman-Yor) or an empty component
    if (K == 0) expect_gt(attr(P, "unassigned")[5], 0.5)
  }
})

test_that("predict refuses what it cannot answer, naming the argument", {
  y <- two_groups()
  set.seed(1)
  fit <- torvane(y, 2, gauss_model, n_iter = 10, burnin = 5, step = 0, return_atoms = TRUE)
  X <- as.matrix(iris[1:30, 1:4])
  set.seed(1)
  mfit <- torvane(X, 2, specify_model("MGaussian"), n_iter = 10, burnin = 5, step = 0, return_atoms = TRUE,
                  return_partitions = TRUE)
  set.seed(1)
  bfit <- torvane(cbind(rbinom(20, 5, 0.3), 5), 2, specify_model("Binomial"), n_iter = 10, burnin = 5, step = 0,
                  return_atoms = TRUE)
  cases <- list(
    list(quote(predict(torvane(y, 2, gauss_model, n_iter = 5, burnin = 0, step = 0), 0)), "return_atoms = TRUE"),
    list(quote(predict(torvane(y, 0, specify_model("partition"), n_iter = 5, burnin = 0, step = 0,
                               return_atoms = TRUE), 0)), "partition model"),
    list(quote(predict(mfit, X[, 1:3])), "'newdata' must have 4 columns"),
    list(quote(predict(mfit, X[1, ])), "'newdata' must be a matrix with 4 columns"),
    list(quote(predict(fit, cbind(1:2, 1:2))), "'newdata' must have 1 column"),
    list(quote(predict(bfit, 1:3)), "'newdata' must be a matrix with 2 columns (successes and trials)"),
    list(quote(predict(bfit, cbind(3, 2))), "no more successes than trials"),
    list(quote(predict(fit, c(0, NA))), "'newdata' must hold finite numbers"),
    list(quote(predict(fit, "a")), "'newdata' must be numeric"),
    list(quote(predict(fit, 0, type = "mode")), "'type' must be one of \"density\", \"cluster\", \"class\""),
    list(quote(predict(fit, 0, type = "c")), "(or an unambiguous abbreviation of one); it is \"c\""),
    list(quote(predict(fit, 0, type = "cluster")), "return_partitions = TRUE"),
    list(quote(predict(mfit, X[1:2, ], type = "cluster", estimate = 1:3)), "'estimate' must give a label"),
    list(quote(predict(fit, 0, type = "class")), "return_partitions = TRUE")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]])[1])
})

# ---- plot() --------------------------------------------------------------------------

test_that("every plot type is drawn to a PNG file, for one, two and more coordinates and for counts", {
  y <- two_groups()
  truth <- rep(1:2, each = 20)
  set.seed(3)
  fits <- list(
    gaussian = torvane(y, 3, gauss_model, n_iter = 30, burnin = 10, step = 0, return_atoms = TRUE,
                       return_partitions = TRUE),
    iris = torvane(as.matrix(iris[seq(1, 150, by = 3), 1:4]), 0, specify_model("MGaussian"),
                   specify_sampler(SAM = TRUE), n_iter = 30, burnin = 10, step = 0, return_atoms = TRUE,
                   return_partitions = TRUE),
    faithful = torvane(as.matrix(faithful[1:50, ]), 2, specify_model("MGaussian", dense = TRUE, alpha0 = 4,
                                                                     mu0 = c(3.5, 70), B0 = diag(c(1, 100))),
                       n_iter = 30, burnin = 10, step = 0, return_atoms = TRUE, return_partitions = TRUE),
    poisson = torvane(rpois(40, rep(c(2, 12), 20)), 0, specify_model("Poisson"), n_iter = 30, burnin = 10,
                      step = 0, return_atoms = TRUE, return_partitions = TRUE),
    mbernoulli = torvane(matrix(rbinom(120, 1, 0.5), 40), 2, specify_model("MBernoulli"), n_iter = 30,
                         burnin = 10, step = 0, return_partitions = TRUE)
  )
  est <- list(gaussian = truth, iris = rep(1:3, each = 17)[-51], faithful = rep(1:2, 25),
              poisson = rep(1:2, 20), mbernoulli = rep(1:2, 20))
  for (name in names(fits)) {
    types <- c("trace", "similarity", "clusters", if (name != "mbernoulli") "density")
    for (type in types) {
      file <- tempfile(fileext = ".png")
      grDevices::png(file, width = 600, height = 500)
      plot(fits[[name]], type = type, estimate = est[[name]], dims = if (name == "iris") c(3, 4) else c(1, 2))
      grDevices::dev.off()
      expect_gt(file.size(file), 1000, label = paste(name, type))
      unlink(file)
    }
  }
  # a plot leaves the device's layout and margins as it found them
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  before <- graphics::par(c("mfrow", "mar"))
  plot(fits$gaussian, type = "similarity", estimate = truth)
  expect_identical(graphics::par(c("mfrow", "mar")), before)
  grDevices::dev.off()
  unlink(file)
})

test_that("plot refuses what it cannot draw, naming what is missing", {
  y <- two_groups()
  set.seed(1)
  bare <- torvane(y, 2, gauss_model, n_iter = 10, burnin = 5, step = 0)
  set.seed(1)
  mfit <- torvane(as.matrix(iris[1:30, 1:4]), 2, specify_model("MGaussian"), n_iter = 10, burnin = 5, step = 0,
                  return_atoms = TRUE)
  set.seed(1)
  bfit <- torvane(cbind(rbinom(20, 5, 0.3), 5), 2, specify_model("Binomial"), n_iter = 10, burnin = 5, step = 0,
                  return_atoms = TRUE)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  cases <- list(
    list(quote(plot(bare, type = "similarity")), "return_partitions = TRUE"),
    list(quote(plot(bare, type = "clusters")), "return_partitions = TRUE"),
    list(quote(plot(bare, type = "density")), "return_atoms = TRUE"),
    list(quote(plot(bfit, type = "density")), "use predict()"),
    list(quote(plot(mfit, type = "density", dims = c(2, 2))), "'dims' must be two different coordinates from 1 to 4"),
    list(quote(plot(mfit, type = "density", dims = c(1, 5))), "'dims' must be two different coordinates from 1 to 4"),
    list(quote(plot(bare, type = "histogram")), "'type' must be one of")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]])[1])
})

# ---- the README's whole analysis -----------------------------------------------------

# The README's block, as it stands there (checked below wherever README.md is at hand).
readme_analysis <- '
library(torvane)
# Standardised columns: the default priors (mu0 = 0, B0 = I) expect data on a unit scale.
X <- scale(as.matrix(faithful))
model <- specify_model("MGaussian", dense = TRUE, alpha0 = 4)  # unstructured covariances
# split-and-merge moves: moves of one observation at a time may never leave the
# single starting cluster (see "What it does not do")
sampler <- specify_sampler(SAM = TRUE)
set.seed(1)
# four chains of a Pitman-Yor mixture (K = 0), from 1, 2, 5 and 13 clusters
fit <- torvane(X, K = 0, model_spec = model, sampler_spec = sampler,
               n_iter = 1000, burnin = 500, return_partitions = TRUE, chains = 4)
fit                            # a line per chain, the worst R-hat: they disagree
plot(fit, type = "trace")      # the traces of the chains over each other
plot(fit, type = "rank")       # rank histograms of each chain
# Five times as many sweeps, kept every fifth (thin = 5); where a plan is set, the
# chains run on four cores of this machine, with the same draws
# future::plan(future::multisession, workers = 4)
set.seed(1)
fit <- torvane(X, K = 0, model_spec = model, sampler_spec = sampler,
               n_iter = 2000, thin = 5, burnin = 1000,
               return_atoms = TRUE, return_partitions = TRUE, chains = 4)
summary(fit)                   # per chain, pooled clusters and estimate, diagnostics
est <- partition_estimate(fit) # least posterior expected VI loss, all chains pooled
est
credible_ball(fit, est)        # the partitions within 95 % of the posterior around it
plot(fit, type = "similarity") # co-clustering probabilities, ordered by the estimate
plot(fit, type = "clusters")   # the data coloured by the estimate
plot(fit, type = "density")    # posterior predictive density
# new eruptions (minutes, minutes of waiting), on the scale of the fit
new <- scale(rbind(c(2, 55), c(3.5, 70), c(4.5, 80)),
             center = attr(X, "scaled:center"), scale = attr(X, "scaled:scale"))
predict(fit, new)                   # their predictive density
predict(fit, new, type = "cluster") # the probability of joining each estimated cluster
'

test_that("the README's whole analysis runs as pasted and finds what the README says", {
  readme <- file.path("..", "..", "README.md")
  if (file.exists(readme)) {
    lines <- readLines(readme)
    from <- which(lines == "## A whole analysis")
    expect_length(from, 1)
    open <- which(lines == "```r" & seq_along(lines) > from)[1]
    close <- which(lines == "```" & seq_along(lines) > open)[1]
    expect_identical(lines[(open + 1):(close - 1)], strsplit(trimws(readme_analysis), "\n")[[1]])
  }
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  env <- new.env(parent = globalenv())
  shown <- suppressMessages(capture.output(for (e in parse(text = readme_analysis))
    print(withVisible(eval(e, env))$value)))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  unlink(file)
  # What the README reads from it (the chain, and so the figures, of this build and seed)
  skip_if_not(exact_draws(), "the README's figures are those of the project's own build")
  # the short chains disagree, the long ones agree
  expect_match(shown, "^Warning: the chains disagree", all = FALSE)
  expect_null(summary(env$fit)$warning)
  expect_identical(length(env$est$sizes), 2L)
  K <- unlist(lapply(env$fit$fits, `[[`, "K"))
  expect_setequal(unique(K), 2:5)
  expect_equal(round(as.vector(table(K)[c("2", "3")]) / length(K), 2), c(0.56, 0.41))
  ball <- credible_ball(env$fit, env$est)
  expect_identical(max(ball$lower$n_clusters), 5L)
  expect_identical(round(max(predict(env$fit, env$new[2, , drop = FALSE], type = "cluster")), 2), 0.95)
})

# ---- what a user types and gets -----------------------------------------------------

# What a plot drew: the texts of its display list, the points of each call of plot's
# point drawer, and the names of the graphics calls.
drawn <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 500)
  grDevices::dev.control("enable")
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  force(expr)
  dl <- grDevices::recordPlot()[[1]]
  texts <- function(x) if (is.character(x)) x else if (is.list(x) || is.pairlist(x)) unlist(lapply(x, texts))
  xy <- Filter(function(e) identical(e[[2]][[1]]$name, "C_plotXY"), dl)
  list(text = unlist(lapply(dl, function(e) texts(as.list(e[[2]][-1])))),
       points = lapply(xy, function(e) e[[2]][[2]]),
       calls = vapply(dl, function(e) as.character(e[[2]][[1]]$name)[1], ""))
}

test_that("partitions() gives the stored partitions with 1-based labels, whole or in part", {
  y <- two_groups()
  set.seed(4)
  fit <- torvane(y, 0, gauss_model, n_iter = 12, burnin = 5, step = 0, return_partitions = TRUE)
  P <- partitions(fit)
  expect_identical(P, matrix(as.integer(fit$c) + 1L, nrow(fit$c)))
  expect_identical(partitions(fit, draws = c(2, 5), items = 3:1), P[c(2, 5), 3:1])
  expect_identical(partitions(fit, items = y > 0), P[, y > 0])
  expect_error(partitions(fit, draws = 13), "'draws' must index the fit's 12 stored iterations", fixed = TRUE)
  expect_error(partitions(fit, items = "a"), "'items' must index the fit's 40 observations", fixed = TRUE)
  set.seed(4)
  expect_error(partitions(torvane(y, 0, gauss_model, n_iter = 5, burnin = 0, step = 0)), "return_partitions = TRUE",
               fixed = TRUE)
})

test_that("the default estimate is computed once per set of partitions, and a fit stays as it was", {
  y <- two_groups()
  set.seed(6)
  fit <- torvane(y, 0, gauss_model, n_iter = 30, burnin = 10, step = 0, return_partitions = TRUE)
  before <- fit
  s <- summary(fit)
  expect_identical(fit, before)
  key <- paste(.Call(torvane:::`_torvane_digest`, fit$c), paste(dim(fit$c), collapse = "x"))
  cache <- torvane:::estimate_cache
  expect_identical(cache[[key]], s$estimate)
  # a planted estimate is what every method then shows
  planted <- s$estimate
  planted$labels <- rep(1:4, each = 10)
  assign(key, planted, envir = cache)
  on.exit(rm(list = key, envir = cache))
  expect_identical(summary(fit)$sizes, rep(10L, 4))
  expect_identical(ncol(predict(torvane(y, 0, gauss_model, n_iter = 2, burnin = 0, step = 0, return_atoms = TRUE,
                                        return_partitions = TRUE), 0, type = "cluster", estimate = planted)), 4L)
  # other partitions (a copy of the fit with one label changed) get their own
  other <- fit
  other$c[1, 1] <- other$c[1, 1] + 100
  expect_identical(length(summary(other)$sizes), length(s$sizes))
})

test_that("summary and print wrap to the console's width and count in words", {
  X <- scale(as.matrix(iris[, 1:4]))
  set.seed(1)
  fit <- torvane(X, 0, specify_model("MGaussian"), n_iter = 20, burnin = 5, step = 0, return_partitions = TRUE)
  old <- options(width = 50)
  on.exit(options(old))
  for (out in list(capture.output(print(fit)), capture.output(print(summary(fit))))) {
    expect_lte(max(nchar(out)), 50)
  }
  out <- capture.output(print(summary(fit)))
  # one cluster of standardised data: means of 0, its rounding shown as 0
  expect_match(paste(out, collapse = " "), "1 cluster, expected loss", fixed = TRUE)
  expect_false(any(grepl("e-1[0-9]", out)))
  expect_match(out[grep("^1 +150", out)], "^1 +150( +0)+$")
  out <- capture.output(print(summary(fit, estimate = rep(1:2, 75))))
  expect_true(any(grepl("Given partition: 2 clusters.", out, fixed = TRUE)))
  # a log posterior constant up to the rounding of its running sum has no effective size
  noisy <- fit
  noisy$log_p[] <- -2345.5 + c(0, 4, -2, 1) * .Machine$double.eps * 2345.5
  expect_true(is.na(summary(noisy)$ess[["log_p"]]))
  expect_true(any(grepl("none (constant)", capture.output(print(summary(noisy))), fixed = TRUE)))
  moving <- fit
  moving$log_p[] <- -2345.5 + rep(c(0, 1e-3), 10)
  expect_false(is.na(summary(moving)$ess[["log_p"]]))
  # nor has a chain whose partitions moved, however little its log posterior did
  moved <- noisy
  moved$c[2, 1] <- 1
  expect_false(is.na(summary(moved)$ess[["log_p"]]))
  # the partition model's data are placeholders: sizes only
  set.seed(1)
  part <- torvane(rep(0, 30), 0, specify_model("partition"), n_iter = 20, burnin = 5, step = 0,
                  return_partitions = TRUE)
  s <- summary(part)
  expect_null(s$cluster_means)
  expect_identical(sum(s$sizes), 30L)
  expect_true(any(grepl("the partition model has no data", capture.output(print(s)), fixed = TRUE)))
})

test_that("plots take the user's main, labels and colours, abbreviations of 'type', and no random number", {
  y <- two_groups()
  truth <- rep(1:2, each = 20)
  set.seed(3)
  fit <- torvane(y, 3, gauss_model, n_iter = 30, burnin = 10, step = 0, return_atoms = TRUE, return_partitions = TRUE)
  own <- c(trace = "log posterior", similarity = "Posterior co-clustering probabilities",
           clusters = "Data by cluster of the partition estimate", density = "Posterior predictive density")
  for (type in names(own)) {
    set.seed(10)
    d <- drawn(plot(fit, type = substr(type, 1, 3), estimate = truth, main = "my title", xlab = "my x", ylab = "my y",
                    col = "orange"))
    expect_identical(runif(1), local({
      set.seed(10)
      runif(1)
    }), info = type)
    expect_true(all(c("my title", "my x", "my y") %in% d$text), info = type)
    expect_false(any(startsWith(d$text, own[[type]])), info = type)
  }
  expect_true("orange" %in% drawn(plot(fit, type = "clusters", estimate = truth, col = "orange"))$text)
  # one column: a histogram above the strip chart; counts are spread off their whole numbers
  set.seed(3)
  counts <- torvane(rpois(60, rep(c(1, 9), 30)), 2, specify_model("Poisson"), n_iter = 10, burnin = 5, step = 0,
                    return_partitions = TRUE)
  d <- drawn(plot(counts, type = "clusters", estimate = rep(1:2, 30)))
  expect_length(d$points, 2)
  expect_true("C_rect" %in% d$calls)
  x <- d$points[[2]]$x
  expect_length(unique(x), 60)
  expect_true(all(abs(x - round(x)) <= 0.3))
  expect_error(plot(fit, type = "x"), "'type' must be one of", fixed = TRUE)
})

test_that("the similarity picture's colours stay in the sRGB gamut and its rows follow their own cluster", {
  cols <- similarity_colours()
  expect_false(anyNA(cols))
  lum <- colSums(grDevices::col2rgb(cols) * c(0.2126, 0.7152, 0.0722))
  expect_true(all(diff(lum) < 0))
  # rows 1-3 form one cluster, 4-5 another; row 3 co-clusters with the other cluster
  # more than rows 1 and 2 do, but least with its own
  Sim <- matrix(c(1, .9, .5, .1, .1,
                  .9, 1, .6, .1, .1,
                  .5, .6, 1, .9, .9,
                  .1, .1, .9, 1, .8,
                  .1, .1, .9, .8, 1), 5)
  expect_identical(similarity_order(Sim, c(1, 1, 1, 2, 2)), c(2L, 1L, 3L, 4L, 5L))
})

test_that("the density contours enclose the stated shares of the mass", {
  g <- seq(-5, 5, by = 0.02)
  dens <- outer(g, g, function(x, y) exp(-(x^2 + y^2) / 2) / (2 * pi))
  # the region of N(0, I) above level t holds 1 - 2 pi t of the mass
  expect_equal(mass_levels(dens, c(0.5, 0.9, 0.99)), (1 - c(0.5, 0.9, 0.99)) / (2 * pi), tolerance = 0.01)
})
