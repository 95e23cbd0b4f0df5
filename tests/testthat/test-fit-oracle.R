# Exact-posterior oracles for the finite chains.
#
# On 4 or 5 observations and K = 3 components every labelled allocation (3^5 = 243)
# is enumerated and its posterior probability computed from textbook conjugate
# marginal likelihoods written out in helper-oracle.R (not taken from the package). A long chain's
# allocation frequencies must match within Monte Carlo error (batch-means standard
# errors), and its running "log_p" must differ from the exact log posterior of the
# stored allocation by one constant. The Metropolis-Hastings chains are further
# replayed draw by draw in R, and the pair-persistence rule is checked by its exact
# one-sweep transition.

gibbs <- specify_sampler(gibbs = TRUE)

# Exact log posterior (unnormalised) of every allocation; `lml(idx)` is the log
# marginal likelihood of the observations with indices idx.
exact_log_post <- function(states, alpha, lml) {
  apply(states, 1, function(cl) {
    log_dirmult(cl, alpha) + sum(vapply(seq_along(alpha), function(k) lml(which(cl == k)), 0))
  })
}

# Row of all_allocations(n, K) holding each allocation (labels 1..K, one per row of M).
state_index <- function(M, K) as.vector((M - 1) %*% K^(seq_len(ncol(M)) - 1)) + 1

# Runs a long chain and checks it against the enumerated posterior: labelled
# state frequencies, co-clustering probabilities, and the running log posterior.
# `alpha` must be the model's Dirichlet parameters.
check_oracle <- function(data, model, lml, label, n = 5, K = 3, n_iter = 40000, seed = 1, sampler = gibbs,
                         alpha = c(0.5, 1, 2), n_updates = 0) {
  states <- all_allocations(n, K)
  lp <- exact_log_post(states, alpha, lml)
  post <- exp(lp - max(lp))
  post <- post / sum(post)

  set.seed(seed)
  fit <- torvane(data, K = K, model_spec = model, sampler_spec = sampler, n_iter = n_iter, burnin = 500,
                 thin = 1, n_updates = n_updates, step = 0, return_partitions = TRUE)
  draws <- fit$c + 1
  expect_equal(dim(draws), c(n_iter, n))

  idx <- state_index(draws, K)
  expect_true(all(idx >= 1 & idx <= nrow(states)))

  # the 40 most probable labelled allocations, and the co-clustering pairs
  top <- order(post, decreasing = TRUE)[seq_len(min(40, length(post)))]
  ind <- outer(idx, top, "==") * 1
  expect_mc_match(ind, post[top], paste(label, "allocations"))

  pairs <- combn(n, 2)
  co_draws <- apply(pairs, 2, function(p) (draws[, p[1]] == draws[, p[2]]) * 1)
  co_exact <- apply(pairs, 2, function(p) sum(post[states[, p[1]] == states[, p[2]]]))
  expect_mc_match(co_draws, co_exact, paste(label, "co-clustering"))

  # hyperparameters fixed: log_p and the exact log posterior differ by a constant
  diff <- as.vector(fit$log_p) - lp[idx]
  expect_lt(max(diff) - min(diff), 1e-8)
  invisible(fit)
}

test_that("Gaussian kernel with known variance samples the exact allocation posterior", {
  y <- c(-1.3, -0.7, 0.4, 1.6, 2.2)
  model <- specify_model("Gaussian", alpha = c(0.5, 1, 2), sigma2 = 0.5, mu0 = 0.3, lambda0 = 0.4)
  check_oracle(y, model, function(i) lm_gauss_known(y[i], 0.3, 0.4, 0.5), "Gauss1")
})

test_that("Gaussian kernel with unknown variance samples the exact allocation posterior", {
  y <- c(-1.3, -0.7, 0.4, 1.6, 2.2)
  model <- specify_model("Gaussian", alpha = c(0.5, 1, 2), mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8)
  check_oracle(y, model, function(i) lm_gauss_nig(y[i], 0.3, 0.4, 2, 0.8), "Gauss2")
})

test_that("Poisson kernel samples the exact allocation posterior", {
  y <- c(0, 1, 4, 6, 13)
  model <- specify_model("Poisson", alpha = c(0.5, 1, 2), alpha0 = 2, beta0 = 0.5)
  check_oracle(y, model, function(i) lm_poisson(y[i], 2, 0.5), "Poisson")
})

test_that("Binomial kernel samples the exact allocation posterior", {
  Y <- cbind(c(0, 1, 5, 7, 9), c(6, 8, 9, 10, 9))
  model <- specify_model("Binomial", alpha = c(0.5, 1, 2), alpha0 = 1.5, beta0 = 0.7)
  check_oracle(Y, model, function(i) lm_binomial(Y[i, 1], Y[i, 2], 1.5, 0.7), "Binomial")
})

test_that("multivariate Bernoulli kernel samples the exact allocation posterior", {
  X <- rbind(c(1, 1, 0, 0), c(1, 1, 1, 0), c(0, 0, 1, 1), c(0, 1, 1, 1), c(1, 0, 0, 1))
  model <- specify_model("MBernoulli", alpha = c(0.5, 1, 2), alpha0 = 0.6, beta0 = 0.9)
  check_oracle(X, model, function(i) lm_mbern(X[i, , drop = FALSE], 0.6, 0.9), "MBern")
})

test_that("partition-only model samples the Dirichlet-multinomial prior", {
  model <- specify_model("partition", alpha = c(0.5, 1, 2))
  check_oracle(rnorm(5), model, function(i) 0, "Partition")
})

test_that("a sampled Dirichlet concentration integrates out to the exact marginal", {
  # alpha ~ Gamma(a0, b0), common to all components: p(c) = int DirMult(c | a) p(a) da,
  # by numerical integration over a for every allocation.
  n <- 4
  K <- 3
  a0 <- 2
  b0 <- 1.5
  states <- all_allocations(n, K)
  marg <- apply(states, 1, function(cl) {
    integrate(function(a) sapply(a, function(s) exp(log_dirmult(cl, rep(s, K)))) * dgamma(a, a0, b0),
              0, Inf, rel.tol = 1e-10)$value
  })
  post <- marg / sum(marg)

  model <- specify_model("partition", hyperpar_alpha = TRUE, a0 = a0, b0 = b0)
  set.seed(3)
  fit <- torvane(rnorm(n), K = K, model_spec = model, sampler_spec = gibbs, n_iter = 40000, burnin = 500,
                 step = 0, return_partitions = TRUE, return_atoms = FALSE)
  expect_null(fit$hyperpars$alpha)
  idx <- state_index(fit$c + 1, K)
  ind <- outer(idx, seq_len(nrow(states)), "==") * 1
  expect_mc_match(ind, post, "Partition, sampled alpha")
})

# ---- Metropolis-Hastings chains: exact posterior for every form ---------------------

# Every form of the finite Metropolis-Hastings chains on 4 observations (81 labelled
# allocations): reversible and non-reversible uninformed moves, with and without
# refreshment of the direction bits; informed moves with neighbourhoods of 1 to 3 and
# each balancing function, reversible and non-reversible; pair persistence (which
# takes precedence over "informed").
mh_forms <- c(
  list("reversible" = specify_sampler(reversible = TRUE),
       "non-reversible" = specify_sampler(xi = 2),
       "non-reversible, no refreshment" = specify_sampler(xi = 0),
       "pair persistence s = 0.7" = specify_sampler(s = 0.7),
       "pair persistence s = 3, informed" = specify_sampler(s = 3, informed = TRUE, m = 2)),
  unlist(lapply(c(TRUE, FALSE), function(rev) {
    unlist(lapply(1:3, function(m) {
      setNames(lapply(0:2, function(g) specify_sampler(reversible = rev, informed = TRUE, m = m, g = g, xi = 1)),
               sprintf("informed %s m = %d g = %d", if (rev) "reversible" else "non-reversible", m, 0:2))
    }), recursive = FALSE)
  }), recursive = FALSE)
)

check_mh_forms <- function(data, model, lml, label) {
  for (i in seq_along(mh_forms)) {
    check_oracle(data, model, lml, paste(label, names(mh_forms)[i]), n = 4, n_iter = 30000, seed = i,
                 sampler = mh_forms[[i]])
  }
}

test_that("every Metropolis-Hastings form samples the exact posterior (Gaussian, unknown variance)", {
  y <- c(-1.3, -0.7, 1.6, 2.2)
  model <- specify_model("Gaussian", alpha = c(0.5, 1, 2), mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8)
  check_mh_forms(y, model, function(i) lm_gauss_nig(y[i], 0.3, 0.4, 2, 0.8), "Gauss2")
})

test_that("every Metropolis-Hastings form samples the exact posterior (Poisson)", {
  y <- c(0, 1, 6, 13)
  model <- specify_model("Poisson", alpha = c(0.5, 1, 2), alpha0 = 2, beta0 = 0.5)
  check_mh_forms(y, model, function(i) lm_poisson(y[i], 2, 0.5), "Poisson")
})

test_that("every Metropolis-Hastings form samples the exact prior partition (no kernel)", {
  model <- specify_model("partition", alpha = c(0.5, 1, 2))
  check_mh_forms(rnorm(4), model, function(i) 0, "Partition")
})

# ---- Metropolis-Hastings chains: draw-by-draw replay ---------------------------------

