# The partition estimate, the expected loss and the credible ball, against the losses
# written here from their definitions: the estimate against every set partition of up
# to 9 items, the expected loss and the ball against direct computations.

# Entropy (natural logs) of counts over n items.
entropy <- function(counts, n) {
  p <- counts[counts > 0] / n
  -sum(p * log(p))
}
# VI_a(e, p) = a H(e | p) + (2 - a) H(p | e), from the contingency table.
vi_loss <- function(e, p, a = 1) {
  n <- length(e)
  joint <- entropy(table(e, p), n)
  a * (joint - entropy(table(p), n)) + (2 - a) * (joint - entropy(table(e), n))
}
# Binder_a(e, p): a for each pair together in p and apart in e, 2 - a for each pair
# apart in p and together in e.
binder_loss <- function(e, p, a = 1) {
  pairs <- which(upper.tri(diag(length(e))), arr.ind = TRUE)
  in_e <- e[pairs[, 1]] == e[pairs[, 2]]
  in_p <- p[pairs[, 1]] == p[pairs[, 2]]
  a * sum(in_p & !in_e) + (2 - a) * sum(!in_p & in_e)
}
mean_loss <- function(e, D, loss, a) {
  f <- if (loss == "VI") vi_loss else binder_loss
  mean(apply(D, 1, function(p) f(e, p, a)))
}

key <- function(p) paste(match(p, unique(p)), collapse = ",")

# The expected loss of every row of E (all partitions) over the draws D, for any a:
# the same definitions, vectorised over E. The conditional entropies come from the
# contingency counts of each row of E with each draw, the Binder counts from the
# pairs' co-clustering indicators. Repeated draws are taken once, with their count.
all_expected_losses <- function(E, D) {
  n <- ncol(E)
  keys <- apply(D, 1, key)
  w <- as.vector(table(factor(keys, levels = unique(keys)))) / nrow(D)
  D <- D[!duplicated(keys), , drop = FALSE]
  xlogx <- function(x) x * log(x + (x == 0))
  cluster_of <- lapply(seq_len(max(E)), function(j) (E == j) * 1)
  H_e <- -Reduce(`+`, lapply(cluster_of, function(X) xlogx(rowSums(X) / n)))
  H_ep <- 0
  H_p <- 0
  for (s in seq_len(nrow(D))) {
    M <- outer(D[s, ], unique(D[s, ]), "==") * 1
    H_p <- H_p + w[s] * entropy(colSums(M), n)
    for (X in cluster_of) H_ep <- H_ep - w[s] * rowSums(xlogx(X %*% M / n))
  }
  pairs <- which(upper.tri(diag(n)), arr.ind = TRUE)
  in_e <- (E[, pairs[, 1]] == E[, pairs[, 2]]) * 1
  P <- colSums(w * (D[, pairs[, 1], drop = FALSE] == D[, pairs[, 2], drop = FALSE]))
  together_p_apart_e <- sum(P) - as.vector(in_e %*% P)
  apart_p_together_e <- rowSums(in_e) - as.vector(in_e %*% P)
  list(VI = function(a) a * (H_ep - H_p) + (2 - a) * (H_ep - H_e),
       binder = function(a) a * together_p_apart_e + (2 - a) * apart_p_together_e)
}

# Stored partitions of a Pitman-Yor fit to 8 observations in three loose groups.
small_fit_draws <- function(seed, n_iter = 300) {
  set.seed(seed)
  y <- c(rnorm(3, -2, 0.6), rnorm(3, 0.5, 0.6), rnorm(2, 2.5, 0.6))
  model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 0.5)
  fit <- torvane(y, K = 0, model_spec = model,
                 sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
                 n_iter = n_iter, burnin = 100, step = 0, return_partitions = TRUE)
  fit$c
}

