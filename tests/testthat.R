library(testthat)
library(torvane)
test_check("torvane")