# The finite Metropolis-Hastings chains with fixed hyperparameters, replayed in R from
# `lp`, the exact log posterior of an allocation (labels 0..K-1), starting from the
# allocation `cl`. Returns what a fit stores per stored iteration, and the moves made
# (pair, candidate, sizes before the move, acceptance probability).
replay_mh <- function(lp, cl, K, mode, n_iter, burnin, thin, n_updates, xi = 0, s = 0, m = 1, g = 0) {
  n <- length(cl)
  members <- lapply(seq_len(K) - 1, function(k) which(cl == k) - 1)
  uidx <- function(N) floor(runif(1, 0, N))
  n_pairs <- K * (K - 1) / 2
  reversible <- mode %in% c("reversible", "informed reversible")
  bits <- if (reversible) logical(0) else runif(n_pairs) < 0.5
  acc <- 0; pred <- 0; mx <- 0; exl <- 1
  moves <- list()
  out <- list(c = matrix(0, n_iter, n), lp = numeric(n_iter), pred = numeric(n_iter),
              acc = numeric(n_iter), mx = numeric(n_iter))

  h <- function(w) {
    if (g == 0) w / 2 else if (g == 1) pmin(w, 0) else ifelse(w < 0, w - log1p(exp(w)), -log1p(exp(-w)))
  }
  lse_g <- function(w) log(sum(exp(h(w))))
  moved <- function(cl, i, to) { cl[i + 1] <- to; cl }
  move_member <- function(i, from, p, to) {
    src <- members[[from + 1]]
    src[p] <- src[length(src)]
    members[[from + 1]] <<- src[-length(src)]
    members[[to + 1]] <<- c(members[[to + 1]], i)
    cl[i + 1] <<- to
  }
  reshuffle <- function(k, bound) {
    v <- members[[k + 1]]
    N <- length(v)
    sel <- min(N, bound)
    for (i in seq_len(sel)) {
      j <- i + floor(runif(1) * (N - i + 1))
      v[c(i, j)] <- v[c(j, i)]
    }
    members[[k + 1]] <<- v
    sel
  }
  uniform_proposal <- function(from, to) {
    src <- members[[from + 1]]
    if (length(src) == 0) {
      moves[[length(moves) + 1]] <<- list(from = from, to = to, x = NA, a = 0)
      return(FALSE)
    }
    p <- uidx(length(src)) + 1
    i <- src[p]
    nf <- length(src)
    nt <- length(members[[to + 1]])
    r <- lp(moved(cl, i, to)) - lp(cl)
    a <- min(1, exp(r) * nf / (nt + 1))
    acc <<- acc + a
    pred <<- pred + 2
    moves[[length(moves) + 1]] <<- list(from = from, to = to, x = i, nf = nf, nt = nt, a = a)
    if (runif(1) < a) { move_member(i, from, p, to); TRUE } else FALSE
  }
  informed_proposal <- function(from, to) {
    nf <- length(members[[from + 1]])
    nt <- length(members[[to + 1]])
    k_fwd <- reshuffle(from, m)
    if (k_fwd == 0) {
      moves[[length(moves) + 1]] <<- list(from = from, to = to, x = NA, a = 0)
      return(FALSE)
    }
    k_rev <- reshuffle(to, m - 1)
    cand <- members[[from + 1]][seq_len(k_fwd)]
    w <- vapply(cand, function(x) lp(moved(cl, x, to)) - lp(cl), 0)
    pred <<- pred + k_fwd
    s_idx <- which.max(h(w) - log(-log(runif(k_fwd))))
    x <- cand[s_idx]
    cl2 <- moved(cl, x, to)
    w_rev <- vapply(members[[to + 1]][seq_len(k_rev)], function(y) lp(moved(cl2, y, from)) - lp(cl2), 0)
    pred <<- pred + k_rev
    a <- min(1, exp(lse_g(w) + log(max(m, nf)) - log(max(m, nt + 1)) - lse_g(c(w_rev, -w[s_idx]))))
    acc <<- acc + a
    moves[[length(moves) + 1]] <<- list(from = from, to = to, x = x, nf = nf, nt = nt, a = a)
    if (runif(1) < a) { move_member(x, from, s_idx, to); TRUE } else FALSE
  }
  propose <- if (mode %in% c("informed reversible", "informed non-reversible")) informed_proposal else uniform_proposal
  reversible_pair <- function() {
    from <- cl[uidx(n) + 1]
    t <- uidx(K - 1)
    to <- if (t >= from) t + 1 else t
    if (runif(1) < 0.5) c(to, from) else c(from, to)
  }
  oriented_pair <- function(active) {
    j <- active[uidx(length(active)) + 1]
    t <- uidx(K - 1)
    b <- if (t >= j) t + 1 else t
    lo <- min(j, b); hi <- max(j, b)
    pos <- lo * (2 * K - 1 - lo) / 2 + (hi - lo - 1) + 1
    d <- bits[pos]
    list(from = if (d) lo else hi, to = if (d) hi else lo, pos = pos, dir = d)
  }
  refresh <- function() if (xi / n > runif(1)) bits <<- !(runif(n_pairs) < 0.5)
  follow <- function(pos, dir) {
    if (bits[pos] == dir) { exl <<- exl + 1; return(FALSE) }
    mx <<- max(mx, exl); exl <<- 1
    bits[pos] <<- !bits[pos]
    TRUE
  }
  sweep <- function() {
    if (mode %in% c("non-reversible", "pair persistence")) mx <<- 0
    keep <- 0
    for (u in seq_len(n_updates) - 1) {
      if (reversible) {
        pr <- reversible_pair()
        propose(pr[1], pr[2])
      } else if (mode == "pair persistence") {
        if (keep > 0) {
          keep <- keep - 1
        } else {
          pp <- if (u == 0 && runif(1) < 2 * n / (2 * n + s * K)) oriented_pair(cl) else oriented_pair(seq_len(K) - 1)
          q <- s / (sum(cl == pp$from) + sum(cl == pp$to) + s)
          kk <- floor(log(runif(1)) / log1p(-q))
          keep <- if (q >= 1) 0 else min(kk, n_updates - u - 1)
        }
        if (!propose(pp$from, pp$to)) pp$dir <- !pp$dir
        if (follow(pp$pos, pp$dir)) pp[c("from", "to")] <- pp[c("to", "from")]
      } else {
        refresh()
        pp <- oriented_pair(cl)
        if (!propose(pp$from, pp$to)) pp$dir <- !pp$dir
        refresh()
        follow(pp$pos, pp$dir)
      }
    }
  }
  for (it in seq_len(burnin + n_iter) - 1) {
    acc <- 0; pred <- 0; mx <- 0; exl <- 1
    for (t in seq_len(thin)) sweep()
    if (it >= burnin) {
      j <- it - burnin + 1
      out$c[j, ] <- cl
      out$lp[j] <- lp(cl)
      out$pred[j] <- pred
      out$acc[j] <- (acc / thin) / n_updates
      out$mx[j] <- mx
    }
  }
  out$moves <- moves
  out
}

# `tuning` holds the replay's xi, s, m and g.
replay_case <- function(mode, sampler, tuning = list(), n_iter = 6, burnin = 2, thin = 2, n_updates = 9) {
  # Poisson counts, K = 4 components of which the last starts empty
  y <- c(0, 2, 3, 7, 8, 12, 1)
  K <- 4
  alpha <- c(0.5, 1, 1.5, 2)
  model <- specify_model("Poisson", alpha = alpha, alpha0 = 2, beta0 = 0.5)
  lp <- function(cl) log_dirmult(cl + 1, alpha) + sum(vapply(seq_len(K) - 1, function(k) lm_poisson(y[cl == k], 2, 0.5), 0))
  start <- c(0, 0, 1, 1, 2, 2, 0)
  set.seed(17)
  fit <- torvane(y, K = K, model_spec = model, sampler_spec = sampler, initial_partition = start + 1, n_iter = n_iter,
                 burnin = burnin, thin = thin, n_updates = n_updates, step = 0, return_partitions = TRUE)
  after_fit <- .Random.seed
  set.seed(17)
  rep <- do.call(replay_mh, c(list(lp, start, K, mode, n_iter, burnin, thin, n_updates), tuning))
  label <- paste(mode, deparse(tuning))
  expect_identical(after_fit, .Random.seed, info = label)
  expect_equal(unname(fit$c), rep$c, info = label)
  expect_equal(as.vector(fit$n_pred_calls), rep$pred, info = label)
  expect_equal(as.vector(fit$acceptance_rates), rep$acc, tolerance = 1e-10, info = label)
  if (mode != "reversible" && mode != "informed reversible")
    expect_equal(as.vector(fit$max_excursions), rep$mx, info = label)
  diff <- as.vector(fit$log_p) - rep$lp
  expect_lt(max(diff) - min(diff), 1e-9)
  invisible(list(fit = fit, replay = rep))
}

test_that("the Metropolis-Hastings chains draw, move, count and record exactly as a replay in R", {
  replay_case("reversible", specify_sampler(reversible = TRUE))
  # the direction bits are the chain's first draws; xi = 3 of n = 7 refreshes them often
  replay_case("non-reversible", specify_sampler(xi = 3), list(xi = 3))
  replay_case("pair persistence", specify_sampler(s = 1.5), list(s = 1.5))
  replay_case("pair persistence", specify_sampler(s = 40), list(s = 40))
  replay_case("informed reversible", specify_sampler(reversible = TRUE, informed = TRUE, m = 3, g = 0), list(m = 3, g = 0))
  replay_case("informed non-reversible", specify_sampler(informed = TRUE, m = 2, g = 2, xi = 3), list(m = 2, g = 2, xi = 3))
  # balancing codes above 2 are Barker's, in the choice and in the normalising sums
  replay_case("informed reversible", specify_sampler(reversible = TRUE, informed = TRUE, m = 20, g = 5),
              list(m = 20, g = 2))
})

