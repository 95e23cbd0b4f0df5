# Lossless dumps of the dense Normal-Wishart kernel's inputs for nw_exact.py, and the
# exact values read back. Base R only: source("bench/exact/dump.R").
#
# Every double goes out as sprintf("%a") (hex, exact) and comes back from the hex string
# of the nearest double to the exact value; the 25-digit decimal string rides along as
# attribute "dec". Indices and labels are 1-based here and 0-based in the JSON.

.exact_script <- local({
  f <- tryCatch(sys.frame(1)$ofile, error = function(e) NULL)
  if (is.null(f)) file.path("bench", "exact", "nw_exact.py")
  else file.path(dirname(normalizePath(f)), "nw_exact.py")
})

# ------------------------------------------------------------------------------ JSON out

exact_hex <- function(x) {
  x <- as.double(x)
  if (any(!is.finite(x))) stop("exact_hex: a value that is not a finite number")
  sprintf("\"%s\"", sprintf("%a", x))
}

.json_string <- function(s) {
  s <- gsub("\\", "\\\\", s, fixed = TRUE)
  s <- gsub("\"", "\\\"", s, fixed = TRUE)
  sprintf("\"%s\"", s)
}

# A named list is an object and an unnamed one an array; a numeric matrix is
# {"dim", "data"} in column order; a numeric vector of length one a number, longer an
# array (the reader takes either where it wants one or the other); a 0-length numeric an
# empty array.
exact_json <- function(x) {
  if (is.null(x)) return("null")
  if (is.list(x)) {
    parts <- vapply(x, exact_json, "")
    if (!is.null(names(x)) && length(x) > 0)
      return(paste0("{", paste0(.json_string(names(x)), ":", parts, collapse = ","), "}"))
    return(paste0("[", paste(parts, collapse = ","), "]"))
  }
  if (is.logical(x) && length(x) == 1L) return(if (isTRUE(x)) "true" else "false")
  if (is.character(x)) {
    if (length(x) == 1L) return(.json_string(x))
    return(paste0("[", paste(.json_string(x), collapse = ","), "]"))
  }
  if (is.numeric(x) || is.logical(x)) {
    if (!is.null(dim(x))) {
      if (length(dim(x)) != 2L) stop("exact_json: only matrices, not arrays of ", length(dim(x)), " dimensions")
      return(sprintf("{\"dim\":[%d,%d],\"data\":[%s]}", nrow(x), ncol(x), paste(exact_hex(x), collapse = ",")))
    }
    if (length(x) == 1L) return(exact_hex(x))
    return(paste0("[", paste(exact_hex(x), collapse = ","), "]"))
  }
  stop("exact_json: cannot write an object of class ", class(x)[1])
}

# ------------------------------------------------------------------------------- JSON in

exact_parse_json <- function(text) {
  text <- paste(text, collapse = "\n")
  # strings as runs of plain characters between escapes, each run taken at once
  # (possessively): a string of a million characters, as the long lists of the
  # trajectory task are, then costs PCRE a few steps, not one per character
  tok <- regmatches(text, gregexpr(
    "\"[^\"\\\\]*+(?:\\\\.[^\"\\\\]*+)*+\"|-?[0-9][0-9eE.+-]*|-?Infinity|NaN|true|false|null|[][{}:,]", text,
    perl = TRUE))[[1]]
  pos <- 0L
  nxt <- function() { pos <<- pos + 1L; tok[pos] }
  value <- function() {
    t <- nxt()
    if (t == "{") {
      out <- list()
      if (tok[pos + 1L] == "}") { pos <<- pos + 1L; return(setNames(list(), character())) }
      repeat {
        k <- value()
        if (nxt() != ":") stop("JSON: ':' expected")
        out[k] <- list(value())
        s <- nxt()
        if (s == "}") return(out)
        if (s != ",") stop("JSON: ',' or '}' expected")
      }
    }
    if (t == "[") {
      out <- list()
      if (tok[pos + 1L] == "]") { pos <<- pos + 1L; return(out) }
      repeat {
        out[length(out) + 1L] <- list(value())
        s <- nxt()
        if (s == "]") return(out)
        if (s != ",") stop("JSON: ',' or ']' expected")
      }
    }
    if (startsWith(t, "\"")) {
      s <- substr(t, 2L, nchar(t) - 1L)
      s <- gsub("\\\\\"", "\"", s)
      return(gsub("\\\\\\\\", "\\\\", s))
    }
    if (t == "true") return(TRUE)
    if (t == "false") return(FALSE)
    if (t == "null") return(NULL)
    as.numeric(sub("Infinity", "Inf", t))
  }
  value()
}

