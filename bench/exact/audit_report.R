# The tables of an audit of every score (audit_scores.R), before and after: the sizes of
# the runs and their times; per path, per data family and alpha0 range: the scores
# checked, the largest error relative to max(1, |exact|), how many lie above 1e-6 and
# 1e-8; for the in-place path also the largest in nats, and the nu, g and error_growth
# where the largest sit; how the in-place guard went (given at its first check, by the
# factor's growth bound, by its error measured, by a factor rebuilt, or fallen back to
# taking the member out), against the in-place scores the other build gave; and every
# score above 1e-6 with what it sits at.
# Usage: Rscript bench/exact/audit_report.R before=a.rds[,b.rds] after=c.rds[,d.rds] [above=1e-6]
# (base R only; either side may be left out).
args <- commandArgs(TRUE)
opt <- function(key, default = NULL) {
  a <- grep(paste0("^", key, "="), args, value = TRUE)
  if (length(a)) sub(paste0("^", key, "="), "", a[1]) else default
}
above <- as.numeric(opt("above", "1e-6"))
paths <- c("in_place", "taken_out", "other", "empty", "prior", "taken_out_shadow", "scan_own", "scan_other")
bins <- c("1e2-1e3", "1e4-1e5", "1e6-1e8", "1e9-1e12", "sampled")
bin_of <- function(alpha0, sampled) {
  b <- ifelse(alpha0 < 1e4, bins[1], ifelse(alpha0 < 1e6, bins[2], ifelse(alpha0 <= 1e8, bins[3], bins[4])))
  factor(ifelse(sampled, bins[5], b), levels = bins)
}

read_side <- function(files) {
  if (is.null(files)) return(NULL)
  info <- summary <- guard <- details <- list()
  for (f in strsplit(files, ",")[[1]]) {
    x <- readRDS(f)
    fi <- do.call(rbind, lapply(x$results, `[[`, "info"))
    first <- tapply(fi$fit, fi$plan, min)
    for (r in x$results) {
      # a fit is named by its file and index, and shown as plan#k (audit_repro.R PLAN K)
      uid <- paste(f, r$info$fit)
      r$info$plan_k <- paste0(r$info$plan, "#", r$info$fit - first[[r$info$plan]] + 1)
      r$info$fit <- uid
      info[[uid]] <- r$info
      if (!is.null(r$summary)) {
        r$summary$fit <- uid
        r$guard[["fit"]] <- NA
        # runs made before the guard's codes were renamed
        names(r$guard)[names(r$guard) == "first_check"] <- "quick_bound"
        names(r$guard)[names(r$guard) == "growth_bound"] <- "full_bound"
        guard[[uid]] <- cbind(fit = uid, as.data.frame(as.list(r$guard[names(r$guard) != "fit"])))
        summary[[uid]] <- r$summary
        r$details$fit <- uid
        r$details$error_bound_growth <- NULL  # kept by runs of an earlier probe
        details[[uid]] <- r$details
      }
    }
  }
  info <- do.call(rbind, info)
  # a fit run twice (in two files) counts once
  sig <- do.call(paste, info[c("plan", "family", "what", "cls", "alpha0", "B0", "seed", "n", "D")])
  info <- info[!duplicated(sig), ]
  summary <- do.call(rbind, summary)
  guard <- do.call(rbind, guard)
  details <- do.call(rbind, details)
  summary <- summary[summary$fit %in% info$fit, ]
  guard <- guard[guard$fit %in% info$fit, ]
  details <- details[details$fit %in% info$fit, ]
  m <- match(summary$fit, info$fit)
  summary$family <- info$family[m]
  summary$bin <- bin_of(info$alpha0[m], info$sampled[m])
  summary$path <- factor(summary$path, levels = paths)
  m <- match(guard$fit, info$fit)
  guard$family <- info$family[m]
  guard$bin <- bin_of(info$alpha0[m], info$sampled[m])
  list(info = info, summary = summary, guard = guard, details = details)
}
sides <- list(before = read_side(opt("before")), after = read_side(opt("after")))
sides <- sides[!vapply(sides, is.null, TRUE)]
options(width = 250)
g2 <- function(x) ifelse(is.na(x), "", formatC(x, digits = 2, format = "g"))

cat("== Runs\n")
for (s in names(sides)) {
  x <- sides[[s]]
  i <- x$info
  sc <- aggregate(scores ~ fit, x$summary, sum)
  i$scores <- sc$scores[match(i$fit, sc$fit)]
  agg <- do.call(rbind, lapply(split(i, i$plan), function(p) data.frame(
    plan = p$plan[1], fits = nrow(p), stopped = sum(nzchar(p$error)), n = paste(range(p$n), collapse = "-"),
    D = paste(range(p$D), collapse = "-"), recorded_sweeps = paste(range(p$recorded), collapse = "-"),
    scores = sum(p$scores, na.rm = TRUE), probe_s = round(sum(p$t_probe)), exact_s = round(sum(p$t_exact, na.rm = TRUE)))))
  cat(sprintf("-- %s: %d fits, %d stopped, %.0f scores checked, %.0f s in the probe and %.0f s exact\n", s, nrow(i),
              sum(nzchar(i$error)), sum(agg$scores), sum(agg$probe_s), sum(agg$exact_s)))
  print(agg, row.names = FALSE)
  if (any(nzchar(i$error))) print(i[nzchar(i$error), c("fit", "family", "cls", "alpha0", "B0", "error")], row.names = FALSE)
}