test_that("with neighbourhoods of one the informed acceptance is the uninformed one", {
  # One move per stored iteration, so each stored acceptance statistic is one move's
  # probability: min(1, pi(x') / pi(x) * n_from / (n_to + 1)) for the replayed move.
  y <- c(0, 2, 3, 7, 8, 12, 1)
  alpha <- c(0.5, 1, 1.5, 2)
  lp <- function(cl) log_dirmult(cl + 1, alpha) + sum(vapply(0:3, function(k) lm_poisson(y[cl == k], 2, 0.5), 0))
  for (g in c(0, 1, 2)) for (rev in c(TRUE, FALSE)) {
    mode <- if (rev) "informed reversible" else "informed non-reversible"
    r <- replay_case(mode, specify_sampler(reversible = rev, informed = TRUE, m = 1, g = g, xi = 1),
                     list(m = 1, g = g, xi = 1), n_iter = 40, burnin = 0, thin = 1, n_updates = 1)
    moves <- r$replay$moves
    expect_length(moves, 40)
    cl_before <- rbind(c(0, 0, 1, 1, 2, 2, 0), r$replay$c[-40, ])
    uninformed <- vapply(seq_along(moves), function(j) {
      mv <- moves[[j]]
      if (is.na(mv$x)) return(0)  # empty source: no proposal
      cl <- cl_before[j, ]
      cl2 <- cl
      cl2[mv$x + 1] <- mv$to
      min(1, exp(lp(cl2) - lp(cl)) * mv$nf / (mv$nt + 1))
    }, 0)
    expect_equal(as.vector(r$fit$acceptance_rates), uninformed, tolerance = 1e-10)
  }
})

# ---- pair persistence: exact one-sweep transition -----------------------------------

# Law of (allocation, direction bits) after one pair-persistence sweep of n moves,
# started from pi(allocation) x uniform bits, computed exactly. Within the sweep the
# state also holds the kept pair (or none). A move draws a pair when none is kept,
# makes the uniform-member proposal on it (a rejection or an empty source reverses the
# pair's bit), then keeps the pair for the next move with probability 1 - q, q fixed by
# the pair's total size, which moves within the pair do not change (the geometric
# count of kept moves, drawn once per pair, has the same law). `rule` "sound" is the
# package's: q = s / (n_a + n_b + s), the first pair of a sweep drawn in proportion to
# n_a + n_b + s, later ones uniform. "capped": q = min(1, s / (n_a + n_b)) with every
# pair uniform. Returns the largest deviation from pi x uniform bits.
persistence_sweep_error <- function(lp, n, K, s, rule) {
  X <- all_allocations(n, K)
  pairs <- t(combn(K, 2))
  P <- nrow(pairs)
  ND <- 2^P
  state <- function(xi, d, p) ((xi - 1) * ND + d) * (P + 1) + p + 1  # p = 0: no kept pair
  N <- nrow(X) * ND * (P + 1)
  keep <- function(size) {
    if (rule == "sound") return(1 - s / (size + s))
    if (size == 0 || s >= size) 0 else 1 - s / size
  }
  first <- redraw <- move <- list()
  for (xi in seq_len(nrow(X))) {
    x <- X[xi, ]
    size <- apply(pairs, 1, function(pr) sum(x %in% pr))
    w_first <- if (rule == "sound") (size + s) / sum(size + s) else rep(1 / P, P)
    for (d in seq_len(ND) - 1) for (p in seq_len(P)) {
      first[[length(first) + 1]] <- c(state(xi, d, 0), state(xi, d, p), w_first[p])
      redraw[[length(redraw) + 1]] <- c(state(xi, d, 0), state(xi, d, p), 1 / P)
      bit <- bitwAnd(d, 2^(p - 1)) > 0
      from <- pairs[p, if (bit) 1 else 2]
      to <- pairs[p, if (bit) 2 else 1]
      flipped <- bitwXor(d, 2^(p - 1))
      # outcomes (allocation, bits, probability), then the keep decision
      src <- which(x == from)
      out <- if (length(src) == 0) list(c(xi, flipped, 1)) else list()
      for (j in src) {
        x2 <- x
        x2[j] <- to
        xj <- state_index(matrix(x2, 1), K)
        a <- min(1, exp(lp[xj] - lp[xi]) * length(src) / (sum(x == to) + 1))
        out <- c(out, list(c(xj, d, a / length(src)), c(xi, flipped, (1 - a) / length(src))))
      }
      kp <- keep(size[p])
      for (o in out) {
        move[[length(move) + 1]] <- c(state(xi, d, p), state(o[1], o[2], p), o[3] * kp)
        move[[length(move) + 1]] <- c(state(xi, d, p), state(o[1], o[2], 0), o[3] * (1 - kp))
      }
    }
  }
  first <- do.call(rbind, first)
  redraw <- do.call(rbind, redraw)
  move <- do.call(rbind, move)
  step <- function(v, tr) {
    out <- numeric(N)
    r <- rowsum(v[tr[, 1]] * tr[, 3], tr[, 2])
    out[as.integer(rownames(r))] <- r
    out
  }
  none <- (seq_len(N) - 1) %% (P + 1) == 0
  pi_x <- exp(lp - max(lp))
  pi_x <- pi_x / sum(pi_x)
  v0 <- rep(pi_x, each = ND) / ND
  v <- numeric(N)
  v[none] <- v0
  for (t in seq_len(n)) {
    v <- ifelse(none, 0, v) + step(v, if (t == 1) first else redraw)
    v <- step(v, move)
  }
  max(abs(colSums(matrix(v, nrow = P + 1)) - v0))
}

test_that("a pair-persistence sweep keeps the posterior exactly; a capped rate with uniform pairs does not", {
  n <- 4
  K <- 3
  alpha <- c(0.5, 1, 2)
  y <- c(0, 1, 6, 13)
  states <- all_allocations(n, K)
  targets <- list(Poisson = exact_log_post(states, alpha, function(i) lm_poisson(y[i], 2, 0.5)),
                  partition = exact_log_post(states, alpha, function(i) 0))
  for (nm in names(targets)) {
    for (s in c(0.3, 1.5, 6)) {
      expect_lt(persistence_sweep_error(targets[[nm]], n, K, s, "sound"), 1e-14, label = paste(nm, "s =", s))
    }
    # the oracle sees the fault it guards against
    expect_gt(persistence_sweep_error(targets[[nm]], n, K, 1, "capped"), 1e-4, label = nm)
  }
})

# ---- Pitman-Yor mixtures: exact posterior over set partitions ---------------------
#
# With K = 0 the chain moves over set partitions (labels are arbitrary). Every set
# partition of n = 5 observations (52 of them) is enumerated; its posterior is the
# Pitman-Yor exchangeable partition probability
#   prod_{j=1}^{K-1} (alpha + j delta) / (alpha + 1)_{n-1} * prod_k (1 - delta)_{n_k - 1}
# times the conjugate marginal likelihood of each cluster. A partition is identified
# by which pairs of observations share a cluster.

# Integer code of the co-clustering pattern of each row of a label matrix.
partition_code <- function(M) {
  pairs <- combn(ncol(M), 2)
  code <- numeric(nrow(M))
  for (p in seq_len(ncol(pairs))) code <- code + (M[, pairs[1, p]] == M[, pairs[2, p]]) * 2^(p - 1)
  code
}

# The same probability from the cluster sizes alone.
log_eppf_sizes <- function(sizes, alpha, delta) {
  K <- length(sizes)
  n <- sum(sizes)
  j <- seq_len(K - 1)
  sum(log(alpha + j * delta)) - (lgamma(alpha + n) - lgamma(alpha + 1)) +
    sum(lgamma(sizes - delta) - lgamma(1 - delta))
}

py_exact <- function(parts, alpha, delta, lml) {
  apply(parts, 1, function(cl) {
    sizes <- tabulate(cl)
    log_eppf_sizes(sizes, alpha, delta) + sum(vapply(seq_along(sizes), function(k) lml(which(cl == k)), 0))
  })
}

py_samplers <- list(
  gibbs = specify_sampler(gibbs = TRUE),
  reversible = specify_sampler(reversible = TRUE),
  non_reversible = specify_sampler(xi = 1.5),  # refreshment with probability 0.3 per call
  informed_rev_sqrt = specify_sampler(reversible = TRUE, informed = TRUE, m = 3, g = 0),
  informed_rev_metropolis = specify_sampler(reversible = TRUE, informed = TRUE, m = 2, g = 1),
  informed_rev_barker = specify_sampler(reversible = TRUE, informed = TRUE, m = 20, g = 2),
  informed_nonrev_sqrt = specify_sampler(informed = TRUE, m = 2, g = 0, xi = 1.5),
  informed_nonrev_metropolis = specify_sampler(informed = TRUE, m = 3, g = 1, xi = 1.5),
  informed_nonrev_barker = specify_sampler(informed = TRUE, m = 20, g = 2, xi = 1.5)
)

