test_that("fits repeat the recorded reference draws", {
  ref <- readRDS(test_path("fixtures", "reference-fits.rds"))
  cases <- reference_cases()
  expect_setequal(names(cases), names(ref))
  for (name in names(cases)) {
    out <- cases[[name]]()
    expect_identical(reference_mismatch(out, ref[[name]]), character(0), label = name)
  }
})

test_that("the comparison of reference draws tells a changed draw from moved last bits", {
  ref <- readRDS(test_path("fixtures", "reference-fits.rds"))
  fixed <- ref[["gauss2/reversible/fixed"]]     # partitions and acceptance rates
  sampled <- ref[["mgauss/gibbs/sampled"]]      # parameter draws
  scale_one <- function(x, i, by) { x[i] <- x[i] * by; x }
  cases <- list(
    # what a changed draw does: caught in both modes
    list("one allocation in one stored partition", fixed, "c",
         function(x) { x[3, 7] <- (x[3, 7] + 1) %% 3; x }, FALSE, FALSE),
    list("log_p scaled by 1 + 1e-6 in one draw", fixed, "log_p", function(x) scale_one(x, 5, 1 + 1e-6), FALSE, FALSE),
    list("one mean entry scaled by 1 + 1e-6", sampled, "atoms",
         function(x) { x[[4]]$mu[2, 1] <- x[[4]]$mu[2, 1] * (1 + 1e-6); x }, FALSE, FALSE),
    list("one more predictive call", fixed, "n_pred_calls", function(x) { x[8] <- x[8] + 1; x }, FALSE, FALSE),
    list("a missing parameter draw", sampled, "atoms", function(x) { x[[8]]$B0 <- NULL; x }, FALSE, FALSE),
    list("a draw turned NaN", fixed, "log_p", function(x) { x[2] <- NaN; x }, FALSE, FALSE),
    # what another compiler or BLAS does: caught only where draws must repeat bit for bit
    list("log_p scaled by 1 + 1e-13 in one draw", fixed, "log_p", function(x) scale_one(x, 5, 1 + 1e-13), TRUE, FALSE),
    list("acceptance rates moved by 1e-13", fixed, "acceptance_rates", function(x) x * (1 + 1e-13), TRUE, FALSE),
    list("entropy moved in its last bit", fixed, "entropy", function(x) scale_one(x, 1, 1 + 2^-52), TRUE, FALSE),
    list("one precision matrix moved by 1e-13", sampled, "atoms",
         function(x) { x[[2]]$Prec <- x[[2]]$Prec * (1 + 1e-13); x }, TRUE, FALSE))
  for (cs in cases) {
    changed <- cs[[2]]
    changed[[cs[[3]]]] <- cs[[4]](changed[[cs[[3]]]])
    expect_false(identical(changed, cs[[2]]), label = cs[[1]])
    tolerant <- reference_mismatch(changed, cs[[2]], exact = FALSE)
    if (cs[[5]]) expect_identical(tolerant, character(0), label = cs[[1]])
    else expect_match(tolerant, paste0("^", cs[[3]], " "), label = cs[[1]])
    expect_match(reference_mismatch(changed, cs[[2]], exact = TRUE), paste0("^", cs[[3]], " "), label = cs[[1]])
  }
  expect_identical(reference_mismatch(fixed, fixed, exact = TRUE), character(0))
  expect_match(reference_mismatch(fixed[-2], fixed, exact = FALSE), "^outputs .* where .* were recorded$")
})
