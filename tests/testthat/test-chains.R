# Several chains: seeds drawn before any chain runs, the same draws on every
# backend, dispersed starts, answers that pool every chain, label-free diagnostics.

chain_data <- faithful$eruptions
chain_model <- specify_model("Gaussian", mu0 = 3, lambda0 = 0.1, alpha0 = 2, beta0 = 1)
short_chains <- function(chains = 3, step = 0, ...)
  torvane(chain_data, 0, model_spec = chain_model, n_iter = 60, burnin = 40, step = step, return_partitions = TRUE,
          chains = chains, ...)

# The variation of information of two labelings, from their contingency table.
vi_oracle <- function(a, b) {
  H <- function(t) {
    p <- as.vector(t)[t > 0] / length(a)
    -sum(p * log(p))
  }
  2 * H(table(a, b)) - H(table(a)) - H(table(b))
}

test_that("chains = 1 is the single fit: a start in a list of one, nothing drawn beyond it", {
  set.seed(3)
  one <- torvane(chain_data, 0, model_spec = chain_model, n_iter = 20, burnin = 10, step = 0)
  after <- .Random.seed
  set.seed(3)
  expect_identical(torvane(chain_data, 0, model_spec = chain_model, n_iter = 20, burnin = 10, step = 0,
                           chains = 1L), one)
  expect_identical(.Random.seed, after)
  start <- rep(1:2, 136)
  set.seed(3)
  a <- torvane(chain_data, 0, model_spec = chain_model, n_iter = 20, burnin = 10, step = 0, initial_partition = start)
  set.seed(3)
  expect_identical(torvane(chain_data, 0, model_spec = chain_model, n_iter = 20, burnin = 10, step = 0,
                           initial_partition = list(start)), a)
})

test_that("each chain runs from the seed the documented rule gives it, from its dispersed start", {
  set.seed(11)
  x <- short_chains(4)
  after <- .Random.seed
  expect_s3_class(x, "torvane_chains")
  # alpha = 1: prior mean 6.19 clusters of 272 rows, so starts spread from 2 to 13
  expect_identical(x$starts, c("one cluster", "random (2)", "random (5)", "random (13)"))
  set.seed(11)
  seeds <- sample.int(.Machine$integer.max, 4)
  expect_identical(after, .Random.seed)
  expect_identical(x$seeds, seeds)
  for (i in 1:4) {
    set.seed(seeds[i])
    start <- if (i > 1) {
      l <- 1 + floor(runif(272) * c(2, 5, 13)[i - 1])
      match(l, unique(l))
    }
    alone <- torvane(chain_data, 0, model_spec = chain_model, n_iter = 60, burnin = 40, step = 0,
                     return_partitions = TRUE, initial_partition = start)
    expect_identical(x$fits[[i]], alone)
  }
  # finite chains draw their own random allocations; a given start is every chain's
  set.seed(2)
  f <- torvane(chain_data, 2, n_iter = 5, burnin = 0, step = 0, chains = 2, initial_partition = rep(1:2, 136))
  expect_identical(f$starts, rep("given partition", 2))
  expect_identical(torvane(chain_data, 2, n_iter = 5, burnin = 0, step = 0, chains = 2)$starts,
                   rep("random allocation", 2))
})

test_that("the prior mean number of clusters behind the starts matches its recursion", {
  recursion <- function(alpha, delta, n) {
    e <- 1
    for (m in seq_len(n - 1)) e <- e + (alpha + delta * e) / (alpha + m)
    e
  }
  for (case in list(c(1, 0, 272), c(0.3, 0.5, 1000), c(-0.2, 0.4, 50), c(5, 0.1, 3), c(2, 0, 1)))
    expect_equal(torvane:::prior_mean_clusters(case[1], case[2], case[3]), recursion(case[1], case[2], case[3]),
                 tolerance = 1e-10)
})

test_that("chains repeat draw for draw under multisession and cluster plans", {
  skip_if_not_installed("future")
  set.seed(21)
  reference <- short_chains(3)
  after <- .Random.seed
  on.exit(future::plan("sequential"), add = TRUE)
  # the workers load torvane from the libraries this session uses
  for (plan in c("multisession", "cluster")) {
    future::plan(plan, workers = 2, rscript_libs = .libPaths())
    set.seed(21)
    expect_no_warning(x <- short_chains(3))
    expect_identical(x$fits, reference$fits, info = plan)
    expect_identical(.Random.seed, after, info = plan)
  }
})