# Runs every sampler form on one model and compares partition frequencies, the law
# of the number of clusters and the running log posterior with the exact posterior.
check_py_oracle <- function(data, model, lml, alpha, delta, label, n_iter = 30000, seed = 1,
                            samplers = py_samplers) {
  n <- if (is.matrix(data)) nrow(data) else length(data)
  parts <- set_partitions(n)
  lp <- py_exact(parts, alpha, delta, lml)
  post <- exp(lp - max(lp))
  post <- post / sum(post)
  codes <- partition_code(parts)
  n_clusters <- apply(parts, 1, max)
  k_exact <- vapply(seq_len(n), function(k) sum(post[n_clusters == k]), 0)
  for (nm in names(samplers)) {
    set.seed(seed)
    fit <- torvane(data, K = 0, model_spec = model, sampler_spec = samplers[[nm]], n_iter = n_iter,
                   burnin = 500, step = 0, return_partitions = TRUE)
    idx <- match(partition_code(fit$c), codes)
    expect_false(anyNA(idx))
    what <- paste(label, nm)
    expect_mc_match(outer(idx, seq_along(post), "==") * 1, post, paste(what, "partitions"))
    expect_mc_match(outer(as.vector(fit$K), seq_len(n), "==") * 1, k_exact, paste(what, "cluster counts"))
    expect_equal(as.vector(fit$K), n_clusters[idx])
    diff <- as.vector(fit$log_p) - lp[idx]
    expect_lt(max(diff) - min(diff), 1e-8, label = paste(what, "log_p offset range"))
  }
}

# ---- multivariate Gaussian kernels with known spherical and unknown diagonal covariance --
#
# Exact posterior over the allocations of 4 two-dimensional observations: every labelled
# allocation to K = 3 components, and every set partition under a Pitman-Yor prior. With a
# spherical covariance and prior the coordinates are independent given the allocation,
# each a dense normal over the observations; with a diagonal one each coordinate has its
# own Normal-Inverse-Gamma marginal. Fits with samplers or mixtures that this version does
# not run yet skip with the reason.

X4 <- rbind(c(-1.2, 0.3), c(-0.6, -0.4), c(1.5, 1.1), c(2.1, 0.6))
mg_spherical_lml <- function(i) {
  sum(vapply(1:2, function(j) lm_gauss_known(X4[i, j], c(0.2, 0.1)[j], 0.5, 0.6), 0))
}
mg_diagonal_lml <- function(i) {
  sum(vapply(1:2, function(j) lm_gauss_nig(X4[i, j], c(0.2, 0.1)[j], 0.5, 1.5, 0.7), 0))
}
mg_model <- function(kind, alpha, delta = 0) {
  if (kind == "spherical") {
    specify_model("MGaussian", alpha = alpha, delta = delta, sigma2 = 0.6, mu0 = c(0.2, 0.1), lambda0 = 0.5)
  } else {
    specify_model("MGaussian", alpha = alpha, delta = delta, mu0 = c(0.2, 0.1), lambda0 = 0.5, alpha0 = 1.5,
                  beta0 = 0.7)
  }
}
mg_lml <- list(spherical = mg_spherical_lml, diagonal = mg_diagonal_lml)

