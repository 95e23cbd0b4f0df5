# Helpers of the exact-posterior oracles (test-fit-oracle.R and the kernel tests):
# enumeration of partitions, textbook conjugate marginals, and the Monte Carlo
# comparison of a chain's frequencies with exact probabilities.

state_key <- function(M) apply(M, 1, paste, collapse = "")

# Standard errors of the column means of the draws x summaries matrix V, from the
# means of n_batch consecutive batches (the draws of a chain are autocorrelated).
batch_means_se <- function(V, n_batch = 25) {
  N <- nrow(V)
  batch <- rep(seq_len(n_batch), each = ceiling(N / n_batch))[seq_len(N)]
  bm <- rowsum(V, batch) / as.vector(table(batch))
  apply(bm, 2, sd) / sqrt(n_batch)
}

# Checks that the frequencies of summaries of the stored draws match exact
# probabilities, with standard errors from batch means (the chain is autocorrelated).
# `ind` is a draws x summaries 0/1 matrix, `p` the exact probabilities.
expect_mc_match <- function(ind, p, label, n_batch = 25, z = 5) {
  N <- nrow(ind)
  se <- batch_means_se(ind, n_batch)
  f <- colMeans(ind)
  tol <- z * pmax(se, sqrt(p * (1 - p) / N)) + 1e-3
  bad <- which(abs(f - p) > tol)
  expect(length(bad) == 0,
         sprintf("%s: %d of %d frequencies off, e.g. observed %.4f vs exact %.4f (tolerance %.4f)",
                 label, length(bad), length(p), f[bad[1]], p[bad[1]], tol[bad[1]]))
}

# ---- textbook log marginal likelihoods of one component's observations

# y_i ~ N(mu, s2), mu ~ N(mu0, s2 / lambda0): y ~ N(mu0 1, s2 (I + 11' / lambda0))
lm_gauss_known <- function(x, mu0, lambda0, sigma2) {
  m <- length(x)
  if (m == 0) return(0)
  S <- sigma2 * (diag(m) + matrix(1 / lambda0, m, m))
  r <- x - mu0
  as.numeric(-0.5 * m * log(2 * pi) - 0.5 * determinant(S)$modulus - 0.5 * crossprod(r, solve(S, r)))
}

# Normal-Inverse-Gamma(mu0, lambda0, alpha0, beta0) prior on (mu, s2)
lm_gauss_nig <- function(x, mu0, lambda0, alpha0, beta0) {
  m <- length(x)
  if (m == 0) return(0)
  xb <- mean(x)
  ln <- lambda0 + m
  an <- alpha0 + m / 2
  bn <- beta0 + 0.5 * sum((x - xb)^2) + lambda0 * m * (xb - mu0)^2 / (2 * ln)
  lgamma(an) - lgamma(alpha0) + alpha0 * log(beta0) - an * log(bn) + 0.5 * log(lambda0 / ln) -
    m / 2 * log(2 * pi)
}

# Poisson counts with a Gamma(alpha0, beta0) rate (shape, rate)
lm_poisson <- function(x, alpha0, beta0) {
  m <- length(x)
  if (m == 0) return(0)
  S <- sum(x)
  -sum(lfactorial(x)) + alpha0 * log(beta0) - lgamma(alpha0) + lgamma(alpha0 + S) -
    (alpha0 + S) * log(beta0 + m)
}

# Binomial successes y out of N with a Beta(alpha0, beta0) probability
lm_binomial <- function(y, N, alpha0, beta0) {
  if (length(y) == 0) return(0)
  sum(lchoose(N, y)) + lbeta(alpha0 + sum(y), beta0 + sum(N - y)) - lbeta(alpha0, beta0)
}

# Binary vectors (rows of X), each coordinate with its own Beta(alpha0, beta0) probability
lm_mbern <- function(X, alpha0, beta0) {
  m <- nrow(X)
  if (m == 0) return(0)
  ones <- colSums(X)
  sum(lbeta(alpha0 + ones, beta0 + m - ones) - lbeta(alpha0, beta0))
}

# Student-t prior predictive of one observation under a Normal-Inverse-Gamma baseline
dt_nig <- function(x, mu0, lambda0, alpha0, beta0) {
  sc <- sqrt(beta0 * (1 + 1 / lambda0) / alpha0)
  dt((x - mu0) / sc, 2 * alpha0) / sc
}

# its log, from logarithms throughout: with a subnormal beta0 the squared scale
# underflows and dt_nig gives Inf or NaN where the density is finite
ldt_nig <- function(x, mu0, lambda0, alpha0, beta0) {
  lbq <- log(beta0) + log1p(1 / lambda0)
  t <- 2 * log(abs(x - mu0)) - log(2) - lbq  # log of the squared standardised distance / (2 alpha0)
  lgamma(alpha0 + 0.5) - lgamma(alpha0) - 0.5 * (log(2 * pi) + lbq) -
    (alpha0 + 0.5) * (pmax(t, 0) + log1p(exp(-abs(t))))
}

