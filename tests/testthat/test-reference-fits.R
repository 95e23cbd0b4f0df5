# The dense multivariate Gaussian kernel with a sampled baseline updates B0 and mu0 through
# an eigen decomposition, symmetric inverses and Wishart and normal draws that go through
# the BLAS and LAPACK R is linked to. Their last bits differ between implementations (and
# OpenBLAS's with its number of threads), and a sampled baseline carries a difference from
# draw to draw: with OpenBLAS (1, 2 or 8 threads) in place of the reference BLAS each of
# these cases moves, by up to 1.3e-12 of a parameter draw's largest entry over 8 draws,
# while partitions, counts and every decision stay the same. Those cases are held to their
# partitions and counts exactly and to their continuous outputs within 1e-8 of each
# vector's or matrix's largest entry: 10^4 times that, and far below any change of a draw.
# Every other case, the dense kernel with fixed hyperparameters included (it builds its
# factors without BLAS or LAPACK), must repeat bit for bit.
blas_dependent <- function(name) grepl("(^|/)mgauss/.*/sampled$", name)

# Largest difference between two numeric structures of the same shape, relative to the
# largest entry of each vector or matrix.
max_rel_diff <- function(x, y) {
  if (is.list(x)) {
    if (!is.list(y) || length(x) != length(y) || !identical(names(x), names(y))) return(Inf)
    return(max(0, unlist(Map(max_rel_diff, x, y))))
  }
  if (!identical(dim(x), dim(y)) || length(x) != length(y) || !identical(is.na(x), is.na(y))) return(Inf)
  ok <- !is.na(x)
  if (!any(ok)) return(0)
  scale <- max(abs(x[ok]), abs(y[ok]))
  if (scale == 0) return(0)
  max(abs(x[ok] - y[ok])) / scale
}

test_that("fits repeat the recorded reference draws bit for bit", {
  ref <- readRDS(test_path("fixtures", "reference-fits.rds"))
  cases <- reference_cases()
  expect_setequal(names(cases), names(ref))
  exact <- c("c", "partitions", "n_pred_calls", "entropy", "max_excursions")
  for (name in names(cases)) {
    out <- cases[[name]]()
    if (!blas_dependent(name)) {
      expect_identical(out, ref[[name]], label = name)
      next
    }
    expect_identical(names(out), names(ref[[name]]), label = name)
    expect_identical(out[intersect(exact, names(out))], ref[[name]][intersect(exact, names(out))], label = name)
    rest <- setdiff(names(out), exact)
    expect_lt(max_rel_diff(out[rest], ref[[name]][rest]), 1e-8, label = name)
  }
})