# Skips unless a short fit with this K and sampler runs in this version.
skip_unless_runs <- function(K, sampler, model) {
  msg <- tryCatch({
    torvane(X4, K = K, model_spec = model, sampler_spec = sampler, n_iter = 1, burnin = 0, step = 0)
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(msg) && grepl("not available yet", msg)) skip(msg)
  if (!is.null(msg)) stop(msg)
}

test_that("multivariate Gaussian kernels (spherical, diagonal): the finite Gibbs chain samples the exact posterior", {
  for (kind in c("spherical", "diagonal")) {
    check_oracle(X4, mg_model(kind, alpha = c(0.5, 1, 2)), mg_lml[[kind]], paste(kind, "Gibbs"), n = 4)
  }
})

test_that("multivariate Gaussian kernels (spherical, diagonal): finite Metropolis-Hastings chains sample the exact posterior", {
  samplers <- list(reversible = specify_sampler(reversible = TRUE), `non-reversible` = specify_sampler())
  for (s in samplers) skip_unless_runs(3, s, mg_model("diagonal", alpha = c(0.5, 1, 2)))
  for (kind in c("spherical", "diagonal")) {
    for (s in names(samplers)) {
      check_oracle(X4, mg_model(kind, alpha = c(0.5, 1, 2)), mg_lml[[kind]], paste(kind, s), n = 4,
                   sampler = samplers[[s]])
    }
  }
})

test_that("multivariate Gaussian kernels (spherical, diagonal): Pitman-Yor chains sample the exact posterior", {
  samplers <- list(Gibbs = gibbs, reversible = specify_sampler(reversible = TRUE),
                   `split-merge` = specify_sampler(gibbs = TRUE, SAM = TRUE, thin_SAM = 2, n_restricted_steps = 2))
  for (s in samplers) skip_unless_runs(0, s, mg_model("diagonal", alpha = 0.8, delta = 0.3))
  for (kind in c("spherical", "diagonal")) {
    check_py_oracle(X4, mg_model(kind, alpha = 0.8, delta = 0.3), mg_lml[[kind]], 0.8, 0.3,
                    paste(kind, "Pitman-Yor"), n_iter = 40000, samplers = samplers)
  }
})

# ---- multivariate Gaussian kernel with unknown unstructured covariance (Normal-Wishart) --

nw_par <- list(mu0 = c(0.2, 0.1), lambda0 = 0.5, alpha0 = 3, B0 = matrix(c(1.2, 0.3, 0.3, 0.7), 2))
nw_lml <- function(i) lm_normal_wishart(X4[i, , drop = FALSE], nw_par$mu0, nw_par$lambda0, nw_par$alpha0, nw_par$B0)
nw_model <- function(...) do.call(specify_model, c(list("MGaussian", dense = TRUE, ...), nw_par))

test_that("dense multivariate Gaussian kernel: the finite Gibbs chain samples the exact posterior", {
  check_oracle(X4, nw_model(alpha = c(0.5, 1, 2)), nw_lml, "dense Gibbs", n = 4)
})

test_that("dense multivariate Gaussian kernel: finite Metropolis-Hastings chains sample the exact posterior", {
  # these moves score an observation against its own component in place, uninformed and
  # informed (forward and reverse neighbourhoods), and take it out only on acceptance
  samplers <- list(`non-reversible` = specify_sampler(),
                   `informed reversible` = specify_sampler(reversible = TRUE, informed = TRUE, m = 2, g = 1),
                   `informed non-reversible` = specify_sampler(informed = TRUE, m = 3, g = 2, xi = 1))
  for (nm in names(samplers)) {
    skip_unless_runs(3, samplers[[nm]], nw_model(alpha = c(0.5, 1, 2)))
    check_oracle(X4, nw_model(alpha = c(0.5, 1, 2)), nw_lml, paste("dense", nm), n = 4, sampler = samplers[[nm]])
  }
})

test_that("dense multivariate Gaussian kernel: Pitman-Yor chains sample the exact posterior", {
  samplers <- list(Gibbs = gibbs, reversible = specify_sampler(reversible = TRUE),
                   `informed non-reversible` = specify_sampler(informed = TRUE, m = 2, g = 0),
                   `split-merge` = specify_sampler(reversible = TRUE, SAM = TRUE, thin_SAM = 2, n_restricted_steps = 1))
  for (s in samplers) skip_unless_runs(0, s, nw_model(alpha = 0.8, delta = 0.3))
  check_py_oracle(X4, nw_model(alpha = 0.8, delta = 0.3), nw_lml, 0.8, 0.3, "dense Pitman-Yor", n_iter = 40000,
                  samplers = samplers)
})

test_that("dense multivariate Gaussian kernel: rows far apart and far from mu0 keep the exact posterior", {
  # Rows 1e9 and 5e7 from mu0 and from each other, two of them 0.5 apart. A Gibbs move that
  # took the third row out of the component of the first two left their scatter (0.125)
  # off by some 1e2, the squared distance times the spacing of doubles, and the chain put
  # the third row apart from the first in 0.3 % of its draws where the posterior does in 19 %.
  # The log posterior, off by as much, must differ from the exact one by a constant to
  # within 1e-8. The oracle holds log det Bn to 1e-14 of exact rational arithmetic on
  # these rows (a QR decomposition of them was off by up to 6e-9, and moved with the
  # BLAS), so the bound is the kernel's own: its recorded log posterior (about -167)
  # spreads by 3e-10 around the exact one, 6e-10 built with fused multiply-adds.
  Xf <- rbind(c(1e9, -5e8), c(1e9 + 0.5, -5e8 + 0.25), c(55440025.25, -27718895), c(39247768, 19623213.5))
  par <- list(mu0 = c(0, 0), lambda0 = 0.01, alpha0 = 2, B0 = diag(2))
  lml <- function(i) lm_normal_wishart_2d(Xf[i, , drop = FALSE], par$mu0, par$lambda0, par$alpha0, par$B0)
  model <- do.call(specify_model, c(list("MGaussian", dense = TRUE, alpha = c(1, 1, 1)), par))
  states <- all_allocations(4, 3)
  lp <- exact_log_post(states, c(1, 1, 1), lml)
  post <- exp(lp - max(lp)) / sum(exp(lp - max(lp)))
  # The first two rows never part, so the chain keeps the label it starts them with: the
  # labelled frequencies of check_oracle do not apply, but with equal Dirichlet parameters
  # the co-clustering ones do.
  set.seed(2)
  fit <- torvane_off_scale(Xf, K = 3, model_spec = model, sampler_spec = gibbs, n_iter = 40000, burnin = 500, step = 0,
                           return_partitions = TRUE)
  draws <- fit$c + 1
  pairs <- combn(4, 2)
  co_draws <- apply(pairs, 2, function(p) (draws[, p[1]] == draws[, p[2]]) * 1)
  co_exact <- apply(pairs, 2, function(p) sum(post[states[, p[1]] == states[, p[2]]]))
  expect_mc_match(co_draws, co_exact, "dense, rows far apart: co-clustering")
  diff <- as.vector(fit$log_p) - lp[state_index(draws, 3)]
  expect_lt(max(diff) - min(diff), 1e-8)
})

test_that("dense multivariate Gaussian kernel: the log posterior of rows near a line at large alpha0 is that of its stored partitions", {
  # Rows 1e12 along a slanted line and 1e9 across it, B0 = I, alpha0 = 1e6: removals leave
  # components of a few rows with factors ill-conditioned, whose log determinants the
  # in-place score's guard keeps exact by rebuilding them from the statistics, or by taking
  # the member out. "log_p" is formed from those log determinants after every sweep, each
  # multiplied by nu_k / 2 ~ 5e5, so an error of 1e-10 in one shows as 5e-5 nats, some
  # 1e-12 of log_p. With fixed hyperparameters it holds, for the stored partition,
  #   sum_k lgamma(alpha_k + n_k) + m(rows of k) + (n_k D / 2) log(pi) + c0,
  # m the textbook Normal-Wishart marginal likelihood (lm_nw_from_ldet) and
  # c0 = lmg(alpha0 / 2) - (alpha0 / 2) log det B0 - (D / 2) log(lambda0), what an empty
  # component adds. The oracle takes log det B_k in integer coordinates z = (t, s), x = R z
  # with R'R = 25 I, so that B_k(x) = R B_k(z) R' and B0(z) = I / 25, and det B_k(z) =
  # det(G'G) for the stacked rows G = (I / 5; the centred rows; sqrt(lambda0 n / kappa)
  # (zbar - m0)) as a sum over pairs of rows of their squared cross products (Cauchy-Binet):
  # rows in z are not near a line, so no cross product cancels, and the terms are all
  # positive. It agrees with a Cholesky factor of B_k(z) scaled to a unit diagonal to 1e-15
  # in log det (B_k(x) formed and factored directly is off by 1e-8).
  R <- matrix(c(3, 4, -4, 3), 2)
  D <- 2; alpha0 <- 1e6; lambda0 <- 0.01
  lmg <- function(a) sum(lgamma(a + (1 - seq_len(D)) / 2))
  log_post <- function(cl, K, Z, m) {
    sum(vapply(seq_len(K), function(k) {
      Zk <- Z[cl == k, , drop = FALSE]
      n <- nrow(Zk)
      G <- diag(D) / 5
      if (n > 0) {
        zb <- colMeans(Zk)
        G <- rbind(G, sweep(Zk, 2, zb), sqrt(lambda0 * n / (lambda0 + n)) * (zb - m))
      }
      cr <- outer(G[, 1], G[, 2]) - outer(G[, 2], G[, 1])
      ldet <- log(sum(cr[upper.tri(cr)]^2)) + D * log(25)
      lgamma(1 + n) + lm_nw_from_ldet(n, D, lambda0, alpha0, diag(D), ldet) + n * D / 2 * log(pi) +
        lmg(alpha0 / 2) - D / 2 * log(lambda0)
    }, 0))
  }
  # the largest relative error of log_p over the stored iterations; `start` TRUE starts
  # from a random partition, whose first sweeps take the guard's fall-backs
  worst <- function(seed, K, across, start = FALSE, burnin = 20, n_iter = 100) {
    set.seed(seed)
    n <- 60
    Z <- cbind(round(runif(n, -1, 1) * 2e11), round(rnorm(n) * across / 5))
    m <- round(colMeans(Z))
    model <- specify_model("MGaussian", dense = TRUE, alpha = rep(1, K), mu0 = as.vector(R %*% m),
                           lambda0 = lambda0, alpha0 = alpha0, B0 = diag(D))
    fit <- torvane_off_scale(Z %*% t(R), K, model, gibbs, initial_partition = if (start) sample(K, n, TRUE),
                             n_iter = n_iter, burnin = burnin, step = 0, return_partitions = TRUE)
    ex <- apply(fit$c + 1, 1, log_post, K = K, Z = Z, m = m)
    max(abs(as.vector(fit$log_p) - ex) / abs(ex))
  }
  # once the partition has settled, within 2e-12 of itself (1e-9 in the first sweeps, where
  # components of a few rows carry the error of many rank-one updates)
  err <- mapply(worst, rep(1:4, 3), rep(c(3, 6, 10), each = 4), 1e9)
  expect_lt(max(err), 1e-11)
  # From random partitions, every stored iteration within the 1.4e-9 that ?torvane states: these
  # two take the guard's rebuilds and take-outs early, and without either, log_p is off by 8e-9
  # and 7e-8 (the kernel: 1e-11).
  err <- mapply(worst, 6, 6, c(5e8, 1e9), TRUE, 0, 60)
  expect_lt(max(err), 1.4e-9)
})

test_that("sampled baseline hyperparameters integrate out to the exact marginal", {
  # For every allocation the baseline hyperparameters are integrated out numerically,
  # giving the exact posterior of the allocation and the exact posterior means of the
  # hyperparameters; the chain's allocation frequencies and stored hyperparameter
  # draws must match both.
  n <- 4
  K <- 3
  alpha <- c(0.5, 1, 2)
  states <- all_allocations(n, K)
  # `marginal(cl)` returns the log marginal likelihood of allocation cl and the
  # posterior means of the hyperparameters given cl, named as in the draws
  check_marginal <- function(data, model, marginal, label, seed) {
    m <- lapply(seq_len(nrow(states)), function(s) marginal(states[s, ]))
    lp <- vapply(seq_len(nrow(states)), function(s) log_dirmult(states[s, ], alpha) + m[[s]]$log_lik, 0)
    post <- exp(lp - max(lp))
    post <- post / sum(post)
    set.seed(seed)
    fit <- torvane(data, K = K, model_spec = model, sampler_spec = gibbs, n_iter = 40000, burnin = 500,
                   step = 0, return_partitions = TRUE, return_atoms = TRUE)
    idx <- match(state_key(fit$c + 1), state_key(states))
    top <- order(post, decreasing = TRUE)[1:30]
    expect_mc_match(outer(idx, top, "==") * 1, post[top], paste(label, "allocations"))
    for (h in names(m[[1]]$means)) {
      exact <- sum(post * vapply(m, function(x) x$means[[h]], 0))
      draws <- vapply(fit$atoms, function(d) d[[h]], 0)
      se <- sd(colMeans(matrix(draws, ncol = 25))) / 5
      expect_lt(abs(mean(draws) - exact), 5 * se, label = paste(label, h))
    }
  }

  # Known variance, mu0 ~ N(m0, V0) and lambda0 ~ Gamma(L1, L2): given lambda0 the data
  # are jointly normal with covariance sigma2 I + sigma2 / lambda0 [same component] + V0;
  # lambda0 is integrated numerically.
  y <- c(-1.2, -0.4, 1.1, 2.0)
  s2 <- 0.5
  m0 <- 0.3
  V0 <- 2
  gauss_marginal <- function(cl) {
    same <- outer(cl, cl, "==")
    f <- function(lam, power = 0) sapply(lam, function(l) {
      S <- s2 * diag(n) + s2 / l * same + V0
      r <- y - m0
      l^power * exp(-0.5 * as.numeric(determinant(S)$modulus) - 0.5 * sum(r * solve(S, r))) * dgamma(l, 3, 2)
    })
    z <- integrate(f, 0, Inf, rel.tol = 1e-10)$value
    list(log_lik = log(z), means = list(lambda0 = integrate(f, 0, Inf, power = 1, rel.tol = 1e-10)$value / z))
  }
  model <- specify_model("Gaussian", alpha = alpha, sigma2 = s2, hyperpar_baseline = TRUE, m0 = m0, V0 = V0,
                         L1 = 3, L2 = 2, mu0 = 0, lambda0 = 1)
  check_marginal(y, model, gauss_marginal, "Gauss1, sampled mu0 and lambda0", 21)

  # Poisson, alpha0 ~ Gamma(A1, A2) and beta0 ~ Gamma(B1, B2), integrated on a grid of
  # their logarithms
  counts <- c(0, 2, 5, 9)
  g <- seq(-9, 5, length.out = 500)
  a <- rep(exp(g), times = length(g))
  b <- rep(exp(g), each = length(g))
  log_prior <- dgamma(a, 3, 2, log = TRUE) + dgamma(b, 2, 1, log = TRUE) + log(a) + log(b)
  poisson_marginal <- function(cl) {
    l <- log_prior
    for (k in unique(cl)) {
      S <- sum(counts[cl == k])
      m <- sum(cl == k)
      l <- l + a * log(b) - lgamma(a) + lgamma(a + S) - (a + S) * log(b + m)
    }
    top <- max(l)
    w <- exp(l - top)
    list(log_lik = top + log(sum(w)), means = list(alpha0 = sum(w * a) / sum(w), beta0 = sum(w * b) / sum(w)))
  }
  model <- specify_model("Poisson", alpha = alpha, hyperpar_baseline = TRUE, A1 = 3, A2 = 2, B1 = 2, B2 = 1,
                         alpha0 = 1, beta0 = 1)
  check_marginal(counts, model, poisson_marginal, "Poisson, sampled alpha0 and beta0", 22)
})

# ---- Pitman-Yor mixtures: every sampler on the univariate kernels ------------------

test_that("every Pitman-Yor sampler samples the exact posterior: Gaussian kernel, positive discount", {
  y <- c(-1.3, -0.7, 0.4, 1.6, 2.2)
  model <- specify_model("Gaussian", alpha = 0.8, delta = 0.3, mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8)
  check_py_oracle(y, model, function(i) lm_gauss_nig(y[i], 0.3, 0.4, 2, 0.8), 0.8, 0.3, "Gauss2")
})

test_that("every Pitman-Yor sampler samples the exact posterior: Poisson kernel", {
  y <- c(0, 1, 4, 6, 13)
  model <- specify_model("Poisson", alpha = 0.3, delta = 0.2, alpha0 = 2, beta0 = 0.5)
  check_py_oracle(y, model, function(i) lm_poisson(y[i], 2, 0.5), 0.3, 0.2, "Poisson")
})

test_that("every Pitman-Yor sampler samples the exact posterior: multivariate Bernoulli kernel", {
  X <- rbind(c(1, 1, 0, 0), c(1, 1, 1, 0), c(0, 0, 1, 1), c(0, 1, 1, 1), c(1, 0, 0, 1))
  model <- specify_model("MBernoulli", alpha = 0.7, delta = 0.4, alpha0 = 0.6, beta0 = 0.9)
  check_py_oracle(X, model, function(i) lm_mbern(X[i, , drop = FALSE], 0.6, 0.9), 0.7, 0.4, "MBern")
})

test_that("without a likelihood every Pitman-Yor sampler follows the prior: Stirling numbers at delta = 0", {
  # n = 5, alpha = 1: P(K = k) = |s(5, k)| / 5! = (24, 50, 35, 10, 1) / 120
  parts <- set_partitions(5)
  k_exact <- tabulate(apply(parts, 1, max) , 5) * 0 + c(24, 50, 35, 10, 1) / 120
  lp <- py_exact(parts, 1, 0, function(i) 0)
  p <- exp(lp) / sum(exp(lp))
  expect_equal(vapply(1:5, function(k) sum(p[apply(parts, 1, max) == k]), 0), k_exact)
  check_py_oracle(rnorm(5), specify_model("partition", alpha = 1, delta = 0), function(i) 0, 1, 0, "Partition")
  # a small concentration, so that births are often rejected
  check_py_oracle(rnorm(4), specify_model("partition", alpha = 0.3, delta = 0.1), function(i) 0, 0.3, 0.1,
                  "Partition, alpha 0.3")
})

test_that("with alpha and delta sampled under uniform priors the partitions follow the integrated posterior", {
  # p(partition) = int int EPPF(partition | a, d) L(partition) da dd over the uniform
  # priors, by nested quadrature for each of the 15 partitions of 4 observations
  y <- c(-1.1, -0.6, 0.9, 1.7)
  lml <- function(i) lm_gauss_nig(y[i], 0, 0.5, 2, 1)
  a0 <- 0.2; b0 <- 3; lwr <- 0.05; upr <- 0.7
  parts <- set_partitions(4)
  marg <- apply(parts, 1, function(cl) {
    sizes <- tabulate(cl)
    lik <- exp(sum(vapply(seq_along(sizes), function(k) lml(which(cl == k)), 0)))
    inner <- function(a) sapply(a, function(s) integrate(function(d) sapply(d, function(t) exp(log_eppf_sizes(sizes, s, t))),
                                                         lwr, upr, rel.tol = 1e-10)$value)
    lik * integrate(inner, a0, b0, rel.tol = 1e-10)$value
  })
  post <- marg / sum(marg)
  codes <- partition_code(parts)
  model <- specify_model("Gaussian", alpha = 1, delta = 0.3, hyperpar_alpha = TRUE, hyperpar_delta = TRUE, a0 = a0,
                         b0 = b0, lwr_bound = lwr, upr_bound = upr, mu0 = 0, lambda0 = 0.5, alpha0 = 2, beta0 = 1)
  samplers <- c(py_samplers[c("gibbs", "non_reversible", "informed_rev_sqrt")],
                list(split_merge = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE, n_restricted_steps = 2)))
  for (nm in names(samplers)) {
    set.seed(4)
    fit <- torvane(y, K = 0, model_spec = model, sampler_spec = samplers[[nm]], n_iter = 40000, burnin = 500,
                   step = 0, return_partitions = TRUE)
    idx <- match(partition_code(fit$c), codes)
    expect_mc_match(outer(idx, seq_along(post), "==") * 1, post, paste("sampled alpha and delta,", nm))
  }
})

