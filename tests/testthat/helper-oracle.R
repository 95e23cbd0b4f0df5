# Helpers of the exact-posterior oracles (test-fit-oracle.R and the kernel tests):
# enumeration of partitions, textbook conjugate marginals, and the Monte Carlo
# comparison of a chain's frequencies with exact probabilities.

state_key <- function(M) apply(M, 1, paste, collapse = "")

# Checks that the frequencies of summaries of the stored draws match exact
# probabilities, with standard errors from batch means (the chain is autocorrelated).
# `ind` is a draws x summaries 0/1 matrix, `p` the exact probabilities.
expect_mc_match <- function(ind, p, label, n_batch = 25, z = 5) {
  N <- nrow(ind)
  batch <- rep(seq_len(n_batch), each = ceiling(N / n_batch))[seq_len(N)]
  bm <- rowsum(ind, batch) / as.vector(table(batch))
  se <- apply(bm, 2, sd) / sqrt(n_batch)
  f <- colMeans(ind)
  tol <- z * pmax(se, sqrt(p * (1 - p) / N)) + 1e-3
  bad <- which(abs(f - p) > tol)
  expect(length(bad) == 0,
         sprintf("%s: %d of %d frequencies off, e.g. observed %.4f vs exact %.4f (tolerance %.4f)",
                 label, length(bad), length(p), f[bad[1]], p[bad[1]], tol[bad[1]]))
}

# Prec ~ Wishart(alpha0, B0^-1), mu | Prec ~ N(mu0, (lambda0 Prec)^-1): marginal likelihood
# of the rows of X from determinants
lm_normal_wishart <- function(X, mu0, lambda0, alpha0, B0) {
  n <- nrow(X)
  if (n == 0) return(0)
  D <- ncol(X)
  xb <- colMeans(X)
  kn <- lambda0 + n
  Bn <- B0 + crossprod(sweep(X, 2, xb)) + lambda0 * n / kn * tcrossprod(xb - mu0)
  lmg <- function(a) sum(lgamma(a + (1 - seq_len(D)) / 2))
  -n * D / 2 * log(pi) + D / 2 * log(lambda0 / kn) + alpha0 / 2 * as.numeric(determinant(B0)$modulus) -
    (alpha0 + n) / 2 * as.numeric(determinant(Bn)$modulus) + lmg((alpha0 + n) / 2) - lmg(alpha0 / 2)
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

