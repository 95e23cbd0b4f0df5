# The fits of the score audit (audit_scores.R, audit_repro.R): the data families, the
# plans, a fit's settings and its run through the probe's h_probe_audit with every
# recorded score checked by nw_exact.py's "trajectory" task, and the summaries of a fit.
# Sourced by those scripts with `here` set to this directory: it loads probe_harness.R and
# fuzz.R, and reads the command line's options key=value (opt), `scale` among them (the
# number of seeds of the plans that have several is multiplied by it).

opt <- function(key, default) {
  a <- grep(paste0("^", key, "="), commandArgs(TRUE), value = TRUE)
  if (length(a)) sub(paste0("^", key, "="), "", a[1]) else default
}
scale <- as.numeric(opt("scale", "1"))
source(file.path(here, "probe_harness.R"))
source(file.path(here, "fuzz.R"))

path_names <- c("in_place", "taken_out", "other", "empty", "prior", "taken_out_shadow", "scan_own", "scan_other")

# ------------------------------------------------------------------------------ data

# Rows near a line, as line_loop_data() draws them.
line_rows <- function(n, D, asp, r) {
  dir <- rnorm(D); dir <- dir / sqrt(sum(dir^2))
  outer(runif(n, -1, 1), dir) * 10^asp + matrix(rnorm(n * D), n, D) * 10^(asp - r)
}
# Rows near a plane (two directions) through the origin.
plane_rows <- function(n, D, along, across) {
  Q <- qr.Q(qr(matrix(rnorm(D * 2), D, 2)))
  matrix(runif(n * 2, -1, 1), n, 2) %*% t(Q) * along + matrix(rnorm(n * D), n, D) * across
}
# G groups of unit spread `apart` apart, every other group squeezed to within 10^-squeeze
# of a line.
group_rows <- function(n, D, G, apart, squeeze) {
  g <- sample(G, n, replace = TRUE)
  centres <- matrix(rnorm(G * D), G) * apart
  Y <- matrix(rnorm(n * D), n, D)
  for (h in seq_len(G)[seq_len(G) %% 2 == 0]) {
    dir <- rnorm(D); dir <- dir / sqrt(sum(dir^2))
    rows <- which(g == h)
    Y[rows, ] <- outer(rnorm(length(rows)), dir) + Y[rows, , drop = FALSE] * 10^-squeeze
  }
  Y + centres[g, , drop = FALSE]
}

# The 21 data sets of a loop of fits on rows near a line (D = 2, 60 rows spread 1e12 along
# the line and 1e8 across, B0 = I, alpha0 = 1e6, K = 3, Gibbs, 150 sweeps, seeds 1 to 21
# after set.seed(13)): the loop as written, torvane() fits included, so that each data
# set is drawn from the stream the fits before it leave; with each fit's last allocation,
# which the probe's chain must reach too.
line_loop_data <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    out <- list()
    set.seed(13)
    for (i in 1:21) {
      pick <- function(x) x[sample.int(length(x), 1)]
      D <- pick(2); n <- pick(60); asp <- pick(12); al <- 10^pick(6); r <- pick(4)
      dir <- rnorm(D); dir <- dir / sqrt(sum(dir^2))
      Y <- outer(runif(n, -1, 1), dir) * 10^asp + matrix(rnorm(n * D), n, D) * 10^(asp - r)
      m <- specify_model("MGaussian", dense = TRUE, mu0 = colMeans(Y), B0 = diag(D), alpha0 = al)
      set.seed(i)
      f <- suppressWarnings(torvane(Y, 3, m, specify_sampler(gibbs = TRUE), n_iter = 150, burnin = 0, step = 0))
      out[[i]] <- list(Y = Y, alpha0 = al, allocation = as.vector(f$c))  # 0-based labels
    }
    cache <<- out
    out
  }
})

# B0 for a fit: "I" (as line_loop and plane_d4 give it), or on the data's scale times alpha0,
# so that alpha0 B0^-1, the prior's mean of a component's precision, matches the data
# and the scores stay of order one to a hundred, where an absolute error of the large-nu
# terms shows in full: "cov", alpha0 times the data's covariance; "var", alpha0 times the
# mean of the columns' variances, times I.
b0_of <- function(kind, Y, alpha0) {
  switch(kind, I = diag(ncol(Y)), cov = alpha0 * cov(Y), var = alpha0 * mean(apply(Y, 2, var)) * diag(ncol(Y)))
}

# ------------------------------------------------------------------------------ plans