# ---- Pitman-Yor split-and-merge chains ---------------------------------------------
#
# A split-merge proposal is accepted with the posterior ratio over (split) or times
# (merge) q, the probability that the restricted scans produce the split from their
# launch. Detailed balance needs the merge's q to be exactly the split's: the same
# launch (order of the observations and draws up to the last scan) must give the same
# number whether the last scan draws the split (split) or is forced onto it (merge).
# Simulation on a few observations cannot resolve a bias there, so it is checked
# exactly, then the chains are compared with the enumerated posterior.

sam_par <- c(alpha = 0.8, delta = 0.3, sigma2 = 0.5, mu0 = 0.3, lambda0 = 0.4)
sam_y <- c(-1.3, -0.7, 0.4, 1.6, 2.2)
sam_lml <- function(i) lm_gauss_known(sam_y[i], 0.3, 0.4, 0.5)
sam_model <- specify_model("Gaussian", alpha = 0.8, delta = 0.3, sigma2 = 0.5, mu0 = 0.3, lambda0 = 0.4)

test_that("a merge's proposal probability is the split's from the same launch, for any number of scans", {
  skip_if_no_harness()
  y <- c(-1.3, -0.7, 0.4, 1.6, 2.2, 0.9, -2.1, 0.1, 1.1)
  n <- length(y)
  moved <- 0
  for (steps in 0:4) for (seed in 1:40) {
    set.seed(seed)
    order <- sample(n) - 1
    set.seed(1000 + seed)
    split <- h_restricted_steps(y, rep(0, n), order, steps, TRUE, sam_par)
    # anchors first and in their slots; the lists are the split, the sizes follow them
    expect_identical(c(split$list0[1], split$list1[1]), order[2:1])
    expect_setequal(c(split$list0, split$list1), order)
    expect_equal(split$sizes, c(length(split$list0), length(split$list1)))
    # the present clusters of the merge: i's part labelled 0, j's part 1
    alloc <- rep(0, n)
    alloc[split$list0 + 1] <- 1
    set.seed(1000 + seed)
    merge <- h_restricted_steps(y, alloc, order, steps, FALSE, sam_par)
    expect_equal(merge$log_q, split$log_q, tolerance = 1e-12, info = paste(steps, seed))
    expect_true(split$log_q < 0)
    moved <- moved + (length(split$list0) %in% 2:(n - 2))
  }
  expect_gt(moved, 100)
})

test_that("split-merge proposals alone sample the exact posterior, with uniform and weighted pairs", {
  skip_if_no_harness()
  parts <- set_partitions(5)
  lp <- py_exact(parts, 0.8, 0.3, sam_lml)
  post <- exp(lp - max(lp))
  post <- post / sum(post)
  codes <- partition_code(parts)
  set.seed(2)
  weights <- rnorm(10, sd = 1.5)
  cases <- list(list(0, numeric(0)), list(1, numeric(0)), list(3, numeric(0)), list(2, weights))
  for (cs in cases) {
    label <- sprintf("%d scans, %s pairs", cs[[1]], if (length(cs[[2]])) "weighted" else "uniform")
    set.seed(5)
    out <- h_sam_only_chain(sam_y, 2e5, cs[[1]], cs[[2]], sam_par)
    expect_gt(out$splits, 2e4)
    idx <- match(partition_code(out$c), codes)
    expect_false(anyNA(idx))
    expect_mc_match(outer(idx, seq_along(post), "==") * 1, post, label, z = 4.5)
    diff <- out$log_p - lp[idx]
    expect_lt(max(diff) - min(diff), 1e-8, label = label)
  }
})

test_that("every split-and-merge chain samples the exact posterior: Gaussian kernel with known variance", {
  set.seed(11)
  given <- matrix(rnorm(25, sd = 2), 5)
  samplers <- list(
    gibbs = specify_sampler(gibbs = TRUE, SAM = TRUE, thin_SAM = 2),
    gibbs_3_scans = specify_sampler(gibbs = TRUE, SAM = TRUE, n_restricted_steps = 3),
    gibbs_learnt_pairs = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE, n_restricted_steps = 1,
                                         thin_SAM = 2),
    gibbs_given_pairs = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE, NU_weights = given,
                                        n_restricted_steps = 2),
    reversible_learnt_pairs = specify_sampler(reversible = TRUE, SAM = TRUE, NUSAMS = TRUE, n_restricted_steps = 2),
    informed_reversible = specify_sampler(reversible = TRUE, informed = TRUE, m = 2, SAM = TRUE,
                                          n_restricted_steps = 1),
    non_reversible_given_pairs = specify_sampler(SAM = TRUE, xi = 1.5, NUSAMS = TRUE, NU_weights = given,
                                                 n_restricted_steps = 1),
    informed_non_reversible_learnt = specify_sampler(informed = TRUE, g = 2, m = 3, SAM = TRUE, xi = 1.5,
                                                     NUSAMS = TRUE, n_restricted_steps = 2, thin_SAM = 3)
  )
  check_py_oracle(sam_y, sam_model, sam_lml, 0.8, 0.3, "Gauss1 split-and-merge", samplers = samplers)
})