test_that("the definitions written here agree with each other", {
  set.seed(2)
  E <- set_partitions(6)
  D <- t(replicate(7, sample(1:3, 6, TRUE)))
  L <- all_expected_losses(E, D)
  for (r in c(1, 17, 100, 203)) {
    expect_equal(L$VI(0.7)[r], mean_loss(E[r, ], D, "VI", 0.7), tolerance = 1e-12)
    expect_equal(L$binder(1.3)[r], mean_loss(E[r, ], D, "binder", 1.3), tolerance = 1e-12)
  }
  # VI at a = 1 is the variation of information H(e) + H(p) - 2 I(e, p)
  e <- c(1, 1, 2, 2, 3, 3)
  p <- c(1, 1, 1, 2, 2, 2)
  mi <- entropy(table(e), 6) + entropy(table(p), 6) - entropy(table(e, p), 6)
  expect_equal(vi_loss(e, p), entropy(table(e), 6) + entropy(table(p), 6) - 2 * mi)
  # together in p only: (1, 3), (2, 3), (4, 5), (4, 6); in e only: (3, 4)
  expect_identical(binder_loss(e, p), 5)
})

test_that("the estimate is the minimiser over every partition of up to 9 items", {
  set.seed(11)
  truth <- c(1, 1, 1, 2, 2, 2, 2, 3, 3)
  noisy <- t(replicate(40, { p <- truth; i <- sample(9, 3); p[i] <- sample(1:4, 3, TRUE); p }))
  draw_sets <- list(
    fit8 = small_fit_draws(3),
    noisy9 = noisy,
    flat8 = t(replicate(6, sample(1:3, 8, TRUE))),
    few5 = rbind(c(1, 1, 2, 2, 2), c(1, 1, 1, 2, 2), c(1, 2, 2, 3, 3))
  )
  not_a_draw <- 0
  for (name in names(draw_sets)) {
    D <- draw_sets[[name]]
    E <- set_partitions(ncol(D))
    L <- all_expected_losses(E, D)
    keys <- apply(E, 1, key)
    draw_rows <- match(apply(D, 1, key), keys)
    for (loss in c("VI", "binder")) {
      for (a in c(0.5, 1, 1.5)) {
        v <- L[[loss]](a)
        info <- paste(name, loss, a)
        est <- partition_estimate(D, loss = loss, a = a)
        expect_equal(est$expected_loss, min(v), tolerance = 1e-10, info = info)
        # the value reported is the one of the partition returned
        expect_equal(v[match(key(est$labels), keys)], est$expected_loss, tolerance = 1e-10, info = info)
        if (min(v[draw_rows]) > min(v) + 1e-9) not_a_draw <- not_a_draw + 1
        # at most two clusters: the minimiser among those
        two <- partition_estimate(D, loss = loss, a = a, max_clusters = 2)
        expect_lte(length(two$sizes), 2)
        expect_equal(two$expected_loss, min(v[apply(E, 1, max) <= 2]), tolerance = 1e-10, info = info)
      }
    }
  }
  # the search had to leave the stored draws to find the minimum
  expect_gte(not_a_draw, 6)
})

test_that("expected_loss() is the mean of the losses written here, in any labels", {
  set.seed(5)
  n <- 15
  base <- t(replicate(30, sample(1:4, n, TRUE)))
  D <- base[sample(30, 60, TRUE), ]        # repeated draws count each time
  D[2, ] <- D[2, ] * 10 - 7                # other labels, negative ones included
  D[3, ] <- D[3, ] - 1
  parts <- rbind(t(replicate(4, sample(1:5, n, TRUE))), rep(1, n), seq_len(n), D[1, ])
  for (loss in c("VI", "binder")) {
    for (a in c(0.3, 1, 1.7)) {
      got <- expected_loss(D, parts, loss = loss, a = a)
      want <- apply(parts, 1, mean_loss, D = D, loss = loss, a = a)
      expect_equal(got, want, tolerance = 1e-12, info = paste(loss, a))
      # relabelled partitions and draws give the same values, bit for bit
      expect_identical(expected_loss(D * 3 + 2, parts * 100 - 50, loss = loss, a = a), got)
      expect_identical(expected_loss(D, parts[5, ], loss = loss, a = a), got[5])
    }
  }
  # a partition that is every draw has loss 0 exactly
  same <- matrix(c(3, 3, 1, 1, 2), 4, 5, byrow = TRUE)
  expect_identical(expected_loss(same, c(0, 0, 7, 7, 1), loss = "VI"), 0)
  expect_identical(expected_loss(same, c(0, 0, 7, 7, 1), loss = "binder"), 0)
})