# Exact numbers ({"dec", "hex"}) become doubles with attribute "dec"; {"vec": [...]} a
# vector and {"dim", "mat"} a matrix of them.
exact_simplify <- function(x) {
  is_num <- function(v) is.list(v) && identical(sort(names(v)), c("dec", "hex"))
  one <- function(v) structure(as.numeric(v$hex), dec = v$dec)
  many <- function(l) {
    if (length(l) == 0) return(structure(numeric(), dec = character()))
    structure(vapply(l, function(v) as.numeric(v$hex), 0), dec = vapply(l, function(v) v$dec, ""))
  }
  if (!is.list(x)) return(x)
  if (is_num(x)) return(one(x))
  if (identical(names(x), "vec")) return(many(x$vec))
  if (identical(sort(names(x)), c("dim", "mat"))) {
    v <- many(x$mat)
    d <- unlist(x$dim)
    return(structure(matrix(as.numeric(v), d[1], d[2]), dec = matrix(attr(v, "dec"), d[1], d[2])))
  }
  lapply(x, exact_simplify)
}

# ------------------------------------------------------------------------------- running

# Runs the tasks (a list of task lists; `common` holds keys they share, such as Y) and
# returns their results, simplified. `verify` runs again 40 digits finer and attaches
# the largest relative difference of any number as attribute "verify".
exact_run <- function(tasks, common = NULL, dps = NULL, guard = NULL, verify = FALSE,
                      python = Sys.getenv("TORVANE_PYTHON", "python3"), script = .exact_script) {
  doc <- list(tasks = unname(tasks))
  if (!is.null(common)) doc$common <- common
  inp <- tempfile(fileext = ".json")
  out <- tempfile(fileext = ".json")
  on.exit(unlink(c(inp, out)), add = TRUE)
  writeLines(exact_json(doc), inp)
  args <- c(shQuote(script), shQuote(inp), shQuote(out))
  if (!is.null(dps)) args <- c(args, "--dps", dps)
  if (!is.null(guard)) args <- c(args, "--guard", guard)
  if (verify) args <- c(args, "--verify")
  err <- tempfile()
  on.exit(unlink(err), add = TRUE)
  # R's LD_LIBRARY_PATH can hand a Python built with a shared libpython the system's
  # libpython instead of its own, which then looks for its modules in the wrong place
  rc <- system2(python, args, stdout = "", stderr = err, env = "LD_LIBRARY_PATH=")
  if (rc != 0) stop("nw_exact.py failed: ", paste(readLines(err), collapse = "\n"))
  res <- exact_parse_json(readLines(out, warn = FALSE))
  r <- lapply(res$results, function(x) {
    e <- x[["error", exact = TRUE]]
    if (!is.null(e)) stop("nw_exact.py: ", e)
    exact_simplify(x)
  })
  if (verify) attr(r, "verify") <- as.numeric(res$verify_max_rel_diff)
  r
}

# ----------------------------------------------------------------------- model settings

# The kernel's settings as the fit saw them, from specify_model()'s list (NULL entries
# take the package's own defaults: mu0, m0 = 0, B0, Psi0 = I, alpha0 below D raised by
# D), for data of D columns and K components.
exact_model <- function(model_spec, D, K) {
  s <- model_spec
  g <- function(key, default) if (is.null(s[[key]])) default else s[[key]]
  alpha0 <- g("alpha0", D + 0.01)
  if (D > alpha0) alpha0 <- alpha0 + D
  list(K = K, hyperpar_alpha = isTRUE(s$hyperpar_alpha), hyperpar_delta = isTRUE(s$hyperpar_delta),
       hyperpar_baseline = isTRUE(s$hyperpar_baseline),
       alpha = g("alpha", if (K > 0) rep(1, K) else 1), delta = g("delta", 0),
       a0 = g("a0", 0.01), b0 = g("b0", 15), lwr_bound = g("lwr_bound", 0), upr_bound = g("upr_bound", 1),
       mu0 = g("mu0", rep(0, D)), lambda0 = g("lambda0", 0.01), alpha0 = alpha0, B0 = g("B0", diag(D)),
       m0 = g("m0", rep(0, D)), V0 = g("V0", 100), L1 = g("L1", 0.1), L2 = g("L2", 0.1),
       A1 = g("A1", 0.1), A2 = g("A2", 0.1), nu0 = g("nu0", 0.1), Psi0 = g("Psi0", diag(D)))
}

