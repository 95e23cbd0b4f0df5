# Thin wrappers of the package's eight compiled routines. Argument checking and
# conversion happen in the compiled code, so these only fix names and defaults (and
# hand several chains to R/chains.R).

torvane <- function(data, K, model_spec = NULL, sampler_spec = NULL,
                    initial_partition = NULL, n_iter = 1000, burnin = 1000, thin = 1,
                    n_updates = 0, step = 0.1, return_atoms = FALSE,
                    return_partitions = FALSE, chains = 1) {
  chains <- check_chains(chains)
  if (chains == 1L) {
    if (is.list(initial_partition) && !is.data.frame(initial_partition)) {
      if (length(initial_partition) != 1L)
        stop("'initial_partition' as a list must give one start per chain (1); it has ",
             length(initial_partition), ".", call. = FALSE)
      initial_partition <- initial_partition[[1L]]
    }
    return(.Call(`_torvane_torvane`, data, K, model_spec, sampler_spec, initial_partition,
                 n_iter, burnin, thin, n_updates, step, return_atoms, return_partitions))
  }
  run_chains(match.call(), chains, data, K, model_spec, sampler_spec, initial_partition, n_iter,
             burnin, thin, n_updates, step, return_atoms, return_partitions)
}

kernel_names <- c("Gaussian", "MGaussian", "Poisson", "Binomial", "MBernoulli", "partition")

specify_model <- function(kernel = "Gaussian", alpha = NULL, delta = 0,
                          hyperpar_alpha = FALSE, hyperpar_delta = FALSE,
                          a0 = 0.01, b0 = 15, lwr_bound = 0, upr_bound = 1,
                          mu0 = NULL, lambda0 = 0.01, sigma2 = NULL,
                          alpha0 = 0.01, beta0 = 0.01, dense = FALSE, B0 = NULL,
                          hyperpar_baseline = FALSE, m0 = NULL, V0 = 10,
                          L1 = 0.1, L2 = 0.1, A1 = 0.1, A2 = 0.1, B1 = 0.1, B2 = 0.1,
                          nu0 = 0.1, Psi0 = NULL) {
  # Any other name would fit the model without likelihood, silently. (A value that is
  # not one string is left to the conversion, which names its type and length.)
  if (is.character(kernel) && length(kernel) == 1L && !(kernel %in% kernel_names))
    stop("'kernel' must be one of ", paste0('"', kernel_names, '"', collapse = ", "), "; it is \"",
         kernel, "\".", call. = FALSE)
  .Call(`_torvane_specify_model`, kernel, alpha, delta, hyperpar_alpha, hyperpar_delta,
        a0, b0, lwr_bound, upr_bound, mu0, lambda0, sigma2, alpha0, beta0, dense, B0,
        hyperpar_baseline, m0, V0, L1, L2, A1, A2, B1, B2, nu0, Psi0)
}

specify_sampler <- function(reversible = FALSE, informed = FALSE, gibbs = FALSE,
                            SAM = FALSE, NUSAMS = FALSE, xi = 0.5, s = 0, m = 20,
                            g = 0, n_restricted_steps = 0, thin_SAM = 1,
                            NU_weights = NULL, return_weights = FALSE,
                            slice_max_iter = 10, scale = 0.5) {
  .Call(`_torvane_specify_sampler`, reversible, informed, gibbs, SAM, NUSAMS, xi, s, m,
        g, n_restricted_steps, thin_SAM, NU_weights, return_weights, slice_max_iter,
        scale)
}

priorK <- function(alpha, delta, n) {
  .Call(`_torvane_priorK`, alpha, delta, n)
}

compute_similarity_matrix <- function(partitions) {
  if (inherits(partitions, "torvane_chains")) partitions <- stored_partitions(partitions)
  if (is.data.frame(partitions)) partitions <- as.matrix(partitions)
  # the n x n result, and the labels read twice (as 32- and as 16-bit integers); above
  # 65535 observations the compiled code refuses whatever the memory
  if (is.matrix(partitions) && ncol(partitions) <= 65535) {
    n <- ncol(partitions)
    check_memory(8 * n^2 + 6 * nrow(partitions) * n,
                 sprintf("The %s x %s similarity matrix", format(n, big.mark = ","), format(n, big.mark = ",")),
                 paste("Take a subsample of the observations (columns); plot(fit, type = \"similarity\") draws",
                       "a sample of them stratified by the estimated clusters."))
  }
  .Call(`_torvane_compute_similarity_matrix`, partitions)
}

posterior_density1 <- function(draw, hyperpars, grid, dim) {
  .Call(`_torvane_posterior_density1`, draw, hyperpars, grid, dim)
}

posterior_density2 <- function(draw, hyperpars, x_grid, y_grid, d1, d2) {
  .Call(`_torvane_posterior_density2`, draw, hyperpars, x_grid, y_grid, d1, d2)
}

generate_data <- function(n, K, model = NULL, D = 1, mean_trials = 10) {
  .Call(`_torvane_generate_data`, n, K, model, D, mean_trials)
}
