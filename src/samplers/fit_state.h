#pragma once
#include <RcppArmadillo.h>

#include <string>
#include <unordered_map>
#include <vector>

// Everything a fit reads from its two specification lists, read once (with the
// fallbacks of the list readers) and then handed down by value or reference. No
// chain, move or kernel reads a specification list again.

// The kernel class a fit uses, chosen from "kernel", "dense" and the presence of
// "sigma2" in the model list.
enum class kernel_choice { partition, gauss1, gauss2, poisson, binomial, mbernoulli, mgauss, mgauss1, mgauss2 };

struct fit_settings {
  // fit arguments
  unsigned int K = 0;          // 0: Pitman-Yor mixture
  unsigned int n = 0;          // number of observations
  unsigned int n_iter = 0, burnin = 0, thin = 1, n_updates = 0;
  double step = 0.0;
  bool return_atoms = false, return_partitions = false;
  // An R function told how many iterations the chain has done, every
  // progress_every iterations and after the last one (several chains feed one
  // progress bar this way); R_NilValue, the default, for none. It draws nothing from
  // the chain's random number stream.
  Rcpp::RObject progress;
  unsigned int progress_every = 0;

  // common model settings
  std::string kernel;
  kernel_choice choice = kernel_choice::partition;
  bool hyperpar_alpha = false, hyperpar_delta = false, hyperpar_baseline = false;
  arma::Col<double> alpha_vec;  // K > 0: Dirichlet parameters
  double alpha = 1.0;           // K = 0: concentration
  double delta = 0.0;
  double a0 = 0.01, b0 = 15.0, lwr_bound = 0.0, upr_bound = 1.0;

  // sampler settings
  bool gibbs = false, reversible = false, informed = false, SAM = false, NUSAMS = false;
  double scale = 0.5;
  unsigned int slice_max_iter = 10;
  double xi = 0.5, s = 0.0;
  unsigned int m = 20, g = 0, n_restricted_steps = 0, thin_SAM = 1;
  // User pair weights (split-and-merge moves only). A Nullable does not protect
  // what it points to, and an integer matrix is converted into a fresh object, so the
  // converted matrix is held (protected) by NU_weights_store for the whole fit.
  Rcpp::Nullable<Rcpp::NumericMatrix> NU_weights;
  Rcpp::RObject NU_weights_store;
  bool return_weights = false;

  // kernel-specific settings (those of the chosen kernel are read; the rest keep
  // these values and are not used)
  double mu0 = 0.1, lambda0 = 0.1, sigma2 = 1.0, alpha0 = 0.01, beta0 = 0.01;
  double m0 = 0.0, V0 = 100.0, L1 = 0.1, L2 = 0.1, A1 = 0.1, A2 = 0.1, B1 = 0.1, B2 = 0.1;
  // multivariate Gaussian kernels ("MGaussian"): D-vectors and D x D matrices
  bool dense = true;
  arma::Col<double> mu0_vec, m0_vec;   // baseline mean and the prior mean of mu0
  arma::Mat<double> B0, Psi0;          // dense: Wishart scale and its hyperprior scale
  double nu0 = 0.1;
};

// The data in the form the chosen kernel takes. Kernels keep references into this
// object, so it must outlive the kernel (it lives in the main fitting function).
struct fit_data {
  arma::Col<double> y;                 // "Gaussian"
  arma::Col<unsigned int> counts;      // "Poisson"
  arma::Col<unsigned int> successes;   // "Binomial"
  arma::Col<unsigned int> trials;      // "Binomial"
  arma::Mat<unsigned int> binary;      // "MBernoulli", n x D
  arma::Mat<double> X;                 // "MGaussian", n x D, one observation per row
  unsigned int D = 0;
};

// The per-iteration outputs of a fit, owned by the main fitting function and
// filled in place by the chain. Predictive-call counts are doubles: a single
// iteration can make more than 2^32 predictive evaluations (thin x n_updates x K).
struct fit_containers {
  arma::Col<double> log_p;
  arma::Col<double> n_pred_calls;
  arma::Col<double> entropy;
  arma::Col<unsigned int> cluster_count;   // Pitman-Yor fits only
  arma::Mat<double> acceptance_rates;
  arma::Col<unsigned int> max_excursions;
  arma::Mat<unsigned int> partitions;
  Rcpp::List atoms;
  // Pitman-Yor fits returning atoms: for each stored draw, the cluster label (as in
  // the allocation) of each component slot, so that draws line up with partitions.
  // Sized to n_iter by the main fitting function; left empty, nothing is recorded.
  Rcpp::List atom_labels;
  // Pitman-Yor fits: the largest number of clusters at the start of the chain and
  // after every warm-up iteration (the stored iterations are in cluster_count).
  unsigned int warmup_max_clusters = 0;
  // "return_weights": the split-and-merge pair frequencies learnt in the warm-up,
  // pair (k, l) at row k, column l < k (n x n, only when asked for).
  arma::Mat<double> weights;
};

// What a chain reads and fills: the fit's settings, data and containers, the
// allocation, the member lists and progress checkpoints, and the Pitman-Yor label
// bookkeeping. Built by the driver, handed to the chain of the constructed kernel.
struct chain_context {
  const fit_settings& settings;
  const fit_data& data;
  arma::Col<unsigned int>& allocation;
  fit_containers& out;
  std::vector<std::vector<unsigned int>>& cluster_members;
  arma::Col<unsigned int>& warmup_checkpoints;
  const arma::Col<unsigned int>& sampling_checkpoints;
  double refresh_rate;
  // Pitman-Yor fits: label maps and free labels (filled by the kernel constructor),
  // and the learnt split-and-merge pair frequencies (n x n when "return_weights" is
  // honoured, else empty).
  std::unordered_map<unsigned int, unsigned int>& label2atom;
  std::unordered_map<unsigned int, unsigned int>& atom2label;
  std::vector<unsigned int>& free_labels;
  arma::Mat<double>& pair_weights;
};
