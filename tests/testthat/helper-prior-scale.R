# Fits that put their data far off the prior's scale on purpose (tests of the arithmetic
# far from mu0, at spreads near the ends of double range, at extreme B0 or alpha0) warn
# that the prior may hide the groups. There the warning is expected: these let it pass
# silently and keep every other warning.
off_prior_scale <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("off the scale the prior expects", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
  })
}
torvane_off_scale <- function(...) off_prior_scale(torvane(...))