# The settings of stored iteration `i` of a fit: the sampled values from the draw in
# fit$atoms[[i]] (alpha, delta, mu0, lambda0, alpha0, B0).
exact_model_at <- function(fit, model_spec, i) {
  D <- ncol(as.matrix(fit$y))
  K <- fit$hyperpars$K
  m <- exact_model(model_spec, D, K)
  sampled <- c(if (m$hyperpar_alpha) "alpha", if (m$hyperpar_delta && K == 0) "delta",
               if (m$hyperpar_baseline) c("mu0", "lambda0", "alpha0", "B0"))
  if (length(sampled)) {
    if (is.null(fit$atoms))
      stop("the fit samples ", paste(sampled, collapse = ", "), ": refit with return_atoms = TRUE")
    a <- fit$atoms[[i]]
    for (k in sampled) m[[k]] <- a[[k]]
    if (K > 0 && m$hyperpar_alpha) m$alpha <- rep(a$alpha, K)
  }
  m$mu0 <- as.vector(m$mu0)
  m$alpha <- as.vector(m$alpha)
  m
}

# ----------------------------------------------------------------------------- wrappers

# The exact log posterior (as fit$log_p defines it) of allocations. `x` is a torvane fit
# (then model_spec is the specify_model() list it was fitted with, and `iter` the stored
# iterations, all by default; without return_partitions only the last one) or a list of
# inputs: Y, alloc (labels; finite: 1..K), and the settings of exact_model().
exact_log_post <- function(x, model_spec = NULL, iter = NULL, ..., details = FALSE) {
  if (inherits(x, "torvane")) {
    if (is.null(model_spec)) stop("exact_log_post: give the model_spec the fit was made with")
    Y <- as.matrix(x$y)
    C <- x$c
    n_iter <- length(x$log_p)
    rows <- if (nrow(C) == nrow(Y) && ncol(C) == 1L && n_iter > 0) {
      if (!is.null(iter) && !identical(as.integer(iter), n_iter))
        stop("the fit holds only its last allocation: refit with return_partitions = TRUE")
      iter <- n_iter
      list(as.vector(C))
    } else {
      if (is.null(iter)) iter <- seq_len(n_iter)
      lapply(iter, function(i) C[i, ])
    }
    tasks <- Map(function(i, cl) {
      m <- exact_model_at(x, model_spec, i)
      c(list(task = "log_post", alloc = as.numeric(cl)), m)
    }, iter, rows)
    res <- exact_run(tasks, common = list(Y = Y), ...)
  } else {
    m <- x
    m$alloc <- as.numeric(m$alloc) - if (isTRUE(m$K > 0)) 1 else 0
    res <- exact_run(list(c(list(task = "log_post"), m)), ...)
  }
  if (details) return(res)
  v <- vapply(res, function(r) as.numeric(r$log_post), 0)
  structure(v, dec = vapply(res, function(r) attr(r$log_post, "dec"), ""))
}

# Exact scores (the package's log predictive, without -(D/2) log pi) of rows of Y, or of
# other points (a matrix), against components holding the given members of Y. One query
# takes vectors; several take lists of the same length. `model` as exact_model().
exact_scores <- function(Y, members, rows = NULL, points = NULL, model, ...) {
  one <- !is.list(members)
  if (one) { members <- list(members); rows <- list(rows); points <- list(points) }
  if (is.null(rows)) rows <- vector("list", length(members))
  if (is.null(points)) points <- vector("list", length(members))
  q <- Map(function(m, r, p) {
    out <- list(members = as.numeric(m) - 1)
    if (length(r)) out$rows <- as.numeric(r) - 1
    if (!is.null(p)) out$points <- as.matrix(p)
    out
  }, members, rows, points)
  task <- c(list(task = "scores", queries = unname(q)), model[c("mu0", "lambda0", "alpha0", "B0")])
  task$mu0 <- as.vector(task$mu0)
  res <- exact_run(list(task), common = list(Y = as.matrix(Y)), ...)[[1]]$queries
  s <- lapply(res, function(r) r$scores)
  if (one) s[[1]] else s
}

