# Data and settings of the fuzzes in accuracy_in_place.R, accuracy_in_place_moves.R and
# accuracy_draw_factors.R, and the bound of an in-place score's error they check.
#
# hard_data: as accuracy_sampled.R draws it (spreads and offsets 1e7 to 1e12, groups 1e12
# apart, collinear rows at sd 1e7), D 2 to 10.
# ordinary_data: groups of unit spread (times a unit of 1e-3 to 1e3, B0 on the same
# scale) a few spreads apart, near mu0, D 2 to 10, with one to three rows 10 to 100
# spreads out in half of the fits: what a fit on data of ordinary spread sees, outliers
# that sit alone or in a component of many rows (where a member's share g of B_k falls
# to 1e-3) included.
hard_data <- function(seed) {
  set.seed(seed)
  D <- sample(2:10, 1); n <- sample(8:30, 1); G <- sample(1:3, 1)
  family <- sample(c("blobs", "pairs", "collinear"), 1)
  off <- 10^runif(1, 7, 12); apart <- 10^runif(1, 7, 12); sd <- sample(c(1, 1e7), 1)
  g <- sample(G, n, replace = TRUE)
  dir <- rnorm(D)
  Y <- switch(family,
    blobs = matrix(rnorm(n * D, sd = sd), n) + rep(1, n) %o% (dir * off) + matrix(rnorm(G * D), G)[g, ] * apart,
    pairs = matrix(rnorm(n * D), n) + outer(c(0, 1e12)[1 + (seq_len(n) %% 2)], rnorm(D)),
    collinear = outer(rnorm(n, sd = 1e7), dir) + rep(1, n) %o% (rnorm(D) * off) + matrix(rnorm(n * D, sd = 1e-3), n))
  list(Y = Y, D = D, n = n, family = family, unit = 1)
}

ordinary_data <- function(seed) {
  set.seed(seed)
  D <- sample(2:10, 1); n <- sample(12:150, 1); G <- sample(1:4, 1)
  unit <- 10^runif(1, -3, 3)
  g <- sample(G, n, replace = TRUE)
  centres <- matrix(rnorm(G * D, sd = runif(1, 1, 4)), G)
  Y <- matrix(rnorm(n * D), n) + centres[g, , drop = FALSE] + rep(1, n) %o% rnorm(D, sd = 2)
  family <- "groups"
  if (runif(1) < 1 / 2) {
    out <- sample(n, sample(1:3, 1))
    Y[out, ] <- Y[out, , drop = FALSE] + matrix(rnorm(length(out) * D), length(out)) * 10^runif(1, 1, 2)
    family <- "outliers"
  }
  list(Y = Y * unit, D = D, n = n, family = family, unit = unit)
}

# The kernel's settings for a fit on h: fixed or sampled baseline, B0 from 1 to 1e16 I
# on hard data and on the data's scale times 0.1 to 10 on ordinary data, lambda0 1e-3
# to 1, alpha0 D - 0.5 (sampled: D + 0.1) to D + 2, K = 3 on hard data
# and 1 to 5 on ordinary data (K = 1: the outliers share the one component).
fuzz_par <- function(h, cls, sampled, seed) {
  set.seed(seed)
  D <- h$D
  hard <- h$family %in% c("blobs", "pairs", "collinear")
  K <- if (hard) 3 else sample(1:5, 1)
  B0 <- if (hard) diag(10^runif(1, 0, 16), D) else diag(h$unit^2 * 10^runif(1, -1, 1), D)
  list(Y = h$Y, K = K, alpha = 1, alpha0 = D + runif(1, if (sampled) 0.1 else -0.5, 2),
       lambda0 = 10^runif(1, -3, 0), mu0 = rep(0, D), B0 = B0, nu0 = D + runif(1, -0.5, 2),
       V0 = sample(c(100, 1e30), 1), allocation = seq_len(h$n) %% K,
       hyperpar_baseline = as.numeric(sampled), hyperpar_alpha = 0, hyperpar_delta = 0)
}

eps <- .Machine$double.eps
# The in-place score is C + hld_k + (D/2) log((kappa - 1) / kappa) + ((nu - 1) / 2) log g,
# g = 1 - a s_e, a = kappa / (kappa - 1), s_e = e^T B_k^-1 e. With s_e off by a relative
# delta_s, g is off by a s_e delta_s = (1 - g) delta_s, and log g by at most
# -log(1 - x) <= x / (1 - x), x = (1 / g - 1) delta_s: the score by
#   ((nu - 1) / 2) x / (1 - x) + |error of hld_k| + the rounding of the sum,
# delta_s = delta (the factor's direction-wise error) + (2 D + 6) eps (the quadratic
# form's own rounding, for rows within the component's digits gate). At the kernel's
# limits, g >= nw_own_min_share = 1e-3 and delta <= exp(nw_error_growth_limit) delta_0 with
# delta_0 the error of the factor as built, 8 D eps on well-conditioned components.
in_place_term <- function(g, nu, D, delta) {
  x <- (1 - g) / g * (delta + (2 * D + 6) * eps)
  ifelse(x < 1, 0.5 * (nu - 1) * x / (1 - x), Inf)
}
limit_delta <- function(D) exp(13.8) * 8 * D * eps