# A case: data (Y, family, what), the fit (cls, K, alpha0 or a sampled baseline, B0,
# mu0), the run (sweeps, record_from, tentative, shadow, split-merge launches), seed.
case <- function(family, what, Y, cls, alpha0, seed, sweeps, record_from = 0, K = 3, tentative = 0, shadow = FALSE,
                 B0 = "I", mu0 = colMeans(Y), sampled = FALSE, sm = c(2, 3, 300)) {
  list(family = family, what = what, Y = Y, cls = cls, alpha0 = alpha0, seed = seed, sweeps = sweeps,
       record_from = record_from, K = K, tentative = tentative, shadow = shadow,
       B0_kind = if (is.character(B0)) B0 else "given", B0 = if (is.character(B0)) b0_of(B0, Y, alpha0) else B0,
       mu0 = mu0, sampled = sampled, sm = if (cls == "inf_MGauss") sm else c(0, 0, 0))
}
kinds <- c("I", "cov", "var")
seeds <- function(k) seq_len(max(1, round(k * scale)))

plan_cases <- function(plan) {
  cases <- list()
  add <- function(x) cases[[length(cases) + 1]] <<- x
  if (plan == "line_loop") {
    d <- line_loop_data()
    for (i in seq_along(d))
      add(c(case("line_loop", sprintf("loop fit %d: D 2, n 60, along 1e12, across 1e8", i), d[[i]]$Y, "MGauss",
                 d[[i]]$alpha0, i, 150), list(package_end = d[[i]]$allocation)))
  }
  if (plan %in% c("plane_d4", "plane_d4_more")) {
    # plane_d4_more: the same fits on 48 more data sets (420 fits in all with plane_d4)
    for (s in if (plan == "plane_d4") seeds(12) else 12 + seeds(48)) for (e in 2:8) {
      set.seed(1000 + s)
      Y <- plane_rows(60, 4, 1e10, 1e7)
      add(case("plane_d4", "D 4, n 60, along 1e10, across 1e7", Y, "MGauss", 10^e, 100 * s + e, 150,
               shadow = s %% 2 == 1, tentative = as.integer(s %% 3 == 0)))
    }
  }
  if (plan == "line") {
    for (s in seeds(6)) for (e in c(2, 4, 6, 8, 10, 12)) {
      set.seed(2000 + 10 * s + e)
      D <- sample(c(2, 3, 5), 1); n <- sample(c(60, 200), 1); asp <- sample(c(8, 10, 12), 1); r <- sample(2:5, 1)
      Y <- line_rows(n, D, asp, r)
      cls <- if (s %% 2) "MGauss" else "inf_MGauss"
      add(case("line", sprintf("D %d, n %d, along 1e%d, across 1e%d", D, n, asp, asp - r), Y, cls, 10^e,
               2000 + 10 * s + e, 60, shadow = s %% 3 != 0, tentative = as.integer(s %% 3 == 1),
               B0 = kinds[s %% 3 + 1]))
    }
  }
  if (plan == "plane") {
    for (s in seeds(6)) for (e in c(2, 4, 6, 8, 10, 12)) {
      set.seed(3000 + 10 * s + e)
      D <- sample(c(3, 4, 6), 1); n <- sample(c(40, 60, 200), 1); along <- 10^sample(8:10, 1)
      across <- along * 10^-sample(2:4, 1)
      Y <- plane_rows(n, D, along, across)
      cls <- if (s %% 2) "inf_MGauss" else "MGauss"
      add(case("plane", sprintf("D %d, n %d, along %g, across %g", D, n, along, across), Y, cls, 10^e,
               3000 + 10 * s + e, 60, shadow = s %% 3 != 0, tentative = as.integer(s %% 3 == 2),
               B0 = kinds[(s + 1) %% 3 + 1]))
    }
  }
  if (plan == "groups") {
    for (s in seeds(6)) for (e in c(2, 4, 6, 8, 10, 12)) {
      set.seed(4000 + 10 * s + e)
      D <- sample(2:6, 1); n <- sample(c(60, 200), 1); G <- sample(2:4, 1); apart <- 10^runif(1, 5, 10)
      sq <- sample(c(0, 3, 6), 1)
      Y <- group_rows(n, D, G, apart, sq)
      cls <- if (s %% 2) "MGauss" else "inf_MGauss"
      add(case("groups", sprintf("D %d, n %d, %d groups %.1g apart, squeezed 1e-%d", D, n, G, apart, sq), Y, cls,
               10^e, 4000 + 10 * s + e, 60, shadow = s %% 3 != 0, tentative = as.integer(s %% 3 == 1),
               B0 = kinds[(s + 2) %% 3 + 1]))
    }
  }
  if (plan == "fuzz") {
    for (s in seeds(8)) for (e in c(2, 5, 8, 10, 12)) {
      h <- hard_data(5000 + 10 * s + e)
      cls <- if (s %% 2) "inf_MGauss" else "MGauss"
      add(case("fuzz", sprintf("%s, D %d, n %d", h$family, h$D, h$n), h$Y, cls, 10^e, 5000 + 10 * s + e, 60,
               B0 = if (s %% 2) diag(10^runif(1, 0, 16), h$D) else "var", mu0 = rep(0, h$D), shadow = TRUE,
               tentative = as.integer(s %% 4 == 1)))
    }
  }
  if (plan == "iris") {
    Y <- as.matrix(datasets::iris[, 1:4])
    for (e in c(2, 4, 6, 8, 9, 10, 11, 12)) for (cls in c("MGauss", "inf_MGauss")) for (b in c("I", "cov"))
      add(case("iris", "iris[, 1:4]", Y, cls, 10^e, 6000 + e, 60, shadow = TRUE, tentative = as.integer(e %% 4 == 0),
               B0 = b))
  }
  if (plan == "sampled") {
    for (s in seeds(4)) for (e in c(2, 4, 6, 7)) {
      set.seed(7000 + 10 * s + e)
      fam <- c("line", "plane", "groups", "iris")[(s + e) %% 4 + 1]
      Y <- switch(fam,
        line = line_rows(60, sample(2:3, 1), sample(c(10, 12), 1), sample(3:4, 1)),
        plane = plane_rows(60, 4, 1e10, 1e7),
        groups = group_rows(100, sample(2:5, 1), 3, 10^runif(1, 5, 9), sample(c(0, 4), 1)),
        iris = as.matrix(datasets::iris[, 1:4]))
      cls <- if (s %% 2) "MGauss" else "inf_MGauss"
      add(case(fam, sprintf("sampled baseline, alpha0 held near 1e%d", e), Y, cls, 10^e, 7000 + 10 * s + e, 40,
               sampled = TRUE, shadow = TRUE, tentative = as.integer(s %% 2 == 0), B0 = kinds[s %% 2 + 1]))
    }
  }
  if (plan %in% c("large1e3", "large1e4")) {
    n <- if (plan == "large1e3") 1000 else 10000
    burn <- if (n == 1000) 5 else 3
    rec <- if (n == 1000) 8 else 2
    for (s in seeds(if (n == 1000) 3 else 1)) for (e in c(2, 6, 8, 12)) for (fam in c("line", "plane", "groups")) {
      seed <- 8000 + 100 * s + 10 * e + match(fam, c("line", "plane", "groups")) + n
      set.seed(seed)
      Y <- switch(fam, line = line_rows(n, 3, 12, 4), plane = plane_rows(n, 4, 1e10, 1e7),
                  groups = group_rows(n, 4, 3, 1e8, 4))
      cls <- if ((e + s) %% 4 < 2) "MGauss" else "inf_MGauss"
      add(case(fam, sprintf("n %d: %d sweeps unrecorded, %d recorded", n, burn, rec), Y, cls, 10^e, seed,
               burn + rec, record_from = burn, shadow = e %% 4 == 0, tentative = as.integer(e == 6),
               sm = c(1, 2, if (n == 1000) 400 else 1000), B0 = kinds[(e / 2 + s) %% 3 + 1]))
    }
  }
  if (!length(cases)) stop("unknown plan '", plan, "'")
  for (u in seq_along(cases)) cases[[u]]$plan <- plan
  cases
}

