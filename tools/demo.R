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

# A simulated check: data drawn from a three-component Gaussian mixture with
# generate_data(), fitted with the same model; the fitted co-clustering matrix is
# compared with the true groups.
sim_model <- specify_model("Gaussian", alpha = c(2, 2, 2), mu0 = 0, lambda0 = 0.02, alpha0 = 4,
                           beta0 = 2)
set.seed(10)
sim <- generate_data(150, 3, sim_model)
groups <- as.vector(sim$groups)
fit_sim <- torvane(sim$y, K = 3, model_spec = sim_model, sampler_spec = sampler, n_iter = 1000,
                   burnin = 500, step = 0, return_partitions = TRUE)
S <- compute_similarity_matrix(fit_sim$c)
truth <- outer(groups, groups, "==") * 1
off <- row(S) != col(S)
cat("\nSimulated data:", length(groups), "observations in true groups of sizes",
    paste(tabulate(groups), collapse = ", "), "\n")
cat(sprintf("Co-clustering matrix vs true groups: mean absolute difference %.3f over %d pairs;\n",
            mean(abs(S - truth)[off]) , sum(off) / 2))
cat(sprintf("  pairs placed as in the truth (frequency on the right side of 1/2): %.1f%%\n",
            100 * mean((S[off] > 0.5) == (truth[off] == 1))))