# Dirichlet-multinomial probability of a labelled allocation (labels 1..K)
log_dirmult <- function(cl, alpha) {
  nk <- tabulate(cl, length(alpha))
  lgamma(sum(alpha)) - lgamma(sum(alpha) + length(cl)) + sum(lgamma(alpha + nk) - lgamma(alpha))
}

# All labelled allocations of n observations to K components, one per row.
all_allocations <- function(n, K) {
  as.matrix(expand.grid(rep(list(seq_len(K)), n)))
}

# Prec ~ Wishart(alpha0, B0^-1), mu | Prec ~ N(mu0, (lambda0 Prec)^-1): marginal likelihood
# of n rows in D columns, given log det Bn of their posterior scale matrix
# Bn = B0 + S + (lambda0 n / kn) (xbar - mu0)(xbar - mu0)'
lm_nw_from_ldet <- function(n, D, lambda0, alpha0, B0, ldet_Bn) {
  kn <- lambda0 + n
  lmg <- function(a) sum(lgamma(a + (1 - seq_len(D)) / 2))
  -n * D / 2 * log(pi) + D / 2 * log(lambda0 / kn) + alpha0 / 2 * as.numeric(determinant(B0)$modulus) -
    (alpha0 + n) / 2 * ldet_Bn + lmg((alpha0 + n) / 2) - lmg(alpha0 / 2)
}

# The marginal likelihood of the rows of X, Bn formed and its determinant taken
lm_normal_wishart <- function(X, mu0, lambda0, alpha0, B0) {
  n <- nrow(X)
  if (n == 0) return(0)
  xb <- colMeans(X)
  Bn <- B0 + crossprod(sweep(X, 2, xb)) + lambda0 * n / (lambda0 + n) * tcrossprod(xb - mu0)
  lm_nw_from_ldet(n, ncol(X), lambda0, alpha0, B0, as.numeric(determinant(Bn)$modulus))
}

# The same for rows far apart or far from mu0, where Bn formed as above keeps nothing of
# B0 or of the spread in some directions: in two dimensions, to a few units of rounding
# at any spread and without BLAS or LAPACK (a QR decomposition of the stacked rows loses
# up to 1e-8 in log det Bn on rows 1e9 apart, and its last digits move with the BLAS).
# For a 2 x 2 matrix M and N = sum_i w_i u_i u_i',
#   det(M + N) = det M + sum_i w_i u_i' adj(M) u_i + sum_{i<j} w_i w_j (u_i x u_j)^2
# (Cauchy-Binet), every term positive when M is: here M = B0, the u_i are the pairwise
# differences of the rows (w = 1 / n) and the sum of the rows less n mu0
# (w = lambda0 / (n kn)). Those are exact for rows on a common grid (checked: the
# function stops where they are not), and the cross products, where rows nearly in line
# cancel, come from error-free products (Dekker's two-product), so nothing cancels in
# rounded arithmetic.
lm_normal_wishart_2d <- function(X, mu0, lambda0, alpha0, B0) {
  n <- nrow(X)
  stopifnot(ncol(X) == 2)
  if (n == 0) return(0)
  exact_sum <- function(a, b) {
    s <- a + b
    v <- s - a
    if (any((a - (s - v)) + (b - v) != 0)) stop("the rows are not on a common grid")
    s
  }
  split <- function(a) {
    t <- 134217729 * a
    hi <- t - (t - a)
    c(hi, a - hi)
  }
  two_product <- function(a, b) {
    p <- a * b
    x <- split(a)
    y <- split(b)
    c(p, ((x[1] * y[1] - p) + x[1] * y[2] + x[2] * y[1]) + x[2] * y[2])
  }
  cross <- function(u, v) {
    p <- two_product(u[1], v[2])
    q <- two_product(u[2], v[1])
    (p[1] - q[1]) + (p[2] - q[2])
  }
  u <- list()
  w <- numeric(0)
  if (n > 1) for (i in 1:(n - 1)) for (j in (i + 1):n) {
    u[[length(u) + 1]] <- exact_sum(X[i, ], -X[j, ])
    w <- c(w, 1 / n)
  }
  total <- c(0, 0)
  for (i in 1:n) total <- exact_sum(exact_sum(total, X[i, ]), -mu0)
  u[[length(u) + 1]] <- total
  w <- c(w, lambda0 / (n * (lambda0 + n)))
  adj <- matrix(c(B0[2, 2], -B0[2, 1], -B0[1, 2], B0[1, 1]), 2)
  terms <- B0[1, 1] * B0[2, 2] - B0[1, 2] * B0[2, 1]
  for (i in seq_along(u)) terms <- c(terms, w[i] * (u[[i]][1] * (adj[1, 1] * u[[i]][1] + adj[1, 2] * u[[i]][2]) +
                                                    u[[i]][2] * (adj[2, 1] * u[[i]][1] + adj[2, 2] * u[[i]][2])))
  if (length(u) > 1) for (i in 1:(length(u) - 1)) for (j in (i + 1):length(u))
    terms <- c(terms, w[i] * w[j] * cross(u[[i]], u[[j]])^2)
  lm_nw_from_ldet(n, 2, lambda0, alpha0, B0, log(sum(sort(terms))))
}