test_that("split-and-merge acceptance columns: their range, their stationary means and NA without proposals", {
  # Two observations, no likelihood, alpha = 0.25, delta = 0: they are together with
  # probability 1 / (1 + alpha) = 0.8; a split is accepted with probability
  # (alpha + delta) / (1 - delta) = 0.25 and a merge always. So both columns have mean
  # 0.8 x 0.25 = 0.2 x 1 = 0.2, for every chain.
  model <- specify_model("partition", alpha = 0.25, delta = 0)
  forms <- list(gibbs = specify_sampler(gibbs = TRUE, SAM = TRUE, n_restricted_steps = 2),
                reversible = specify_sampler(reversible = TRUE, SAM = TRUE),
                non_reversible = specify_sampler(SAM = TRUE, NUSAMS = TRUE, informed = TRUE))
  for (nm in names(forms)) {
    set.seed(6)
    fit <- torvane(c(0.1, 0.2), K = 0, model_spec = model, sampler_spec = forms[[nm]], n_iter = 20000,
                   burnin = 10, thin = 3, n_updates = 1, step = 0)
    acc <- fit$acceptance_rates
    expect_equal(ncol(acc), if (nm == "gibbs") 2 else 3)
    expect_true(all(acc >= 0 & acc <= 1))
    expect_true(all(acc[, 1] + acc[, 2] <= 1))
    expect_equal(acc[, 1:2] * 3, round(acc[, 1:2] * 3))  # counts over 1 x 3 proposals
    expect_mc_match(acc[, 1:2], c(0.2, 0.2), paste(nm, "split and merge rates"))
    # one proposal per iteration: a count, and the local moves' mean acceptance
    set.seed(6)
    fit <- torvane(c(0.1, 0.2), K = 0, model_spec = model, sampler_spec = forms[[nm]], n_iter = 50, burnin = 0,
                   thin = 1, n_updates = 1, step = 0)
    expect_true(all(fit$acceptance_rates[, 1:2] %in% c(0, 1)))
    expect_true(all(rowSums(fit$acceptance_rates[, 1:2]) <= 1))
  }
  # thin_SAM = 0 makes no proposal and thin = 0 no move at all: NA, not 0/0
  fit <- torvane(c(0.1, 0.2, 0.3), K = 0, model_spec = model,
                 sampler_spec = specify_sampler(reversible = TRUE, SAM = TRUE, thin_SAM = 0), n_iter = 3, burnin = 1,
                 step = 0)
  expect_true(all(is.na(fit$acceptance_rates[, 1:2])))
  expect_false(anyNA(fit$acceptance_rates[, 3]))
  fit <- torvane(c(0.1, 0.2, 0.3), K = 0, model_spec = model, sampler_spec = forms$non_reversible, n_iter = 3,
                 burnin = 1, thin = 0, step = 0)
  expect_true(all(is.na(fit$acceptance_rates)))
  expect_true(all(fit$max_excursions == 0))
})

# ---- finite split-and-merge moves --------------------------------------------------
#
# A split moves part of a component into an empty one (drawn among the empty ones), a
# merge empties a component into another, a reallocation deals two components' members
# out again; the last two are chosen by a coin when the pair lies in two components.
# Their acceptance ratios carry the number of empty components and the probability of
# the restricted launch's last scan, drawn or forced onto the present allocation. Each
# kind has its own term, and a fault in one of them (a count of empty components off by
# one, the coin left out, a forced scan that visits in another order) moves the
# labelled frequencies by several standard errors on these fixtures.

fsam_y <- c(-1.3, -0.7, 0.4, 1.6, 2.2)
fsam_counts <- c(0, 1, 4, 6, 13)
fsam_cases <- list(
  list(cls = "Gauss2", K = 3, alpha = c(0.5, 1, 2), steps = 0, weighted = FALSE,
       par = list(y = fsam_y, mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8),
       lml = function(i) lm_gauss_nig(fsam_y[i], 0.3, 0.4, 2, 0.8)),
  list(cls = "Gauss2", K = 2, alpha = c(0.7, 1.3), steps = 2, weighted = FALSE,
       par = list(y = fsam_y, mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8),
       lml = function(i) lm_gauss_nig(fsam_y[i], 0.3, 0.4, 2, 0.8)),
  list(cls = "Poiss", K = 3, alpha = c(0.5, 1, 2), steps = 1, weighted = TRUE,
       par = list(y = fsam_counts, alpha0 = 2, beta0 = 0.5),
       lml = function(i) lm_poisson(fsam_counts[i], 2, 0.5)),
  list(cls = "Poiss", K = 2, alpha = c(1.5, 0.5), steps = 3, weighted = FALSE,
       par = list(y = fsam_counts, alpha0 = 2, beta0 = 0.5),
       lml = function(i) lm_poisson(fsam_counts[i], 2, 0.5)),
  list(cls = "MGauss", K = 3, alpha = c(0.5, 1, 2), steps = 0, weighted = TRUE,
       par = c(list(Y = X4), nw_par), lml = nw_lml),
  list(cls = "MGauss", K = 2, alpha = c(1, 1), steps = 2, weighted = FALSE,
       par = c(list(Y = X4), nw_par), lml = nw_lml),
  list(cls = "Partition", K = 3, alpha = c(0.3, 1, 2), steps = 1, weighted = FALSE,
       par = list(), lml = function(i) 0)
)

# Runs the harness's proposals alone on a case (suite_finite_sam), from `start`
# (labels 0..K-1; every observation in component 0 by default).
fsam_run <- function(cs, n_moves, check_every, seed = 1, start = NULL, from_start = FALSE) {
  n <- if (cs$cls == "MGauss") nrow(X4) else if (is.null(cs$par$y)) 5 else length(cs$par$y)
  if (is.null(start)) start <- rep(0, n)
  par <- c(cs$par, list(K = cs$K, alpha = cs$alpha, allocation = start, gibbs = 0))
  set.seed(seed)
  lw <- if (cs$weighted) rnorm(n * (n - 1) / 2) else numeric(0)
  set.seed(seed + 1)
  switch(cs$cls,
         MGauss = h_mgd_finite_sam(par, n_moves, cs$steps, lw, check_every, from_start),
         Poiss = h_kern_count_finite_sam(cs$cls, par, n_moves, cs$steps, lw, check_every, from_start),
         h_kern_finite_sam(cs$cls, par, n_moves, cs$steps, lw, check_every, from_start))
}

test_that("a finite split-merge proposal makes the exact transition of its definition, which keeps the posterior", {
  # The whole law of one proposal, from its definition (finite_sam_kernel), against
  # 20,000 proposals of the package from the same allocation: a wrong term in one
  # kind of move changes the probabilities of the moves of that kind by far more than
  # the stationary frequencies it shifts.
  skip_if_no_harness()
  y4 <- fsam_y[1:4]
  c4 <- fsam_counts[1:4]
  cases <- list(
    list(cls = "Gauss2", K = 3, alpha = c(0.5, 1, 2), steps = 0, weighted = FALSE,
         par = list(y = y4, mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8),
         lml = function(i) lm_gauss_nig(y4[i], 0.3, 0.4, 2, 0.8), starts = list(c(0, 0, 0, 0), c(0, 2, 1, 0))),
    list(cls = "Poiss", K = 2, alpha = c(1.5, 0.5), steps = 1, weighted = FALSE,
         par = list(y = c4, alpha0 = 2, beta0 = 0.5),
         lml = function(i) lm_poisson(c4[i], 2, 0.5), starts = list(c(0, 1, 1, 0), c(1, 1, 1, 1))),
    list(cls = "MGauss", K = 3, alpha = c(0.5, 1, 2), steps = 2, weighted = FALSE,
         par = c(list(Y = X4), nw_par), lml = nw_lml, starts = list(c(1, 1, 0, 0), c(2, 0, 0, 2)))
  )
  for (cs in cases) {
    rows <- vapply(cs$starts, function(s) state_index(matrix(s + 1, 1), cs$K), 0)
    ex <- finite_sam_kernel(4, cs$K, cs$alpha, cs$lml, cs$steps, rows = if (cs$cls == "Gauss2") NULL else rows)
    expect_equal(rowSums(ex$P[rows, , drop = FALSE]), rep(1, length(rows)), tolerance = 1e-12)
    if (cs$cls == "Gauss2") expect_lt(max(abs(ex$post %*% ex$P - ex$post)), 1e-14)
    for (r in seq_along(rows)) {
      label <- sprintf("%s, %d scans, from %s", cs$cls, cs$steps, paste(cs$starts[[r]], collapse = ""))
      out <- fsam_run(cs, 20000, 0, seed = r, start = cs$starts[[r]], from_start = TRUE)
      idx <- state_index(out$c + 1, cs$K)
      p <- ex$P[rows[r], ]
      expect_true(all(p[idx] > 0), label = label)
      reach <- which(p > 0)
      expect_gt(length(reach), 3)
      expect_mc_match(outer(idx, reach, "==") * 1, p[reach], label, z = 4.5)
    }
  }
})

test_that("finite split-merge proposals keep log_post, the statistics and the member lists of their allocation", {
  skip_if_no_harness()
  for (cs in fsam_cases) {
    label <- sprintf("%s K = %d, %d scans", cs$cls, cs$K, cs$steps)
    out <- fsam_run(cs, 3000, 1)
    expect_equal(out$checks, 3000)
    expect_lt(out$log_post_diff, 1e-12, label = label)
    expect_lt(out$stats_diff, 1e-12, label = label)
    expect_equal(out$bad_members, 0, label = label)
    expect_gt(out$changed, 300, label = label)
  }
})

test_that("finite split-merge proposals alone sample the exact posterior: Gaussian, Poisson, dense, no kernel", {
  skip_if_no_harness()
  for (cs in fsam_cases) {
    label <- sprintf("%s K = %d, %d scans, %s pairs", cs$cls, cs$K, cs$steps, if (cs$weighted) "weighted" else "uniform")
    n <- if (cs$cls == "MGauss") nrow(X4) else 5
    states <- all_allocations(n, cs$K)
    lp <- exact_log_post(states, cs$alpha, cs$lml)
    post <- exp(lp - max(lp))
    post <- post / sum(post)
    out <- fsam_run(cs, 1e5, 0)
    # every kind of move happens
    expect_gt(min(out$splits, out$merges, out$reallocations), 1000, label = label)
    idx <- state_index(out$c + 1, cs$K)
    top <- order(post, decreasing = TRUE)[seq_len(min(40, length(post)))]
    expect_mc_match(outer(idx, top, "==") * 1, post[top], label, z = 4.5)
    # the running log posterior, after every proposal, against the exact one
    diff <- out$log_p - lp[idx]
    expect_lt(max(diff) - min(diff), 1e-9, label = label)
  }
})

