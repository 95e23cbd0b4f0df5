# Every score the dense kernel's Gibbs moves take, at large nu, checked against exact
# arithmetic: all of them, at the moves, not a sample and not only at a final state.
#
# What it checks. Fits of "MGaussian" (dense) on hard data, alpha0 fixed from 1e2 to 1e12
# or sampled (held near 1e2 to 1e7 by its hyperprior), n from 60 to 1e4, run through the
# probe's h_probe_audit (probe_nw.cpp): the moves of the package's finite and Pitman-Yor
# Gibbs samplers, which take a member's score against its own component in place where
# log_pred_without gives it and otherwise take the member out (take_out_unless_scored),
# some fits with tentative moves to each other component and back before each move
# (to_each_and_back), and, for Pitman-Yor, split-merge launches with their restricted
# scans. Every score of every recorded sweep is checked: a member in place against its
# own component, taken out, against another component, against an empty one, against a
# new cluster (log_pred_prior), against the launch slots of the restricted scans; and,
# in some fits, each in-place score also taken the other way ("taken_out_shadow", the
# member taken out and put back, which the move does not use). Exact values come from
# nw_exact.py's "trajectory" task, which follows the moves' joins and leaves exactly.
# For each score: its error relative to max(1, |exact|) and in nats; for a member's own
# component also the share g it would leave, nu, the component's size, error_growth, and
# (where the sources keep it) error_bound, and how the in-place
# guard went (the probe's guard codes: given at the quick check, by the full bound on
# error_bound, by its error measured, by a factor rebuilt, or not given and the member taken
# out).
#
# Data families: "line_loop", 21 fits on rows near a line, D = 2, 60 rows spread 1e12
# along it and 1e8 across, B0 = I, alpha0 = 1e6 (the data drawn by a loop of torvane()
# fits, and each probe chain checked to pass through the states of its torvane() fit);
# "plane_d4", D = 4, 60 rows spread 1e10 along a plane and 1e7 across, B0 = I, K = 3,
# fixed alpha0 1e2 to 1e8, where removals leave components of D + 1 rows ill-conditioned;
# "line" and "plane" beyond those (other D, n, spreads, Pitman-Yor, B0 on the data's
# scale times alpha0); "groups", groups 1e5 to 1e10 of their spread apart, some squeezed
# to near a line; "fuzz", fuzz.R's hard_data (blobs, pairs at 0 and 1e12, collinear
# rows); "iris", datasets::iris[, 1:4] with alpha0 up to 1e12; the sampled fits take
# line, plane, groups and iris data; "large", line, plane and groups at n = 1e3 (5 sweeps,
# then 8 recorded) and 1e4 (3 sweeps, then 2 recorded: every score of those two).
#
# How to run: from the root of a checkout whose harness is wanted (the one of the
# sources audited), after `make install` there:
#   BUILD=.build Rscript bench/exact/audit_scores.R PLAN out.rds [part=i/m] [from=k] [scale=x]
# PLAN is one plan or several joined by commas: line_loop, plane_d4, line, plane,
# groups, fuzz, iris, sampled, large1e3, large1e4, or "all" (every one of them), and
# plane_d4_more (plane_d4's fits on 48 more data sets);
# part=i/m runs every m-th fit from the i-th (two processes side by side: part=1/2 and
# part=2/2); from=k starts at the k-th fit; scale=x multiplies the number of seeds of the
# plans that have several.
# The scripts may live in another checkout, e.g. to audit an older commit:
#   cd /path/to/old && BUILD=/path/to/old/.build Rscript /path/to/new/bench/exact/audit_scores.R ...
# (its harness, its sources; the probe from this directory). audit_report.R prints the
# tables from one or more output files, before against after.
args <- commandArgs(TRUE)
if (length(args) < 2) stop("usage: audit_scores.R PLAN out.rds [part=i/m] [from=k] [scale=x]")
plans <- strsplit(args[1], ",")[[1]]
out_file <- args[2]
here <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[startsWith(a, "--file=")])
  if (length(f)) dirname(normalizePath(f)) else file.path("bench", "exact")
})
source(file.path(here, "audit_cases.R"))
part <- as.integer(strsplit(opt("part", "1/1"), "/")[[1]])

if (identical(plans, "all"))
  plans <- c("line_loop", "plane_d4", "line", "plane", "groups", "fuzz", "iris", "sampled", "large1e3", "large1e4")
cases <- do.call(c, lapply(plans, plan_cases))
mine <- seq_along(cases)[(seq_along(cases) - 1) %% part[2] == part[1] - 1]
mine <- mine[mine >= as.integer(opt("from", "1"))]

results <- list()
cat(sprintf("%d fits in plans %s; this part (%d/%d): %d\n", length(cases), paste(plans, collapse = ","), part[1],
            part[2], length(mine)))
for (u in mine) {
  cs <- cases[[u]]
  a <- audit_fit(cs)
  info <- data.frame(fit = u, plan = cs$plan, family = cs$family, what = cs$what, cls = cs$cls, K = cs$K,
                     B0 = cs$B0_kind,
                     D = ncol(cs$Y), n = nrow(cs$Y), alpha0 = cs$alpha0, sampled = cs$sampled, seed = cs$seed,
                     sweeps = cs$sweeps, recorded = cs$sweeps - cs$record_from, tentative = cs$tentative,
                     shadow = cs$shadow, y_digest = sum(cs$Y * seq_along(cs$Y)), t_probe = a$t_probe,
                     t_exact = if (is.null(a$t_exact)) NA else a$t_exact,
                     same_chain = if (is.null(a$same_chain)) NA else a$same_chain,
                     error = if (is.null(a$error)) "" else a$error)
  res <- list(info = info)
  if (is.null(a$error)) {
    sc <- a$scores
    res$summary <- cbind(fit = u, summarise_fit(sc))
    res$guard <- c(fit = u, own_guard(sc))
    res$guard_fields <- a$guard_fields
    # the scores above 1e-8 (the 2000 largest), and each path's worst, relative and in nats
    by_path <- split(seq_len(nrow(sc)), sc$path, drop = TRUE)
    worst <- unlist(lapply(by_path, function(v) c(v[which.max(sc$err[v])], v[which.max(sc$abs_err[v])])))
    above <- which(sc$err > 1e-8)
    above <- above[order(-sc$err[above])][seq_len(min(2000, length(above)))]
    keep <- sort(unique(c(above, worst)))
    res$details <- cbind(fit = u, sc[keep, ])
  }
  results[[length(results) + 1]] <- res
  s <- res$summary
  cat(sprintf("[%d] %-11s %-10s %-44s B0 %-5s alpha0 %-6.0g n %5d: %s; %s %6.1f s + %6.1f s\n", u, cs$family,
              cs$cls, cs$what, cs$B0_kind, cs$alpha0, nrow(cs$Y),
              if (is.null(s)) paste("stopped:", a$error)
              else sprintf("%d scores, worst %.2g (%s)", sum(s$scores), max(s$max_err), s$path[which.max(s$max_err)]),
              if (is.null(s)) "" else sprintf("fall-backs %d,%s", res$guard[["taken_out"]],
                                              if (isTRUE(a$same_chain)) " torvane()'s chain," else ""), a$t_probe,
              if (is.null(a$t_exact)) 0 else a$t_exact))
  saveRDS(list(results = results, args = args, source = Sys.getenv("TORVANE_SRC")), out_file)
}
