#include "driver/torvane.h"
#include "config/describe.h"
#include "config/readers.h"
#include "config/specification.h"
#include "driver/settings.h"

#include <cmath>
#include <string>

namespace {

// Number of observations: the rows of a matrix, else the length of the vector.
unsigned int count_observations(const Rcpp::RObject& data) {
  // A factor is stored as integers, so without this it would fit its level codes as
  // if they were measurements.
  if (Rf_isFactor(data))
    Rcpp::stop("'data' must be a numeric vector or matrix, not a factor: its integer codes name "
               "categories, they are not measurements.");
  if (Rf_isFrame(data))
    Rcpp::stop("'data' must be a numeric vector or matrix, not a data frame; use as.matrix() on its "
               "numeric columns.");
  const int type = TYPEOF(data);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rcpp::stop(std::string("'data' must be a numeric vector or matrix; it is of type ") +
               Rf_type2char(static_cast<SEXPTYPE>(type)) + ".");
  SEXP dim = Rf_getAttrib(data, R_DimSymbol);
  double n;
  if (!Rf_isNull(dim)) {
    n = Rcpp::IntegerVector(dim)[0];
  } else {
    n = static_cast<double>(Rf_xlength(data));
  }
  if (n < 1) Rcpp::stop("'data' holds no observations.");
  if (n >= 4294967296.0) Rcpp::stop("'data' holds more observations than this package can fit (2^32 - 1).");
  return static_cast<unsigned int>(n);
}

// Labels of the initial partition are 1-based. They must describe every observation
// and name a component that exists; a short, long or out-of-range partition would
// silently drop observations or fail deep inside the kernel.
arma::Col<unsigned int> given_allocation(const Rcpp::NumericVector& labels, const unsigned int& K,
                                         const unsigned int& n) {
  SEXP dim = Rf_getAttrib(labels, R_DimSymbol);
  if (!Rf_isNull(dim)) {
    Rcpp::IntegerVector d(dim);
    int big = 0;
    for (int v : d) big += (v > 1);
    if (big > 1) Rcpp::stop("'initial_partition' must be a vector of labels, not a matrix.");
  }
  if (static_cast<double>(labels.size()) != static_cast<double>(n))
    Rcpp::stop("'initial_partition' must hold one label per observation (n = " + std::to_string(n) +
               "); it has " + std::to_string(labels.size()) + ".");
  arma::Col<unsigned int> allocation(n);
  for (unsigned int i = 0; i < n; ++i) {
    const double v = labels[i];
    if (!std::isfinite(v) || v != std::floor(v))
      Rcpp::stop("'initial_partition' must hold whole-number labels; entry " + std::to_string(i + 1) + " is " +
                 format_number(v) + ".");
    if (K > 0 && !(v >= 1.0 && v <= static_cast<double>(K)))
      Rcpp::stop("'initial_partition' labels must lie in 1..K (K = " + std::to_string(K) + "); entry " +
                 std::to_string(i + 1) + " is " + format_number(v) + ".");
    if (K == 0 && !(v >= 1.0 && v <= 4294967296.0))
      Rcpp::stop("'initial_partition' labels must be whole numbers from 1 to 4294967296; entry " +
                 std::to_string(i + 1) + " is " + format_number(v) + ".");
    allocation[i] = static_cast<unsigned int>(v - 1.0);
  }
  return allocation;
}

}  // namespace