# per group of summary rows: scores, the largest error and its place, counts
pool <- function(s) {
  w <- which.max(s$max_err)
  v <- which.max(s$max_nats)
  data.frame(scores = sum(s$scores), max_err = s$max_err[w], above_1e6 = sum(s$above_1e6),
             above_1e8 = sum(s$above_1e8), at_nu = s$at_nu[w], at_g = s$at_g[w], at_size = s$at_size[w],
             at_error_growth = s$at_error_growth[w], max_nats = s$max_nats[v], nats_nu = s$nats_nu[v],
             nats_g = s$nats_g[v], nats_error_growth = s$nats_error_growth[v], fit = s$fit[w])
}
side_by_side <- function(by) {
  out <- NULL
  for (s in names(sides)) {
    x <- sides[[s]]$summary
    keys <- interaction(x[by], drop = TRUE, sep = " | ", lex.order = TRUE)
    t <- do.call(rbind, lapply(split(x, keys, drop = TRUE), function(p) cbind(p[1, by, drop = FALSE], pool(p))))
    t$side <- s
    out <- rbind(out, t)
  }
  out[do.call(order, c(unname(as.list(out[by])), list(out$side))), ]
}
show <- function(t, cols) {
  f <- t[cols]
  for (k in intersect(names(f), c("max_err", "at_nu", "at_g", "at_error_growth", "max_nats", "nats_nu", "nats_g",
                                  "nats_error_growth")))
    f[[k]] <- g2(f[[k]])
  print(f, row.names = FALSE)
}

cat("\n== Every path, all families\n")
show(side_by_side("path"), c("path", "side", "scores", "max_err", "above_1e6", "above_1e8", "at_nu", "at_g",
                             "at_size", "at_error_growth"))

cat("\n== The in-place path by family and alpha0 range: the largest error relative and in nats, and where they sit\n")
ip <- side_by_side(c("family", "bin", "path"))
show(ip[ip$path == "in_place", ], c("family", "bin", "side", "scores", "max_err", "above_1e6", "above_1e8", "at_nu",
                                    "at_g", "at_size", "at_error_growth", "max_nats", "nats_nu", "nats_g",
                                    "nats_error_growth"))

cat("\n== Every path by family and alpha0 range\n")
show(ip, c("family", "bin", "path", "side", "scores", "max_err", "above_1e6", "above_1e8", "at_nu", "at_g"))

cat("\n== Every path by alpha0 range, all families\n")
show(side_by_side(c("bin", "path")), c("bin", "path", "side", "scores", "max_err", "above_1e6", "above_1e8", "at_nu",
                                       "at_g", "max_nats"))

cat("\n== The in-place guard: members of components of two rows and more, by family and alpha0 range\n")
cat("   (not_offered: rotation form or g < 1e-3; given: quick bound, full bound, measured, rebuilt; taken_out: the fall-back)\n")
for (s in names(sides)) {
  g <- sides[[s]]$guard
  cols <- c("not_offered", "quick_bound", "full_bound", "measured", "rebuilt", "taken_out")
  t <- aggregate(g[cols], g[c("family", "bin")], sum)
  t$offered <- rowSums(t[cols[-1]])
  t$given <- rowSums(t[cols[2:5]])
  tot <- colSums(t[c(cols, "offered", "given")])
  cat(sprintf("-- %s: offered %.0f, given %.0f, fallen back %.0f (%.2g of those offered)\n", s, tot[["offered"]],
              tot[["given"]], tot[["taken_out"]], tot[["taken_out"]] / tot[["offered"]]))
  print(t[c("family", "bin", "offered", cols)], row.names = FALSE)
}

for (s in names(sides)) {
  d <- sides[[s]]$details
  i <- sides[[s]]$info
  d <- d[d$err > above, ]
  cat(sprintf("\n== %s: every score above %g (%d)\n", s, above, nrow(d)))
  if (!nrow(d)) next
  m <- match(d$fit, i$fit)
  d <- cbind(i[m, c("family", "cls", "D", "n", "B0", "seed", "plan_k")], d[c("sweep", "row", "path", "size", "nu", "g",
                                                                      "error_growth", "error_bound", "rotation_form",
                                                                      "alpha0", "exact_dec", "value", "abs_err", "err")])
  d <- d[order(-d$err), ]
  if (nrow(d) > 60) cat(sprintf("(the 60 largest of %d; by path and family:)\n", nrow(d)))
  if (nrow(d) > 60) print(table(d$family, d$path)[, , drop = FALSE])
  d$value <- sprintf("%.17g", d$value)
  print(head(d, 60), row.names = FALSE, digits = 3)
}