# Every set partition of n items as a label vector in order of first appearance.
set_partitions <- function(n) {
  out <- list(1)
  for (i in seq_len(n - 1) + 1)
    out <- unlist(lapply(out, function(p) lapply(seq_len(max(p) + 1), function(l) c(p, l))), recursive = FALSE)
  do.call(rbind, out)
}
first_appearance <- function(M) t(apply(M, 1, function(r) match(r, unique(r))))

# Pitman-Yor exchangeable partition probability (log)
log_eppf <- function(cl, a, d) {
  sizes <- tabulate(cl)
  K <- length(sizes)
  sum(log(a + d * seq_len(K - 1))) - sum(log(a + seq_len(length(cl) - 1))) +
    sum(vapply(sizes, function(m) sum(log(seq_len(m - 1) - d)), 0))
}


# Double-double arithmetic, for oracles that must keep digits a double computation
# loses (the weak directions of a factor some 1e12 from mu0). R's doubles are IEEE
# binary64, so Knuth's two-sum and Dekker's two-product are exact here. A value is a
# list of its high and low parts (vectors or matrices; `lo` may be missing).
dd_two_sum <- function(a, b) {
  s <- a + b
  v <- s - a
  list(hi = s, lo = (a - (s - v)) + (b - v))
}
dd_two_prod <- function(a, b) {
  split <- function(a) { t <- 134217729 * a; hi <- t - (t - a); list(hi = hi, lo = a - hi) }
  p <- a * b
  x <- split(a)
  y <- split(b)
  list(hi = p, lo = ((x$hi * y$hi - p) + x$hi * y$lo + x$lo * y$hi) + x$lo * y$lo)
}
dd_parts_of <- function(A) if (is.list(A)) list(hi = A$hi, lo = if (is.null(A$lo)) 0 * A$hi else A$lo) else
  list(hi = A, lo = 0 * A)
dd_t <- function(A) { A <- dd_parts_of(A); list(hi = t(A$hi), lo = t(A$lo)) }
dd_add <- function(A, B) {
  A <- dd_parts_of(A); B <- dd_parts_of(B)
  s <- dd_two_sum(A$hi, B$hi)
  dd_two_sum(s$hi, s$lo + A$lo + B$lo)
}
# A %*% B, each entry summed as in twice the precision (Ogita, Rump and Oishi's Dot2).
dd_matmul <- function(A, B) {
  A <- dd_parts_of(as_matrix_parts(A)); B <- dd_parts_of(as_matrix_parts(B))
  n <- nrow(A$hi); m <- ncol(B$hi)
  s <- matrix(0, n, m); c <- matrix(0, n, m)
  for (k in seq_len(ncol(A$hi))) {
    a <- matrix(A$hi[, k], n, m); b <- matrix(B$hi[k, ], n, m, byrow = TRUE)
    p <- dd_two_prod(a, b)
    t <- dd_two_sum(s, p$hi)
    s <- t$hi
    c <- c + (t$lo + p$lo) + (a * matrix(B$lo[k, ], n, m, byrow = TRUE) + matrix(A$lo[, k], n, m) * b)
  }
  dd_two_sum(s, c)
}
as_matrix_parts <- function(A) {
  if (!is.list(A)) return(as.matrix(A))
  lapply(A, as.matrix)
}

