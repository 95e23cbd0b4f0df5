# Pair selection, neighbourhoods and direction bits, replayed in R.

expect_replay <- function(seed, cpp, r, info = NULL) {
  set.seed(seed); a <- cpp(); a_next <- runif(1)
  set.seed(seed); b <- r(); b_next <- runif(1)
  expect_identical(a, b, info = info)
  expect_identical(a_next, b_next, info = info)
}

finite_pos <- function(lo, hi, K) lo * (2 * K - 1 - lo) / 2 + (hi - lo - 1)
label_pos <- function(lo, hi) hi * (hi - 1) / 2 + lo

test_that("pair positions follow the two layouts, in 64-bit arithmetic", {
  skip_if_no_harness()
  for (K in 2:6) {
    pairs <- do.call(rbind, lapply(0:(K - 2), function(lo) cbind(lo, (lo + 1):(K - 1))))
    got <- apply(pairs, 1, function(p) h_utils_pair_positions(p[1], p[2], K)[1])
    expect_identical(got, as.numeric(seq_len(nrow(pairs)) - 1))  # (0,1), (0,2), ..., (K-2,K-1)
  }
  labs <- list(c(0, 1), c(0, 2), c(1, 2), c(0, 3), c(1, 3), c(2, 3), c(0, 4))
  got <- sapply(labs, function(p) h_utils_pair_positions(p[1], p[2], 5)[2])
  expect_identical(got, as.numeric(0:6))
  # beyond the reach of 32-bit products
  expect_identical(h_utils_pair_positions(69998, 69999, 70000),
                   c(finite_pos(69998, 69999, 70000), label_pos(69998, 69999)))
  expect_identical(h_utils_pair_positions(5, 92681, 92682)[2], label_pos(5, 92681))
})

test_that("set_directions and perturb_momentum never wrap positions beyond 32 bits", {
  skip_if_no_harness()
  # Labels 0 and 65537: 65537 x 65536 wraps 32 bits to 65536, which would make
  # position 32768 and silently read or write a bit of another pair of a 40000-bit
  # vector. The true position lies outside it and is refused, naming it.
  big <- label_pos(0, 65537)
  bits <- integer(40000)
  seed <- which(sapply(1:50, function(s) { set.seed(s); runif(1) > 0.5 }))[1]  # no skip
  set.seed(seed)
  expect_error(h_utils_sd_py(c(0, 65537), c(0, 65537), bits, FALSE),
               paste("Direction bit position", format(big, scientific = FALSE)), fixed = TRUE)
  expect_error(h_utils_sd_birth(bits, 0, 65537, 0),
               paste("Direction bit position", format(big, scientific = FALSE)), fixed = TRUE)
  expect_error(h_utils_perturb(bits, 1, 65537), "requested from a vector of 40000")
  # finite pairs among K = 70000 components: lo (2K - 1 - lo) passes 2^32 for lo
  # above about 36000; the reported position is the 64-bit one
  K <- 70000; wrapped <- 0
  for (seed in 1:8) {
    set.seed(seed); runif(1); b <- trunc(runif(1, 0, K - 1))
    wrapped <- wrapped + (b * (2 * K - 1 - b) >= 2^32)
    set.seed(seed)
    expect_error(h_utils_sd_finite_nonrev(0L, 1, K - 1, K),
                 paste("Direction bit position", format(finite_pos(b, K - 1, K), scientific = FALSE)),
                 fixed = TRUE)
  }
  expect_gt(wrapped, 0)
})

test_that("initial direction bits are fair coins in position order", {
  skip_if_no_harness()
  for (n in c(0, 1, 2, 5, 9))
    expect_replay(n + 1, function() h_utils_initial_directions(n),
                  function() { m <- n * (n - 1) / 2; as.integer(runif(m) < 0.5) })
  # more than 2^33 pairs (1 GiB of bits): refused before any allocation or draw
  set.seed(1); u <- runif(1); set.seed(1)
  expect_error(h_utils_initial_directions(131073), "Too many direction bits: 131073 items .*at most 131072 items")
  expect_error(h_utils_initial_directions(4294967295), "Too many direction bits")
  expect_identical(runif(1), u)
})