# Direction-wise relative error of a factor F claimed to satisfy F F^T = B_n^-1 (or B_n
# with of = "scale") of the component holding `members` (1-based) of Y. F may be a
# list(hi =, lo =) pair.
exact_factor_check <- function(Y, members, F, model, of = "inverse", ...) {
  task <- c(list(task = "factor_check", members = as.numeric(members) - 1, F = F, of = of),
            model[c("mu0", "lambda0", "alpha0", "B0")])
  task$mu0 <- as.vector(task$mu0)
  exact_run(list(task), common = list(Y = as.matrix(Y)), ...)[[1]]
}

# A packed lower triangle (column order, as the kernel stores its factors) as a matrix.
unpack_lower <- function(v, D) {
  L <- matrix(0, D, D)
  L[lower.tri(L, diag = TRUE)] <- v
  L
}

# The atoms of a fit's draw (its Prec array and mu matrix) in the form exact_baseline()
# takes; with factors, list(list(M =, mu =), ...) is given directly instead.
atoms_from_draw <- function(draw) {
  lapply(seq_len(ncol(draw$mu)), function(k) list(Prec = draw$Prec[, , k], mu = draw$mu[, k]))
}

# The exact conditionals of the baseline update given atoms, and with `pkg` (any of
# mean, R or Q, rate, P or P_factors) the errors of the package's counterparts. `state`
# holds mu0, lambda0, alpha0, B0 (or B0_factor), m0, V0, L1, L2, nu0, and optionally
# mu0_new (the drawn mu0 at which lambda0's rate is taken).
#
# `alpha0_target`, a list with z (or a) and optionally the state after the update (mu0,
# lambda0, B0, A1, A2, K, and pkg = list(values =) for the package's values), adds the
# alpha0 target at the components of Y under alloc (as in exact_log_post).
exact_baseline <- function(state, atoms, pkg = NULL, alpha0_target = NULL, Y = NULL, alloc = NULL, ...) {
  task <- c(list(task = "baseline", atoms = unname(atoms)), state)
  if (!is.null(task$mu0)) task$mu0 <- as.vector(task$mu0)
  if (!is.null(pkg)) task$pkg <- pkg
  common <- NULL
  if (!is.null(alpha0_target)) {
    t <- alpha0_target
    if (!is.null(t$mu0)) t$mu0 <- as.vector(t$mu0)
    if (!is.null(Y)) {
      common <- list(Y = as.matrix(Y))
      K <- if (is.null(t$K)) state$K else t$K
      t$alloc <- as.numeric(alloc) - if (isTRUE(K > 0)) 1 else 0
    }
    task$alpha0_target <- t
  }
  exact_run(list(task), common = common, ...)[[1]]
}

# The slice target of alpha0 at z (or at alpha0 values a), with the components of Y
# under alloc (as in exact_log_post) or given by sizes and hlds.
exact_alpha0_target <- function(state, z = NULL, a = NULL, Y = NULL, alloc = NULL, pkg_values = NULL, ...) {
  task <- c(list(task = "alpha0_target"), state)
  if (!is.null(task$mu0)) task$mu0 <- as.vector(task$mu0)
  if (!is.null(z)) task$z <- as.numeric(z)
  if (!is.null(a)) task$a <- as.numeric(a)
  common <- NULL
  if (!is.null(Y)) {
    common <- list(Y = as.matrix(Y))
    task$alloc <- as.numeric(alloc) - if (isTRUE(state$K > 0)) 1 else 0
  }
  if (!is.null(pkg_values)) task$pkg <- list(values = as.numeric(pkg_values))
  exact_run(list(task), common = common, ...)[[1]]
}
