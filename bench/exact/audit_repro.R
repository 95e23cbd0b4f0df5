# One fit of the score audit (audit_scores.R) run again alone, with every score above a
# threshold printed in full: the fit's settings and seed, each score's sweep, row, path,
# the component's size, g, nu, error_growth, error_bound, how the in-place guard went,
# the exact value (25 digits) and the computed one (17), its error in nats and relative
# to max(1, |exact|); and each path's largest error.
#
# Usage, from the root of the checkout whose sources are audited (as audit_scores.R):
#   BUILD=.build Rscript bench/exact/audit_repro.R PLAN K [scale=x] [above=1e-6]
# runs the K-th fit of PLAN (audit_report.R names each score by its plan and K), e.g.
#   Rscript bench/exact/audit_repro.R line_loop 21 above=1e-8
# (a chain that passes through a component of 3 rows at g = 0.022 and error_growth 10,
# where an in-place score from the factor as it stands is some 48 nats off).
args <- commandArgs(TRUE)
if (length(args) < 2) stop("usage: audit_repro.R PLAN K [scale=x] [above=1e-6]")
here <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[startsWith(a, "--file=")])
  if (length(f)) dirname(normalizePath(f)) else file.path("bench", "exact")
})
source(file.path(here, "audit_cases.R"))
above <- as.numeric(opt("above", "1e-6"))

cs <- plan_cases(args[1])[[as.integer(args[2])]]
cat(sprintf("%s fit %s: %s, %s, K = %d, D = %d, n = %d, alpha0 = %g%s, B0 %s, lambda0 = 0.01, mu0 = %s\n",
            args[1], args[2], cs$what, cs$cls, cs$K, ncol(cs$Y), nrow(cs$Y), cs$alpha0,
            if (cs$sampled) " (start; sampled baseline)" else " (fixed)", cs$B0_kind,
            if (identical(cs$mu0, colMeans(cs$Y))) "the data's column means" else "0"))
cat(sprintf("seed %d: set.seed(seed), starting allocation trunc(runif(n, 0, K)), then %d sweeps (%d recorded), tentative %d, shadow %s, split-merge launches %s\n",
            cs$seed, cs$sweeps, cs$sweeps - cs$record_from, cs$tentative, cs$shadow, paste(cs$sm, collapse = "/")))
a <- audit_fit(cs)
if (!is.null(a$error)) stop("the fit stopped: ", a$error)
sc <- a$scores
if (!is.na(a$same_chain)) cat(sprintf("the probe's chain ends where torvane()'s fit ends: %s\n", a$same_chain))
print(summarise_fit(sc)[c("path", "scores", "max_err", "above_1e6", "above_1e8", "at_nu", "at_g", "at_size",
                          "at_error_growth", "max_nats")], row.names = FALSE, digits = 3)
print(own_guard(sc))
x <- sc[sc$err > above, ]
x <- x[order(-x$err), ]
cat(sprintf("\n%d scores above %g\n", nrow(x), above))
if (nrow(x)) {
  x$computed <- sprintf("%.17g", x$value)
  options(width = 250)
  print(head(x[c("sweep", "row", "path", "group", "size", "g", "nu", "error_growth", "error_bound",
                 "rotation_form", "guard", "exact_dec", "computed", "abs_err", "err")], 50),
        row.names = FALSE, digits = 4)
}