test_that("finite pair choices replay in R", {
  skip_if_no_harness()
  rev_r <- function(allocation, K) {
    i <- trunc(runif(1, 0, length(allocation))); from <- allocation[i + 1]
    a <- trunc(runif(1, 0, K - 1)); to <- a + (a >= from)
    if (runif(1) < 0.5) c(to, from) else c(from, to)
  }
  nonrev_r <- function(directions, n_active, active, K) {
    a <- active[trunc(runif(1, 0, n_active)) + 1]
    b <- trunc(runif(1, 0, K - 1)); b <- b + (b >= a)
    lo <- min(a, b); hi <- max(a, b); pos <- finite_pos(lo, hi, K)
    dir <- directions[pos + 1]
    if (dir == 1) c(lo, hi, dir, pos) else c(hi, lo, dir, pos)
  }
  set.seed(99)
  for (K in c(2, 3, 5)) {
    allocation <- sample(0:(K - 1), 12, replace = TRUE)
    directions <- rbinom(K * (K - 1) / 2, 1, 0.5)
    for (seed in 1:20) {
      expect_replay(seed, function() h_utils_sd_finite_rev(allocation, K),
                    function() rev_r(allocation, K))
      expect_replay(seed, function() h_utils_sd_finite_nonrev(directions, 12, allocation, K),
                    function() nonrev_r(directions, 12, allocation, K))
      expect_replay(seed, function() h_utils_sd_finite_nonrev(directions, K, 0:(K - 1), K),
                    function() nonrev_r(directions, K, 0:(K - 1), K))
    }
  }
  # a single component has no pair to choose
  expect_error(h_utils_sd_finite_rev(c(0, 0), 1), "at least two components")
  expect_error(h_utils_sd_finite_nonrev(integer(0), 1, 0L, 1), "at least two components")
})

# R version of both Pitman-Yor choices; labels[s + 1] is the label of slot s.
sd_py_r <- function(allocation, labels, directions, reversible) {
  K <- length(labels); n <- length(allocation)
  out <- c(0, 999, 999, 999, 9, 999)
  q <- 1 / ((K + 1) * K)
  if (K == n) q <- q + 1 / (K + 1)
  if (runif(1) <= q) { out[1] <- 1; return(out) }
  label <- allocation[trunc(runif(1, 0, n)) + 1]
  from <- match(label, labels) - 1
  if (runif(1) <= 1 / ((1 - q) * (K + 1)) && K < n) {
    to <- from
  } else {
    a <- trunc(runif(1, 0, K - 1)); to <- a + (a >= from)
  }
  if (reversible || to == from) {
    if (runif(1) < 0.5) {
      if (to == from) { out[1:4] <- c(1, label, from, to); return(out) }
      tmp <- from; from <- to; to <- tmp; label <- labels[from + 1]
    } else if (!reversible) {
      out[1:4] <- c(0, label, from, to); return(out)
    }
    out[1:4] <- c(0, label, from, to); return(out)
  }
  M <- labels[to + 1]; lo <- min(label, M); hi <- max(label, M)
  pos <- label_pos(lo, hi); dir <- directions[pos + 1]
  if ((dir == 1 && M < label) || (dir == 0 && M > label)) {
    tmp <- from; from <- to; to <- tmp; label <- labels[from + 1]
  }
  c(0, label, from, to, dir, pos)
}

test_that("Pitman-Yor pair choices replay in R", {
  skip_if_no_harness()
  set.seed(7)
  n <- 9
  directions <- rbinom(n * (n - 1) / 2, 1, 0.5)
  cases <- list(
    list(c(0, 0, 0, 0, 0, 0, 0, 0, 0), 0),                 # one cluster: births only
    list(c(4, 4, 0, 7, 0, 4, 7, 7, 0), c(0, 4, 7)),
    list(c(8, 2, 2, 5, 8, 8, 1, 2, 5), c(2, 5, 8, 1)),
    list(0:8, c(3, 1, 0, 2, 4, 5, 6, 7, 8)),                # every observation alone
    list(c(6, 3, 6, 6, 3, 6, 3, 3, 6), c(6, 3))
  )
  for (cs in cases) for (rev in c(TRUE, FALSE)) for (seed in 1:40)
    expect_replay(seed, function() h_utils_sd_py(cs[[1]], cs[[2]], directions, rev),
                  function() sd_py_r(cs[[1]], cs[[2]], directions, rev),
                  info = paste(rev, paste(cs[[2]], collapse = ",")))
  # a single observation never moves: one draw, then skip
  for (rev in c(TRUE, FALSE))
    expect_replay(1, function() h_utils_sd_py(0, 0, integer(0), rev),
                  function() { runif(1); c(1, 999, 999, 999, 9, 999) })
})

test_that("bits after a birth point from the old label to the new one", {
  skip_if_no_harness()
  directions <- rep(c(0L, 1L), 14)                         # 8 labels, 28 pairs
  set.seed(12)
  r <- h_utils_sd_birth(directions, 4, 2, c(0, 4, 7))
  after <- runif(1)
  set.seed(12); u <- runif(3)
  expected <- directions
  expected[label_pos(0, 2) + 1] <- as.integer(u[1] < 0.5)  # slot 0, label 0: position 1
  expected[label_pos(2, 4) + 1] <- 0L                      # position 8, from 4 to 2
  expected[label_pos(2, 7) + 1] <- as.integer(u[2] < 0.5)  # slot 2, label 7: position 23
  expect_identical(r$directions, expected)
  expect_identical(c(r$dir, r$pos), c(1L, 8))
  expect_identical(after, u[3])
  # old label below the new one: the bit is 1 and dir 0
  r <- h_utils_sd_birth(directions, 1, 5, c(1, 6))
  expect_identical(r$directions[label_pos(1, 5) + 1], 1L)
  expect_identical(c(r$dir, r$pos), c(0L, label_pos(1, 5)))
  expect_error(h_utils_sd_birth(integer(3), 1, 5, c(1, 6)), "outside the 3 direction bits")
})

