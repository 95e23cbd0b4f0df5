# Milliseconds per sweep of the finite collapsed Gibbs chain (Gaussian kernel with
# unknown variance), next to bayesm::rnmixGibbs on the same data, and next to the
# floor of a collapsed Gibbs move: K log-predictive scores plus a Gumbel-max draw
# (K uniforms, 2K logarithms) per observation, timed in a bare C++ loop.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_gibbs.R)
suppressPackageStartupMessages({
  library(torvane)
  library(bayesm)
  library(Rcpp)
})

# The floor: per move one index draw, K Student-t predictive scores in the kernel's
# cached form (a constant per component, one log per score) and the Gumbel-max draw.
cppFunction('
double gibbs_floor(int n, int K, int sweeps) {
  std::vector<double> c(K), a(K), b(K), l(K), m(K), w(K);
  for (int k = 0; k < K; ++k) { c[k] = -0.1 * k; a[k] = 2.0 + k; b[k] = 1.0 + k; l[k] = 3.0 + k; m[k] = 0.1 * k; }
  double acc = 0.0;
  for (int s = 0; s < sweeps; ++s) {
    for (int u = 0; u < n; ++u) {
      const double x = R::runif(0.0, n) * 1e-3;
      for (int k = 0; k < K; ++k) {
        const double d = 1.0 / l[k] + 1.0, e = x - m[k];
        w[k] = c[k] - (a[k] + 0.5) * std::log(0.5 * e * e / d / b[k] + 1.0);
      }
      int best = 0; double top = -INFINITY;
      for (int k = 0; k < K; ++k) {
        const double z = w[k] - std::log(-std::log(R::runif(0.0, 1.0)));
        if (z > top) { top = z; best = k; }
      }
      acc += best;
    }
  }
  return acc;
}')

time_per_sweep <- function(f, sweeps) {
  t <- system.time(f(sweeps))[["elapsed"]]
  1000 * t / sweeps
}

set.seed(1)
rows <- list()
for (n in c(1e3, 1e4, 1e5)) {
  y <- c(rnorm(n * 0.3, -2, 0.7), rnorm(n * 0.4, 0.5, 1), rnorm(n - n * 0.7, 3, 0.5))
  for (K in c(3, 10)) {
    sweeps <- max(5, round(3e6 / (n * K)))
    model <- specify_model("Gaussian", alpha = rep(1, K), mu0 = 0, lambda0 = 0.1, alpha0 = 2, beta0 = 1)
    tv <- time_per_sweep(function(s) torvane(y, K, model_spec = model,
                                             sampler_spec = specify_sampler(gibbs = TRUE),
                                             n_iter = s, burnin = 0, step = 0), sweeps)
    fl <- time_per_sweep(function(s) gibbs_floor(n, K, s), sweeps)
    bm_sweeps <- max(5, round(sweeps / 4))
    bm <- time_per_sweep(function(s) capture.output(
      rnmixGibbs(Data = list(y = matrix(y)), Prior = list(ncomp = K),
                 Mcmc = list(R = s, keep = 1, nprint = 0))), bm_sweeps)
    rows[[length(rows) + 1]] <- data.frame(n = n, K = K, torvane_ms = tv, floor_ms = fl,
                                           torvane_vs_floor = tv / fl, bayesm_ms = bm,
                                           bayesm_vs_torvane = bm / tv)
  }
}
res <- do.call(rbind, rows)
cat("Finite Gibbs sweep, Gaussian kernel with unknown variance (ms per sweep)\n")
print(format(res, digits = 3), row.names = FALSE)
