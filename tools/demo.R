# The demo job of `make demo`: a finite Gaussian mixture fitted by collapsed Gibbs
# sampling to the eruption durations of the Old Faithful geyser (bimodal).
suppressPackageStartupMessages(library(torvane))

y <- faithful$eruptions
model <- specify_model("Gaussian", mu0 = mean(y), lambda0 = 0.1, alpha0 = 2, beta0 = 0.5,
                       hyperpar_alpha = TRUE, a0 = 1, b0 = 1)
sampler <- specify_sampler(gibbs = TRUE)

set.seed(2026)
fit <- torvane(y, K = 2, model_spec = model, sampler_spec = sampler, n_iter = 2000,
               burnin = 1000, step = 0.25)

cat("\nObservations:", length(y), "\n")
cat("Model and sampler:", attr(fit, "specifics"), "\n")
final <- as.vector(fit$c) + 1
sizes <- tabulate(final, 2)
cat("Cluster sizes of the final allocation:", paste(sizes, collapse = ", "), "\n")
for (k in which(sizes > 0))
  cat(sprintf("  cluster %d: %3d eruptions, mean duration %.2f min\n", k, sizes[k], mean(y[final == k])))
cat(sprintf("Posterior mean of the log posterior trace: %.3f\n", mean(fit$log_p)))