# ------------------------------------------------------------------------------ a fit

# The fit's settings, and its starting allocation as torvane() draws it for a finite
# mixture (labels trunc(runif(0, K)), its first draws after set.seed(seed)); the probe's
# chain then goes on from the same stream, as torvane()'s does.
fit_par <- function(cs) {
  Y <- cs$Y; n <- nrow(Y); D <- ncol(Y)
  set.seed(cs$seed)
  p <- list(Y = Y, K = cs$K, alpha = 1, alpha0 = cs$alpha0, lambda0 = 0.01, mu0 = cs$mu0, B0 = cs$B0,
            allocation = floor(runif(n, 0, cs$K)), hyperpar_baseline = as.numeric(cs$sampled),
            hyperpar_alpha = 0, hyperpar_delta = 0)
  if (cs$sampled)
    p <- c(p, list(m0 = colMeans(Y), V0 = 1e30, L1 = 1, L2 = 1, A1 = 1e3, A2 = 1e3 / cs$alpha0, nu0 = D + 2,
                   Psi0 = diag(D)))
  p
}

audit_fit <- function(cs) {
  D <- ncol(cs$Y)
  par <- fit_par(cs)
  t0 <- proc.time()[["elapsed"]]
  r <- tryCatch(h_probe_audit(cs$cls, par, cs$sweeps, cs$sampled, cs$tentative, cs$record_from, cs$shadow,
                              cs$sm[1], cs$sm[2], cs$sm[3]), error = function(e) e)
  t_probe <- proc.time()[["elapsed"]] - t0
  if (inherits(r, "error")) return(list(error = conditionMessage(r), t_probe = t_probe))
  sc <- r$scores
  ops <- matrix(r$ops, 3)
  starts <- c(r$segment_start, ncol(ops))
  is_score <- ops[1, ] %in% 2:4
  tasks <- list(); alpha0 <- numeric(0)
  for (u in seq_along(r$baselines)) {
    cols <- seq_len(starts[u + 1] - starts[u]) + starts[u]
    b <- r$baselines[[u]]
    v <- sc$value[cumsum(is_score)[cols[is_score[cols]]]]
    tasks[[u]] <- list(task = "trajectory", ops = paste(ops[, cols], collapse = " "),
                       pkg = paste(sprintf("%a", v), collapse = " "), mu0 = b$mu0, lambda0 = b$lambda0,
                       alpha0 = b$alpha0, B0_factor = root_factor(b$B0_root, D))
    alpha0 <- c(alpha0, rep(b$alpha0, length(v)))
  }
  t0 <- proc.time()[["elapsed"]]
  ex <- tryCatch(exact_run(tasks, common = list(Y = cs$Y)), error = function(e) e)
  t_exact <- proc.time()[["elapsed"]] - t0
  if (inherits(ex, "error"))
    return(list(error = paste("exact reference:", conditionMessage(ex)), t_probe = t_probe, t_exact = t_exact))
  num <- function(s) as.numeric(strsplit(s, " ", fixed = TRUE)[[1]])
  sc$exact <- unlist(lapply(ex, function(x) num(x$scores$hex_list)))
  sc$exact_dec <- unlist(lapply(ex, function(x) strsplit(x$scores$dec_list, " ", fixed = TRUE)[[1]]))
  sc$abs_err <- unlist(lapply(ex, function(x) num(x$abs_error$hex_list)))
  sc$err <- unlist(lapply(ex, function(x) num(x$rel_error$hex_list)))
  sc$alpha0 <- alpha0
  sc$path <- factor(path_names[sc$path], levels = path_names)
  same <- if (is.null(cs$package_end)) NA else identical(as.numeric(r$state$allocation), as.numeric(cs$package_end))
  list(scores = sc, t_probe = t_probe, t_exact = t_exact, guard_fields = r$guard_fields, same_chain = same)
}

