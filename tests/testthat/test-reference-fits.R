test_that("fits repeat the recorded reference draws bit for bit", {
  ref <- readRDS(test_path("fixtures", "reference-fits.rds"))
  cases <- reference_cases()
  expect_setequal(names(cases), names(ref))
  for (name in names(cases)) expect_identical(cases[[name]](), ref[[name]], label = name)
})