test_that("the estimate is never worse than the best stored draw or the best hclust cut", {
  set.seed(21)
  y <- c(rnorm(25, -2, 0.9), rnorm(25, 0.5, 0.9), rnorm(20, 3, 0.9))
  model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 0.5)
  fit <- torvane(y, K = 0, model_spec = model,
                 sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
                 n_iter = 400, burnin = 100, step = 0, return_partitions = TRUE)
  S <- compute_similarity_matrix(fit$c)
  cuts <- do.call(rbind, lapply(c("average", "complete"), function(m) {
    tree <- hclust(as.dist(1 - S), method = m)
    t(sapply(1:12, function(k) cutree(tree, k)))
  }))
  for (loss in c("VI", "binder")) {
    est <- partition_estimate(fit, loss = loss)
    best_draw <- min(expected_loss(fit, fit$c, loss = loss))
    best_cut <- min(expected_loss(fit, cuts, loss = loss))
    expect_lte(est$expected_loss, best_draw + 1e-12)
    expect_lte(est$expected_loss, best_cut + 1e-12)
    # labels 1..k numbered by decreasing cluster size
    expect_identical(est$sizes, tabulate(est$labels))
    expect_identical(sort(unique(est$labels)), seq_along(est$sizes))
    expect_false(is.unsorted(rev(est$sizes)))
    expect_identical(est$loss, loss)
    expect_identical(est$a, 1)
    expect_s3_class(est, "torvane_partition")
  }
})

test_that("an estimate repeats under set.seed, and the other calls draw nothing", {
  D <- small_fit_draws(4)
  set.seed(99)
  e1 <- partition_estimate(D, loss = "binder", a = 0.8, runs = 5)
  after <- .Random.seed
  set.seed(99)
  e2 <- partition_estimate(D, loss = "binder", a = 0.8, runs = 5)
  expect_identical(e1, e2)
  expect_identical(.Random.seed, after)
  set.seed(1)
  before <- .Random.seed
  expected_loss(D, D[1:3, ])
  credible_ball(D, e1)
  expect_identical(.Random.seed, before)
})

test_that("credible_ball() matches a brute force over the draws", {
  set.seed(8)
  truth <- rep(1:3, c(5, 4, 3))
  D <- t(replicate(200, { p <- truth; i <- sample(12, sample(0:4, 1)); p[i] <- sample(1:5, length(i), TRUE); p }))
  brute <- function(D, centre, level, loss) {
    d <- apply(D, 1, function(p) if (loss == "VI") vi_loss(centre, p) else binder_loss(centre, p))
    radius <- sort(d)[ceiling(level * nrow(D))]
    inside <- d <= radius + 1e-12
    k <- apply(D, 1, function(p) length(unique(p)))
    bound <- function(rows) {
      far <- max(d[rows])
      rows <- rows[d[rows] >= far - 1e-12]
      rows <- rows[!duplicated(apply(D[rows, , drop = FALSE], 1, key))]
      list(draws = rows, distance = far, n_clusters = k[rows])
    }
    list(d = d, radius = radius,
         horizontal = bound(which(inside)),
         upper = bound(which(inside & k == min(k[inside]))),
         lower = bound(which(inside & k == max(k[inside]))))
  }
  for (loss in c("VI", "binder")) {
    for (level in c(0.5, 0.9, 0.95)) {
      centre <- partition_estimate(D, loss = loss)
      ball <- credible_ball(D, centre, level = level, loss = loss)
      want <- brute(D, centre$labels, level, loss)
      info <- paste(loss, level)
      expect_equal(ball$distances, want$d, tolerance = 1e-12, info = info)
      expect_equal(ball$radius, want$radius, tolerance = 1e-12, info = info)
      for (b in c("horizontal", "upper", "lower")) {
        got <- ball[[b]]
        expect_identical(got$draws, want[[b]]$draws, info = paste(info, b))
        expect_equal(got$distance, want[[b]]$distance, tolerance = 1e-12, info = paste(info, b))
        expect_identical(got$n_clusters, as.integer(want[[b]]$n_clusters), info = paste(info, b))
        # each row is its draw, relabelled 1..k by decreasing cluster size
        for (r in seq_along(got$draws)) {
          expect_identical(key(got$partitions[r, ]), key(D[got$draws[r], ]))
          expect_false(is.unsorted(rev(tabulate(got$partitions[r, ]))))
        }
      }
    }
  }
  # the upper bound has the fewest clusters of the ball, the lower the most
  ball <- credible_ball(D, partition_estimate(D))
  expect_lte(max(ball$upper$n_clusters), min(ball$lower$n_clusters))
  # a label vector serves as the centre as well as an estimate does
  expect_identical(credible_ball(D, truth + 10), credible_ball(D, structure(list(labels = truth), class = "torvane_partition")))
})