# One line per path of a fit: scores, the largest error relative to max(1, |exact|) and
# what it sits at (nu, g, size, error_growth, error_bound, alpha0), the largest in nats
# and what that sits at, counts above 1e-6, 1e-8 and 1e-10.
summarise_fit <- function(sc) {
  do.call(rbind, lapply(split(sc, sc$path, drop = TRUE), function(x) {
    w <- which.max(x$err)
    v <- which.max(x$abs_err)
    data.frame(path = as.character(x$path[1]), scores = nrow(x), max_err = x$err[w],
               above_1e6 = sum(x$err > 1e-6), above_1e8 = sum(x$err > 1e-8), above_1e10 = sum(x$err > 1e-10),
               at_nu = x$nu[w], at_g = x$g[w], at_size = x$size[w], at_error_growth = x$error_growth[w],
               at_error_bound = x$error_bound[w], at_alpha0 = x$alpha0[w], at_exact = x$exact[w],
               max_nats = x$abs_err[v], nats_err = x$err[v], nats_nu = x$nu[v], nats_g = x$g[v],
               nats_size = x$size[v], nats_error_growth = x$error_growth[v], nats_exact = x$exact[v],
               alpha0_min = min(x$alpha0), alpha0_max = max(x$alpha0))
  }))
}

own_guard <- function(sc) {
  own <- sc[sc$path %in% c("in_place", "taken_out") & sc$guard >= 0, ]
  tab <- table(factor(own$guard, levels = 0:5))
  setNames(as.numeric(tab), c("not_offered", "quick_bound", "full_bound", "measured", "rebuilt", "taken_out"))
}