test_that("a worker without torvane, and a failing chain, stop the call and leave the caller's stream", {
  bad_start <- list(rep(1, 272), rep(1, 10))
  set.seed(4)
  before <- .Random.seed
  expect_error(short_chains(2, initial_partition = bad_start),
               "Chain 2 of 2 failed: 'initial_partition' must hold one label per observation (n = 272); it has 10.",
               fixed = TRUE)
  expect_identical(.Random.seed, before)
  # a session without a generator state has none after, and set.seed() seeds the same kind
  rm(".Random.seed", envir = globalenv())
  expect_error(short_chains(2, initial_partition = bad_start), "Chain 2 of 2 failed")
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  set.seed(4)
  expect_identical(.Random.seed, before)
  skip_if_not_installed("future")
  skip_if(nzchar(system.file(package = "torvane", lib.loc = c(.Library.site, .Library))),
          "torvane is installed in R's own libraries, where every worker finds it")
  on.exit(future::plan("sequential"), add = TRUE)
  future::plan("cluster", workers = 1, rscript_libs = tempfile())
  set.seed(4)
  expect_error(short_chains(2), "Chain 1 of 2 failed: torvane is not installed on the worker that ran it")
  expect_identical(.Random.seed, before)
})

test_that("'chains' and a list of starts are checked, and the chains' warnings come once", {
  expect_error(torvane:::run_chain(1, list(version = "0.0.0")),
               "the worker has torvane [0-9.]+ and the calling session 0.0.0, whose chains would not repeat there.")
  bad <- list(list(0, "0"), list(-1, "-1"), list(1.5, "1.5"), list(NA, "NA"), list("2", "\"2\""),
              list(c(2, 3), "2, 3 (2 values)"), list(Inf, "Inf"), list(TRUE, "TRUE"), list(NULL, "NULL"))
  for (b in bad)
    expect_error(short_chains(b[[1]]), paste0("'chains' must be a positive whole number; it is ", b[[2]], "."),
                 fixed = TRUE)
  expect_error(short_chains(3, initial_partition = list(rep(1, 272))),
               "'initial_partition' as a list must give one start per chain (3); it has 1.", fixed = TRUE)
  # data far off the prior's scale warn once per fit: once for both chains
  warnings <- character()
  withCallingHandlers(torvane(as.vector(datasets::LakeHuron), 0, n_iter = 2, burnin = 0, step = 0, chains = 2),
                      warning = function(w) {
                        warnings <<- c(warnings, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_length(warnings, 1)
})

test_that("progress: a line as each chain ends, and the progress signals count every iteration once", {
  expect_message(short_chains(2, step = 0.5), "Chain 1 of 2 done: 100 iterations in")
  expect_silent(short_chains(2))
  # a handler that draws random numbers while a chain runs leaves the chain's draws alone
  set.seed(6)
  quiet <- short_chains(3)
  amounts <- 0
  set.seed(6)
  busy <- withCallingHandlers(short_chains(3), torvane_progress = function(p) {
    amounts <<- amounts + p$amount
    runif(1)
  })
  expect_equal(amounts, 3 * 100)
  expect_identical(busy$fits, quiet$fits)
  skip_if_not_installed("progressr")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  steps <- 0
  done <- 0
  withCallingHandlers(short_chains(2), progression = function(p) {
    if (identical(p$type, "initiate")) steps <<- p$steps
    if (identical(p$type, "update")) done <<- done + p$amount
  })
  expect_equal(c(steps, done), c(200, 200))
})

test_that("every answer pools the chains' stored draws", {
  set.seed(8)
  x <- torvane(chain_data, 0, model_spec = chain_model, n_iter = 50, burnin = 30, step = 0, return_partitions = TRUE,
               return_atoms = TRUE, chains = 2)
  P <- rbind(x$fits[[1]]$c, x$fits[[2]]$c)
  set.seed(1)
  e <- partition_estimate(x)
  set.seed(1)
  expect_identical(e, partition_estimate(P))
  expect_identical(expected_loss(x, e), expected_loss(P, e))
  expect_identical(credible_ball(x, e), credible_ball(P, e))
  expect_identical(compute_similarity_matrix(x), compute_similarity_matrix(P))
  new <- c(1.5, 3, 4.5)
  expect_equal(predict(x, new), (predict(x$fits[[1]], new) + predict(x$fits[[2]], new)) / 2)
  pooled <- torvane:::chains_pooled(x)
  expect_identical(predict(x, new, type = "cluster", estimate = e), predict(pooled, new, type = "cluster", estimate = e))
  expect_identical(dim(pooled$c), c(100L, 272L))
  expect_length(pooled$atoms, 100)
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  for (type in c("trace", "rank", "similarity", "clusters", "density")) expect_silent(plot(x, type = type))
  expect_error(plot(x, type = "ranks"), "'type' must be one of")
  unstored <- torvane(chain_data, 0, model_spec = chain_model, n_iter = 5, burnin = 0, step = 0, chains = 2)
  expect_error(partition_estimate(unstored), "return_partitions = TRUE")
})

test_that("the traces and their R-hat and ESS are the posterior package's on the draws it is given", {
  set.seed(9)
  x <- torvane(chain_data, 0, model_spec = specify_model("Gaussian", mu0 = 3, lambda0 = 0.1, alpha0 = 2, beta0 = 1,
                                                         hyperpar_alpha = TRUE),
               n_iter = 80, burnin = 40, step = 0, return_partitions = TRUE, return_atoms = TRUE, chains = 3)
  d <- posterior::as_draws_array(x)
  expect_identical(posterior::variables(d), c("log_p", "clusters", "vi", "alpha"))
  expect_identical(posterior::nchains(d), 3L)
  s <- summary(x)
  for (v in c("log_p", "clusters", "vi")) {
    m <- posterior::extract_variable_matrix(d, v)
    expect_equal(s$diagnostics[v, c("rhat", "ess_bulk", "ess_tail")],
                 data.frame(rhat = posterior::rhat(m), ess_bulk = posterior::ess_bulk(m),
                            ess_tail = posterior::ess_tail(m), row.names = v))
  }
  fit <- x$fits[[2]]
  column <- function(v) unname(posterior::extract_variable_matrix(d, v)[, 2])
  expect_equal(column("log_p"), as.vector(fit$log_p), tolerance = 1e-12)
  expect_identical(column("clusters"), as.vector(fit$K))
  expect_identical(column("alpha"), vapply(fit$atoms, `[[`, 0, "alpha"))
  labels <- s$estimate$labels
  vi <- column("vi")
  for (j in c(1, 40, 80)) expect_equal(vi[j], vi_oracle(fit$c[j, ], labels), tolerance = 1e-12)
  # one fit is one chain
  one <- posterior::as_draws_array(fit)
  expect_identical(dim(one), c(80L, 1L, 4L))
  # the log posterior of a partition met again with other last digits is one value
  expect_identical(torvane:::merge_near_ties(c(-3, 2.5, -3 + 1e-12, 2.5 - 1e-13, 2.6)),
                   c(-3, 2.5 - 1e-13, -3, 2.5 - 1e-13, 2.6))
})

# The cases the warning must and must not catch.
diagnosed <- function(data, K, model, sampler, seed = 1) {
  set.seed(seed)
  x <- torvane(data, K, model_spec = model, sampler_spec = sampler, n_iter = 2000, burnin = 1000, step = 0,
               return_partitions = TRUE, chains = 4)
  list(x = x, summary = summary(x))
}

test_that("chains stuck apart are warned, agreeing ones on tied traces are not", {
  iris_model <- specify_model("MGaussian", dense = TRUE, alpha0 = 6)
  X <- as.matrix(iris[, 1:4])
  stuck <- diagnosed(X, 0, iris_model, NULL)
  expect_match(stuck$summary$warning, "R-hat above 1.01 for the log posterior .* and the clusters")
  expect_match(stuck$summary$warning, "the estimates of chains 1 and 3, .* lie far apart in VI")
  expect_match(stuck$summary$warning, "specify_sampler(SAM = TRUE)", fixed = TRUE)
  out <- capture.output(print(stuck$x))
  expect_length(grep("^ +[1-4] ", out), 4)
  expect_match(out, "Worst R-hat: [0-9.]+ \\(clusters\\)", all = FALSE)
  expect_match(capture.output(print(stuck$summary)), "^Warning: the chains disagree", all = FALSE)
  # one partition in nearly every draw, its log posterior with other last digits
  sam <- diagnosed(X, 0, iris_model, specify_sampler(SAM = TRUE))
  expect_null(sam$summary$warning)
  gibbs <- diagnosed(chain_data, 2, NULL, specify_sampler(gibbs = TRUE))
  expect_null(gibbs$summary$warning)
  expect_identical(gibbs$summary$diagnostics["clusters", "trace"], "occupied components")
  # a slowly mixing posterior is warned rightly
  slow <- diagnosed(scale(as.matrix(faithful)), 0, specify_model("MGaussian", dense = TRUE, alpha0 = 4),
                    specify_sampler(SAM = TRUE))
  expect_match(slow$summary$warning, "R-hat above 1.01 for the log posterior")
})

test_that("partitions() of chains stacks every chain's stored partitions, 1-based", {
  set.seed(12)
  x <- short_chains(2)
  all <- rbind(partitions(x$fits[[1]]), partitions(x$fits[[2]]))
  expect_identical(partitions(x), all)
  expect_identical(partitions(x, draws = c(61, 2, 120, 60), items = 3:1), all[c(61, 2, 120, 60), 3:1])
  expect_error(partitions(x, draws = 121), "'draws' must index the chains' 120 stored iterations")
})
