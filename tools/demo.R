# The demo job of `make demo`: shows the default model and sampler specifications.
suppressPackageStartupMessages(library(torvane))
cat("Default model specification:\n")
str(specify_model())
cat("\nDefault sampler specification:\n")
str(specify_sampler())
