# The demo job of `make demo`: a finite Gaussian mixture fitted by collapsed Gibbs
# sampling to the eruption durations of the Old Faithful geyser (bimodal), a check on
# simulated data, and a Pitman-Yor mixture of the same durations.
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

# The number of groups left open: a Pitman-Yor mixture (K = 0) on the same eruptions,
# collapsed Gibbs sweeps with split-and-merge moves, next to the prior of the number
# of clusters that the same concentration and discount imply.
py_model <- specify_model("Gaussian", alpha = 1, delta = 0.1, mu0 = mean(y), lambda0 = 0.1, alpha0 = 2,
                          beta0 = 0.5)
set.seed(7)
fit_py <- torvane(y, K = 0, model_spec = py_model,
                  sampler_spec = specify_sampler(gibbs = TRUE, SAM = TRUE, thin_SAM = 2),
                  n_iter = 2000, burnin = 1000, step = 0, return_partitions = TRUE)
post_k <- table(factor(as.vector(fit_py$K), levels = 1:8)) / length(fit_py$K)
prior_k <- priorK(1, 0.1, length(y))[1:8]
cat("\nPitman-Yor mixture (alpha = 1, discount = 0.1) of the eruptions, split-and-merge moves:\n")
tab <- rbind(`prior P(K = k)` = prior_k, `posterior P(K = k)` = as.vector(post_k))
colnames(tab) <- paste0("k=", 1:8)
print(round(tab, 3))
# The number of clusters counts every cluster, however small; the sizes of the largest
# clusters of each draw say how many groups hold the eruptions.
sizes_py <- t(apply(fit_py$c, 1, function(p) sort(tabulate(match(p, unique(p))), decreasing = TRUE)[1:4]))
sizes_py[is.na(sizes_py)] <- 0
mean_sizes <- colMeans(sizes_py)
mode_k <- as.integer(names(which.max(post_k)))
cat(sprintf("The mode k = %d is not %d groups: a draw's largest clusters hold on average %s (the rest %.0f) of the %d eruptions.\n",
            mode_k, mode_k, paste(sprintf("%.0f", mean_sizes), collapse = ", "), length(y) - sum(mean_sizes), length(y)))
cat(sprintf("Split and merge acceptance rates: %.3f, %.3f\n",
            mean(fit_py$acceptance_rates[, 1], na.rm = TRUE), mean(fit_py$acceptance_rates[, 2], na.rm = TRUE)))