test_that("split-and-merge moves with every local sampler sample the exact posterior of a finite mixture", {
  # One local move per sweep, so that the proposals carry much of the chain.
  set.seed(12)
  given <- matrix(rnorm(25, sd = 2), 5)
  forms <- list(
    gibbs = specify_sampler(gibbs = TRUE, SAM = TRUE, thin_SAM = 2),
    `gibbs, scans, learnt pairs` = specify_sampler(gibbs = TRUE, SAM = TRUE, NUSAMS = TRUE, n_restricted_steps = 2),
    reversible = specify_sampler(reversible = TRUE, SAM = TRUE, n_restricted_steps = 1),
    `non-reversible, given pairs` = specify_sampler(SAM = TRUE, xi = 1.5, NUSAMS = TRUE, NU_weights = given),
    `informed reversible` = specify_sampler(reversible = TRUE, informed = TRUE, m = 2, g = 1, SAM = TRUE),
    `informed non-reversible` = specify_sampler(informed = TRUE, m = 3, g = 2, xi = 1, SAM = TRUE,
                                                n_restricted_steps = 3),
    `pair persistence` = specify_sampler(s = 1, SAM = TRUE, thin_SAM = 2)
  )
  model <- specify_model("Gaussian", alpha = c(0.5, 1, 2), mu0 = 0.3, lambda0 = 0.4, alpha0 = 2, beta0 = 0.8)
  for (nm in names(forms)) {
    check_oracle(fsam_y, model, function(i) lm_gauss_nig(fsam_y[i], 0.3, 0.4, 2, 0.8), paste("Gauss2, K = 3,", nm),
                 n_iter = 30000, sampler = forms[[nm]], n_updates = 1)
  }
  model <- specify_model("Poisson", alpha = c(1.5, 0.5), alpha0 = 2, beta0 = 0.5)
  for (nm in c("gibbs", "non-reversible, given pairs", "informed reversible")) {
    check_oracle(fsam_counts, model, function(i) lm_poisson(fsam_counts[i], 2, 0.5), paste("Poisson, K = 2,", nm),
                 K = 2, alpha = c(1.5, 0.5), n_iter = 30000, sampler = forms[[nm]], n_updates = 1)
  }
  for (nm in c("gibbs", "reversible")) {
    check_oracle(X4, nw_model(alpha = c(0.5, 1, 2)), nw_lml, paste("dense, K = 3,", nm), n = 4, n_iter = 30000,
                 sampler = forms[[nm]], n_updates = 1)
  }
})

test_that("with split-and-merge moves a sampled Dirichlet concentration integrates out to the exact marginal", {
  # alpha ~ Gamma(a0, b0), common to all components: p(c) = L(c) int DirMult(c | a) p(a) da
  n <- 4
  a0 <- 2
  b0 <- 1.5
  y <- fsam_counts[1:n]
  for (K in 2:3) {
    states <- all_allocations(n, K)
    marg <- apply(states, 1, function(cl) {
      lik <- exp(sum(vapply(seq_len(K), function(k) lm_poisson(y[cl == k], 2, 0.5), 0)))
      lik * integrate(function(a) sapply(a, function(s) exp(log_dirmult(cl, rep(s, K)))) * dgamma(a, a0, b0),
                      0, Inf, rel.tol = 1e-10)$value
    })
    post <- marg / sum(marg)
    model <- specify_model("Poisson", hyperpar_alpha = TRUE, a0 = a0, b0 = b0, alpha0 = 2, beta0 = 0.5)
    sampler <- if (K == 2) specify_sampler(gibbs = TRUE, SAM = TRUE, thin_SAM = 2) else
      specify_sampler(SAM = TRUE, n_restricted_steps = 1, thin_SAM = 2)
    set.seed(3)
    fit <- torvane(y, K = K, model_spec = model, sampler_spec = sampler, n_iter = 40000, burnin = 500, n_updates = 1,
                   step = 0, return_partitions = TRUE)
    idx <- state_index(fit$c + 1, K)
    top <- order(post, decreasing = TRUE)[seq_len(min(40, length(post)))]
    expect_mc_match(outer(idx, top, "==") * 1, post[top], paste("Poisson, sampled alpha, K =", K))
  }
})

test_that("finite split-and-merge rates: their stationary means, their names, NA without proposals", {
  # Two observations, two components, no likelihood, alpha = (1, 1): together (in
  # either component) with probability 2/3. A split is accepted with probability
  # pi(split) / pi(together) * E / 2 = 1/4, a merge (half of the proposals from a
  # split state) always, and a reallocation of no other member changes nothing: the
  # columns have means 2/3 x 1/4 = 1/3 x 1/2 = 1/6, 1/6 and 0.
  model <- specify_model("partition", alpha = c(1, 1))
  forms <- list(gibbs = specify_sampler(gibbs = TRUE, SAM = TRUE, n_restricted_steps = 2),
                reversible = specify_sampler(reversible = TRUE, SAM = TRUE),
                `non-reversible` = specify_sampler(SAM = TRUE, NUSAMS = TRUE, informed = TRUE))
  for (nm in names(forms)) {
    set.seed(6)
    fit <- torvane(c(0.1, 0.2), K = 2, model_spec = model, sampler_spec = forms[[nm]], n_iter = 20000, burnin = 10,
                   thin = 3, n_updates = 1, step = 0)
    acc <- fit$acceptance_rates
    expect_equal(ncol(acc), if (nm == "gibbs") 3 else 4)
    expect_true(all(acc >= 0 & acc <= 1))
    expect_true(all(rowSums(acc[, 1:3]) <= 1))
    expect_equal(acc[, 1:3] * 3, round(acc[, 1:3] * 3))  # counts over 1 x 3 proposals
    expect_mc_match(acc[, 1:3], c(1, 1, 0) / 6, paste(nm, "split, merge and reallocation rates"))
    expect_named(summary(fit)$acceptance,
                 c("splits", "merges", "reallocations", if (nm != "gibbs") "local moves"))
    expect_match(attr(fit, "specifics"), "Split and Merge updates using", fixed = TRUE)
    # the same seed, the same chain
    set.seed(6)
    again <- torvane(c(0.1, 0.2), K = 2, model_spec = model, sampler_spec = forms[[nm]], n_iter = 20000,
                     burnin = 10, thin = 3, n_updates = 1, step = 0)
    expect_identical(again, fit)
  }
  # thin_SAM = 0 makes no proposal: NA, not 0/0; a single component has no pair to split into
  fit <- torvane(c(0.1, 0.2, 0.3), K = 2, model_spec = model,
                 sampler_spec = specify_sampler(reversible = TRUE, SAM = TRUE, thin_SAM = 0), n_iter = 3, burnin = 1,
                 step = 0)
  expect_true(all(is.na(fit$acceptance_rates[, 1:3])))
  expect_false(anyNA(fit$acceptance_rates[, 4]))
  fit <- torvane(c(0.1, 0.2, 0.3), K = 1, model_spec = specify_model("partition", alpha = 1),
                 sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE), n_iter = 5, burnin = 1, step = 0)
  expect_true(all(fit$acceptance_rates == 0))
  expect_true(all(fit$c == 0))
})

test_that("a finite fit learns its split-and-merge pair weights from the warm-up's components, and checks given ones", {
  # The warm-up draws its pairs uniformly, so its allocations are those of a fit with
  # uniform pairs: the learnt frequencies are their co-clustering counts (plus 1e-5 with
  # Gibbs local moves) over the warm-up.
  y <- c(-2.1, -2, -1.9, 2, 2.1, 1.9, 0)
  n <- length(y)
  model <- specify_model("Gaussian", alpha = c(1, 1, 1), sigma2 = 0.05, mu0 = 0, lambda0 = 0.2)
  fit_with <- function(sampler, ...) {
    set.seed(31)
    torvane(y, K = 3, model_spec = model, sampler_spec = sampler, step = 0, ...)
  }
  for (gibbs in c(TRUE, FALSE)) {
    s0 <- if (gibbs) 1e-5 else 0
    learn <- fit_with(specify_sampler(gibbs = gibbs, SAM = TRUE, NUSAMS = TRUE, return_weights = TRUE), n_iter = 5,
                      burnin = 60)
    plain <- fit_with(specify_sampler(gibbs = gibbs, SAM = TRUE), n_iter = 60, burnin = 0, return_partitions = TRUE)
    together <- outer(1:n, 1:n, Vectorize(function(k, l) sum(plain$c[, k] == plain$c[, l])))
    f <- pmin((together + s0) / 60, 1 - s0 / 60)
    expect_equal(learn$weights[lower.tri(f)], f[lower.tri(f)], tolerance = 1e-12)
    expect_true(all(learn$weights[upper.tri(f, diag = TRUE)] == 0))
  }
  expect_error(fit_with(specify_sampler(SAM = TRUE, NUSAMS = TRUE, NU_weights = diag(3)), n_iter = 5, burnin = 0),
               "'NU_weights' must have n rows and at least n - 1 columns (n = 7); it is 3 x 3.", fixed = TRUE)
})