Rcpp::List torvane(const Rcpp::RObject& data, const unsigned int& K,
                   const Rcpp::Nullable<Rcpp::List>& model_spec,
                   const Rcpp::Nullable<Rcpp::List>& sampler_spec,
                   const Rcpp::Nullable<Rcpp::NumericVector>& initial_partition,
                   const unsigned int& n_iter, const unsigned int& burnin,
                   const unsigned int& thin, unsigned int n_updates,
                   const double& step, const bool& return_atoms,
                   const bool& return_partitions, const Rcpp::RObject& progress) {
  const unsigned int n = count_observations(data);
  const Rcpp::List model = model_spec.isNull() ? default_model_spec() : Rcpp::List(model_spec.get());
  const Rcpp::List sampler = sampler_spec.isNull() ? default_sampler_spec() : Rcpp::List(sampler_spec.get());

  // A hand-built list with a misspelt kernel usually lacks keys too; the name is the
  // fault to report first.
  std::string kernel;
  assign_str(kernel, spec_list(model, "model_spec"), "kernel", "partition");
  require_known_kernel(kernel);
  // The description is built after the chain; a list that lacks one of its keys is
  // refused now rather than after a finished run.
  check_description_keys(K, model, sampler);

  // progress checkpoints run one past the last iteration, so leave room for that
  if (static_cast<double>(n_iter) + static_cast<double>(burnin) > 4294967294.0)
    Rcpp::stop("'n_iter' + 'burnin' must not exceed 4294967294.");
  // The stored partitions form one n_iter x n matrix with 32-bit indices; refuse a
  // larger one now, by name, rather than after the initial draws with a size error.
  if (return_partitions && static_cast<double>(n_iter) * static_cast<double>(n) > 4294967295.0)
    Rcpp::stop("'return_partitions' would store n_iter x n = " + std::to_string(n_iter) + " x " +
               std::to_string(n) + " labels, more than one matrix can hold (4294967295); "
               "lower 'n_iter' or use 'thin'.");
  if (n_updates == 0) n_updates = n;

  fit_settings settings;
  settings.K = K;
  settings.n = n;
  settings.n_iter = n_iter;
  settings.burnin = burnin;
  settings.thin = thin;
  settings.n_updates = n_updates;
  settings.step = step;
  settings.return_atoms = return_atoms;
  settings.return_partitions = return_partitions;
  if (!progress.isNULL()) {
    settings.progress = progress;
    const unsigned int total = burnin + n_iter;
    settings.progress_every = total < 100 ? 1 : total / 100;
  }
  fit_data converted;
  Rcpp::List hyperpars;
  read_fit_settings(settings, converted, hyperpars, data, model, sampler);

  // Initial allocation: the fit's first random draws (only when K > 0 and none given).
  arma::Col<unsigned int> allocation;
  if (initial_partition.isNotNull()) {
    allocation = given_allocation(as_numeric_vector(initial_partition.get(), "initial_partition", nullptr,
                                                    "a numeric vector of labels"),
                                  K, n);
  } else if (K > 0) {
    allocation.set_size(n);
    const double Kd = static_cast<double>(K);
    for (unsigned int i = 0; i < n; ++i) allocation[i] = static_cast<unsigned int>(Rf_runif(0.0, Kd));
  } else {
    allocation.zeros(n);
  }

  fit_containers out;
  out.log_p.zeros(n_iter);
  out.n_pred_calls.zeros(n_iter);
  out.entropy.zeros(n_iter);
  if (K == 0) out.cluster_count.zeros(n_iter);
  if (return_partitions) out.partitions.zeros(n_iter, n);
  // one slot per stored iteration, filled in place (appending would copy the list
  // every time)
  if (return_atoms) out.atoms = Rcpp::List(static_cast<R_xlen_t>(n_iter));
  if (return_atoms && K == 0) out.atom_labels = Rcpp::List(static_cast<R_xlen_t>(n_iter));

  MCMC(settings, converted, allocation, out);

  Rcpp::List result;
  result.push_back(Rcpp::wrap(out.log_p), "log_p");
  result.push_back(Rcpp::wrap(out.n_pred_calls), "n_pred_calls");
  result.push_back(Rcpp::wrap(out.entropy), "entropy");
  if (K == 0) result.push_back(Rcpp::wrap(out.cluster_count), "K");
  result.push_back(hyperpars, "hyperpars");
  if (!out.acceptance_rates.is_empty()) result.push_back(Rcpp::wrap(out.acceptance_rates), "acceptance_rates");
  if (!out.max_excursions.is_empty()) result.push_back(Rcpp::wrap(out.max_excursions), "max_excursions");
  if (return_partitions) {
    result.push_back(Rcpp::wrap(out.partitions), "c");
  } else {
    result.push_back(Rcpp::wrap(allocation), "c");
  }
  if (return_atoms) result.push_back(out.atoms, "atoms");
  if (settings.return_weights) result.push_back(Rcpp::wrap(out.weights), "weights");
  result.push_back(data, "y");

  unsigned int D = 0;
  if (kernel == "MGaussian" || kernel == "MBernoulli") {
    SEXP dim = Rf_getAttrib(data, R_DimSymbol);
    if (!Rf_isNull(dim) && Rf_length(dim) >= 2) D = static_cast<unsigned int>(Rcpp::IntegerVector(dim)[1]);
  }
  result.attr("specifics") = Rcpp::CharacterVector::create(describe_sampler(K, D, n_updates, model, sampler));
  // What the summaries read beside the elements, recorded without a random number:
  // the chain's lengths, and for Pitman-Yor fits whether the warm-up (which stores
  // nothing) ever left the starting clusters and how each draw's slots are labelled.
  result.attr("iterations") = Rcpp::NumericVector::create(
      Rcpp::Named("n_iter") = n_iter, Rcpp::Named("burnin") = burnin, Rcpp::Named("thin") = thin,
      Rcpp::Named("n_updates") = n_updates);
  if (K == 0) result.attr("max_K_warmup") = static_cast<double>(out.warmup_max_clusters);
  if (return_atoms && K == 0) result.attr("atom_labels") = out.atom_labels;
  result.attr("class") = Rcpp::CharacterVector::create("torvane");
  return result;
}