test_that("a fit with stored partitions serves as x, and its print methods say what they hold", {
  set.seed(3)
  y <- c(rnorm(10, -2, 0.5), rnorm(10, 2, 0.5))
  model <- specify_model("Gaussian", mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 0.5)
  fit <- torvane(y, K = 0, model_spec = model, sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE),
                 n_iter = 100, burnin = 50, step = 0, return_partitions = TRUE)
  set.seed(1)
  est <- partition_estimate(fit)
  set.seed(1)
  expect_identical(est, partition_estimate(fit$c))
  expect_identical(expected_loss(fit, est), est$expected_loss)
  out <- capture.output(print(est))
  expect_match(out[1], "20 items: 2 clusters (VI loss, a = 1)", fixed = TRUE)
  expect_match(out[3], "Cluster sizes: 10 10", fixed = TRUE)
  ball <- credible_ball(fit, est)
  out <- capture.output(print(ball))
  expect_match(out[1], "Credible ball at level 0.95 (VI distance)", fixed = TRUE)
  expect_true(any(grepl("upper vertical", out)))
})

test_that("bad input is refused with an error naming the argument", {
  P <- rbind(c(1, 1, 2, 2), c(1, 2, 2, 2), c(3, 3, 3, 1))
  set.seed(1)
  fit0 <- torvane(rnorm(6), K = 2, n_iter = 5, burnin = 0, step = 0)
  cases <- list(
    # a fit without stored partitions
    list(quote(partition_estimate(fit0)), "'x' is a fit without stored partitions: fit it with return_partitions = TRUE."),
    list(quote(expected_loss(fit0, 1:6)), "return_partitions = TRUE"),
    list(quote(credible_ball(fit0, 1:6)), "return_partitions = TRUE"),
    # an unknown loss
    list(quote(partition_estimate(P, loss = "vi")), "'loss' must be \"VI\" or \"binder\"; it is \"vi\"."),
    list(quote(expected_loss(P, P[1, ], loss = "Binder")), "'loss' must be \"VI\" or \"binder\"; it is \"Binder\"."),
    list(quote(credible_ball(P, P[1, ], loss = "pairs")), "'loss' must be \"VI\" or \"binder\""),
    list(quote(partition_estimate(P, loss = c("binder", "VI"))), "'loss' must be a single character string"),
    # labels that are missing, infinite or not whole
    list(quote(partition_estimate(rbind(P, c(1, NA, 2, 2)))), "'x' must hold whole numbers as labels; row 4, column 2 is NA."),
    list(quote(partition_estimate(rbind(P, c(1, 2, Inf, 2)))), "'x' must hold whole numbers as labels; row 4, column 3 is Inf."),
    list(quote(partition_estimate(rbind(P, c(1, 2, 2.5, 2)))), "'x' must hold whole numbers as labels; row 4, column 3 is 2.5."),
    list(quote(expected_loss(P, c(1, NaN, 1, 1))), "'partitions' must hold whole numbers as labels; row 1, column 2 is NaN."),
    list(quote(credible_ball(P, c(1, 1, NA, 2))), "'estimate' must hold whole numbers as labels; entry 3 is NA."),
    # a outside (0, 2)
    list(quote(partition_estimate(P, a = 0)), "'a' must lie in (0, 2), where the loss weighs both kinds of mistake; it is 0."),
    list(quote(partition_estimate(P, a = 2)), "'a' must lie in (0, 2)"),
    list(quote(expected_loss(P, P[1, ], a = -1)), "'a' must lie in (0, 2)"),
    list(quote(expected_loss(P, P[1, ], a = NA)), "'a' must lie in (0, 2), where the loss weighs both kinds of mistake; it is NA."),
    # runs and max_clusters
    list(quote(partition_estimate(P, runs = 0)), "'runs' must be at least 1; it is 0."),
    list(quote(partition_estimate(P, runs = 2.5)), "'runs' must be a whole number; it is 2.5."),
    list(quote(partition_estimate(P, max_clusters = -1)), "'max_clusters' must be a number between 0 and 4294967295, not -1."),
    # level outside (0, 1)
    list(quote(credible_ball(P, P[1, ], level = 0)), "'level' must lie in (0, 1); it is 0."),
    list(quote(credible_ball(P, P[1, ], level = 1)), "'level' must lie in (0, 1); it is 1."),
    list(quote(credible_ball(P, P[1, ], level = NA)), "'level' must lie in (0, 1); it is NA."),
    # partitions of the wrong length
    list(quote(credible_ball(P, 1:5)), "'estimate' has 5 labels; the partitions in 'x' have 4 items."),
    list(quote(expected_loss(P, 1:3)), "'partitions' has 3 columns (items); the partitions in 'x' have 4 items."),
    # x that holds no partitions
    list(quote(partition_estimate(list(1, 2))), "'x' must be a fit with stored partitions or a numeric matrix with one partition per row"),
    list(quote(partition_estimate(P[0, ])), "'x' holds no partitions: it has no rows."),
    list(quote(partition_estimate(P[, 0])), "'x' has no items: it has no columns.")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("the search's running loss and scores match the losses from scratch after random moves", {
  skip_if_no_harness()
  set.seed(6)
  # two large groups, one near the size where a cluster's cells change part, one item
  truth <- rep(1:4, c(25, 25, 9, 1))
  n <- length(truth)
  base <- t(replicate(25, { p <- truth; i <- sample(n, 8); p[i] <- sample(1:6, 8, TRUE); p }))
  D <- base[sample(25, 40, TRUE), ]   # repeated draws: weights
  skips <- integer(0)
  for (loss in c("VI", "binder")) {
    for (a in c(0.4, 1, 1.6)) {
      info <- paste(loss, a)
      out <- h_partition_moves(D, loss, a, truth, 400)
      expect_equal(out$running, out$scratch, tolerance = 1e-10, info = info)
      expect_equal(out$counts, out$scratch, tolerance = 1e-12, info = info)
      expect_equal(out$predicted, out$actual, tolerance = 1e-9, info = info)
      # skipping small clusters never hides a better one, nor changes a score, nor
      # skips the item's own cluster
      expect_identical(out$pruned_min, out$full_min, info = info)
      expect_true(all(out$pruned_gap == 0), info = info)
      expect_identical(out$pruned_own, out$full_own, info = info)
      skips <- c(skips, sum(out$skipped))
      # clusters crossed the size at which their cells change part, and new ones opened
      expect_gt(length(unique(out$large)), 1)
      expect_gt(length(unique(out$clusters)), 3)
    }
  }
  # small clusters were skipped where the loss and the moves allowed it
  expect_gt(sum(skips > 0), 2)
})