# Exact one-proposal transition matrix of the finite split-and-merge move over the
# labelled allocations of n observations to K components (rows of all_allocations),
# written from its definition: an ordered pair (i, j), uniform; a = c_i, b = c_j; E
# empty components. a = b: with E = 0 nothing, else a uniform empty t and S_a dealt
# between a (anchor i) and t (anchor j). a != b: a coin between the merge of S_b into a
# and a reallocation of S_a and S_b between a (anchor i) and b (anchor j). Dealing:
# the other members in a uniform order, placed one by one with their full conditional
# given those placed (the launch), then `steps` scans in the same order, each member
# drawn given all the others; the last scan (or the placement) is the proposal, Q its
# probability from the state L before it. Acceptance:
#   split  pi(c') / pi(c) * E / 2 / Q(c' | L)
#   merge  pi(c') / pi(c) * 2 / (E + 1) * Q(c | L)
#   reallocation  pi(c') / pi(c) * Q(c | L) / Q(c' | L)
# `lml(idx)` is the log marginal likelihood of the observations idx. Only the `rows`
# given (all by default) are filled.
finite_sam_kernel <- function(n, K, alpha, lml, steps, rows = NULL) {
  states <- all_allocations(n, K)
  key <- function(cl) sum((cl - 1) * K^(seq_len(n) - 1)) + 1
  lp <- apply(states, 1, function(cl) sum(lgamma(alpha + tabulate(cl, K))) +
                sum(vapply(seq_len(K), function(k) lml(which(cl == k)), 0)))
  P <- matrix(0, nrow(states), nrow(states))
  perms <- function(v) if (length(v) <= 1) list(v) else
    do.call(c, lapply(seq_along(v), function(k) lapply(perms(v[-k]), function(p) c(v[k], p))))
  # log probabilities of joining components k[1] and k[2] (members A and B)
  join <- function(x, A, B, k) {
    s <- c(log(alpha[k[1]] + length(A)) + lml(c(A, x)) - lml(A), log(alpha[k[2]] + length(B)) + lml(c(B, x)) - lml(B))
    s - log(sum(exp(s)))
  }
  # Over the 2^m sides of the ordered items (side 1: the second component), the
  # placement's law and the scan's transition matrix.
  sides_of <- function(m) lapply(seq_len(2^m) - 1, function(code) bitwAnd(code, 2^(seq_len(m) - 1)) > 0)
  dealing <- function(ord, k, i, j) {
    m <- length(ord)
    S <- sides_of(m)
    place <- vapply(S, function(sd) {
      A <- i; B <- j; l <- 0
      for (t in seq_len(m)) {
        l <- l + join(ord[t], A, B, k)[sd[t] + 1]
        if (sd[t]) B <- c(B, ord[t]) else A <- c(A, ord[t])
      }
      exp(l)
    }, 0)
    M <- t(vapply(S, function(from) vapply(S, function(to) {
      cur <- from; l <- 0
      for (t in seq_len(m)) {
        others <- ord[-t]
        A <- c(i, others[!cur[-t]]); B <- c(j, others[cur[-t]])
        l <- l + join(ord[t], A, B, k)[to[t] + 1]
        cur[t] <- to[t]
      }
      exp(l)
    }, 0), numeric(length(S))))
    if (steps == 0) return(list(launch = c(1, rep(0, length(S) - 1)), Q = matrix(place, length(S), length(S), byrow = TRUE), S = S))
    launch <- place
    for (s in seq_len(steps - 1)) launch <- as.vector(launch %*% M)
    list(launch = launch, Q = M, S = S)
  }
  for (si in if (is.null(rows)) seq_len(nrow(states)) else rows) {
    cl <- states[si, ]
    E <- sum(tabulate(cl, K) == 0)
    add <- function(cl2, w, acc) {
      P[si, key(cl2)] <<- P[si, key(cl2)] + w * acc
      P[si, si] <<- P[si, si] + w * (1 - acc)
    }
    for (i in seq_len(n)) for (j in seq_len(n)[-i]) {
      pp <- 1 / (n * (n - 1))
      a <- cl[i]; b <- cl[j]
      if (a == b && E == 0) { P[si, si] <- P[si, si] + pp; next }
      targets <- if (a == b) which(tabulate(cl, K) == 0) else b
      items <- setdiff(which(cl == a | cl == b), c(i, j))
      ords <- perms(items)
      for (t in targets) for (ord in ords) {
        d <- dealing(ord, c(a, t), i, j)
        w <- pp / length(targets) / length(ords) * (if (a == b) 1 else 0.5)
        present <- which(vapply(d$S, function(sd) all(sd == (cl[ord] == b)), TRUE))
        for (L in which(d$launch > 0)) {
          if (a != b) {  # merge
            cl2 <- cl; cl2[cl == b] <- a
            add(cl2, w * d$launch[L], min(1, exp(lp[key(cl2)] - lp[si] + log(2) - log(E + 1)) * d$Q[L, present]))
          }
          for (s2 in seq_along(d$S)) {
            cl2 <- cl; cl2[j] <- t; cl2[ord] <- ifelse(d$S[[s2]], t, a)
            ratio <- exp(lp[key(cl2)] - lp[si]) / d$Q[L, s2] * (if (a == b) E / 2 else d$Q[L, present])
            add(cl2, w * d$launch[L] * d$Q[L, s2], min(1, ratio))
          }
        }
      }
    }
  }
  post <- exp(lp - max(lp))
  list(P = P, post = post / sum(post), states = states)
}