test_that("reshuffle_partition and shuffle_group replay in R", {
  skip_if_no_harness()
  reshuffle_r <- function(items, n, m) {
    n_sel <- min(floor(n), m)
    for (i in seq_len(n_sel) - 1) {
      r <- i + trunc(runif(1) * (n - i))
      tmp <- items[i + 1]; items[i + 1] <- items[r + 1]; items[r + 1] <- tmp
    }
    list(items = as.numeric(items), n_sel = n_sel)
  }
  items <- c(10L, 11L, 12L, 13L, 14L, 99L, 98L)
  for (cs in list(c(5, 20), c(5, 0), c(5, 2), c(7, 7), c(1, 3), c(0, 4))) for (seed in 1:10)
    expect_replay(seed, function() h_utils_reshuffle(items, cs[1], cs[2]),
                  function() reshuffle_r(items, cs[1], cs[2]), info = cs)
  # the size is a whole number held as a double; fractions and NaN never reach past it
  set.seed(3)
  for (t in 1:50) {
    r <- h_utils_reshuffle(items, 5.9, 20)
    expect_identical(r$n_sel, 5)
    expect_setequal(r$items[1:5], 10:14)
  }
  expect_identical(h_utils_reshuffle(items, NaN, 20)$n_sel, 0)
  expect_identical(h_utils_reshuffle(items, -3, 20)$n_sel, 0)

  group_r <- function(items, i, j) {
    n <- length(items)
    for (k in seq_len(n) - 1) {
      r <- k + trunc((n - k) * runif(1))
      tmp <- items[k + 1]; items[k + 1] <- items[r + 1]; items[r + 1] <- tmp
      a <- items[k + 1]
      if (a == i) { items[k + 1] <- items[1]; items[1] <- a }
      else if (a == j) { items[k + 1] <- items[2]; items[2] <- a }
    }
    as.numeric(items)
  }
  obs <- c(3L, 8L, 1L, 6L, 2L, 9L, 4L)
  for (ij in list(c(6, 4), c(3, 8), c(8, 3), c(9, 1))) for (seed in 1:15) {
    expect_replay(seed, function() h_utils_shuffle_group(obs, ij[1], ij[2]),
                  function() group_r(obs, ij[1], ij[2]))
    set.seed(seed); s <- h_utils_shuffle_group(obs, ij[1], ij[2])
    expect_identical(s[1:2], as.numeric(ij))
    expect_setequal(s, obs)
  }
})

test_that("perturb_momentum redraws the bits below n_atoms with probability p", {
  skip_if_no_harness()
  bits <- c(1L, 1L, 0L, 1L, 0L, 0L)
  for (cs in list(c(0.7, 0), c(0.7, 1), c(0, 4), c(-1, 4)))
    expect_replay(2, function() h_utils_perturb(bits, cs[1], cs[2]), function() { runif(1); bits })
  expect_replay(2, function() h_utils_perturb(bits, 1, 3),
                function() { runif(1); c(as.integer(runif(3) >= 0.5), bits[4:6]) })
  expect_replay(4, function() h_utils_perturb(bits, 1.5, 4),
                function() { runif(1); as.integer(runif(6) >= 0.5) })
  # refreshed only when p exceeds the first uniform
  for (seed in 1:10)
    expect_replay(seed, function() h_utils_perturb(bits, 0.5, 4),
                  function() if (0.5 > runif(1)) as.integer(runif(6) >= 0.5) else bits)
  expect_error(h_utils_perturb(bits, 1, 5), "requested from a vector of 6")
})

test_that("the Pitman-Yor refreshment redraws the bits of the label pairs in use, in slot-pair order", {
  skip_if_no_harness()
  # labels 0, 4, 2 in slots 0, 1, 2: pairs (0,4), (0,2), (2,4) at positions 6, 1, 8
  bits <- rep(c(1L, 0L), 6)[1:10]
  expect_replay(3, function() h_utils_perturb_labels(bits, 1, c(0L, 4L, 2L)), function() {
    runif(1)
    b <- bits
    b[c(6, 1, 8) + 1] <- as.integer(runif(3) >= 0.5)
    b
  })
  for (seed in 1:6)
    expect_replay(seed, function() h_utils_perturb_labels(bits, 0.4, c(3L, 1L)),
                  function() { b <- bits; if (0.4 > runif(1)) b[label_pos(1, 3) + 1] <- as.integer(runif(1) >= 0.5); b })
  expect_replay(1, function() h_utils_perturb_labels(bits, 0, c(0L, 4L, 2L)), function() { runif(1); bits })
})
