/*
 * Builds the readable summary of a fit's model and sampler from K, D, the update count and the two
 * spec lists. K > 0 is read as a finite mixture and K = 0 as a Pitman-Yor one; the kernel name
 * picks the kernel sentence, and each flag that is read decides which further keys are read. Every
 * key goes through required_element by way of the small readers below, so a missing one stops with
 * its name and list. check_description_keys calls the same function early, so the same key fails
 * before a chain runs.
 */
#include "config/describe.h"
#include "config/readers.h"

#include <climits>
#include <cmath>

namespace {

// "xi" is written with three truncated (not rounded) digits after the point.
std::string format_rate(const double& xi) {
  // NaN fails both comparisons and lands here, as does anything outside the int range that the
  // cast below could not hold; std::to_string then writes six rounded decimals instead.
  if (!(xi > static_cast<double>(INT_MIN) - 1.0 && xi < static_cast<double>(INT_MAX) + 1.0))
    return std::to_string(xi);
  // The cast truncates toward zero, so 3.9 gives whole 3 and a fraction of 0.9.
  const int whole = static_cast<int>(xi);
  std::string text = std::to_string(whole) + ".";
  double f = xi - whole;
  // Each pass shifts the next digit above the point and keeps only the last digit of the truncated
  // value; for 0.12345, f runs 1.2345, 12.345, 123.45 and gives the digits 1, 2 and 3, so "0.123".
  for (int k = 0; k < 3; ++k) {
    f *= 10.0;
    text += std::to_string(static_cast<long long>(f) % 10);
  }
  return text;
}

// The description reads its keys without fallbacks: a key that the flags call for
// must be there, and a missing one is named with its list.
bool read_flag(const spec_list& list, const char* key) {
  return as_flag(required_element(list, key), key, list.arg);
}

double read_number(const spec_list& list, const char* key) {
  return as_number(required_element(list, key), key, list.arg);
}

unsigned int read_unsigned(const spec_list& list, const char* key) {
  return as_checked_unsigned(required_element(list, key), key, list.arg);
}

}  // namespace

std::string describe_sampler(const unsigned int& K, const unsigned int& D,
                             const unsigned int& n_updates, const Rcpp::List& model_spec,
                             const Rcpp::List& sampler_spec) {
  const spec_list model(model_spec, "model_spec", "specify_model()");
  const spec_list sampler(sampler_spec, "sampler_spec", "specify_sampler()");
  // These four keys are read on every call, whatever the kernel and K.
  const std::string kernel = as_text(required_element(model, "kernel"), "kernel", model.arg);
  const bool hyperpar_alpha = read_flag(model, "hyperpar_alpha");
  const bool hyperpar_delta = read_flag(model, "hyperpar_delta");
  const bool hyperpar_baseline = read_flag(model, "hyperpar_baseline");

  std::string text;
  if (K > 0) {
    text += "Finite mixture model with K = " + std::to_string(K) + " components";
  } else {
    text += "Pitman-Yor mixture model";
  }

  if (kernel == "Gaussian") {
    text += ", using a Gaussian kernel";
    // sigma2 is only tested for presence, never fetched through required_element, so its absence
    // selects the unknown-variance text rather than an error.
    text += model_spec.containsElementNamed("sigma2") ? " with known variance"
                                                      : " with unknown variance";
  } else if (kernel == "MGaussian") {
    text += ", using a multivariate Gaussian kernel";
    text += " in D = " + std::to_string(D) + " dimensions";
    // dense is read only for the MGaussian kernel, and it takes precedence over a present sigma2.
    if (read_flag(model, "dense")) {
      text += " with an unknown unstructured covariance matrix";
    } else if (model_spec.containsElementNamed("sigma2")) {
      text += " with known spherical covariance";
    } else {
      text += " with an unknown diagonal covariance matrix";
    }
  } else if (kernel == "Poisson") {
    text += ", using a Poisson kernel";
  } else if (kernel == "Binomial") {
    text += ", using a Binomial kernel";
  } else if (kernel == "MBernoulli") {
    text += ", using a multivariate Bernoulli kernel";
    text += " in D = " + std::to_string(D) + " dimensions";
  } else {
    text += ", using no kernel (prior partition model)";
  }
  text += ". ";

  if (K > 0 && hyperpar_alpha) {
    // b0 is read before a0, so when both are missing b0 is the one reported.
    const double b0 = read_number(model, "b0");
    const double a0 = read_number(model, "a0");
    text += "\nThe Dirichlet distribution is symmetric and a Ga(" + std::to_string(a0) + "," +
            std::to_string(b0) + ") hyperprior is specified for the concentration parameter. ";
  }
  if (K == 0 && hyperpar_alpha) {
    const double b0 = read_number(model, "b0");
    const double a0 = read_number(model, "a0");
    text += "\nThe concentration parameter is assigned a uniform prior over (" +
            std::to_string(a0) + "," + std::to_string(b0) + ").";
  }
  // The bounds are read only for Pitman-Yor; a finite model's hyperpar_delta flag leads to no
  // further reads.
  if (K == 0 && hyperpar_delta) {
    const double upr = read_number(model, "upr_bound");
    const double lwr = read_number(model, "lwr_bound");
    text += "\nThe discount parameter is assigned a uniform prior over (" +
            std::to_string(lwr) + "," + std::to_string(upr) + ").";
  }
  if (hyperpar_baseline) text += "\nA hyperprior is specified for the baseline distribution. ";

  // All five sampler flags are read before any branch, so each must be present even where gibbs
  // leaves the others out of the text.
  const bool reversible = read_flag(sampler, "reversible");
  const bool informed = read_flag(sampler, "informed");
  const bool gibbs = read_flag(sampler, "gibbs");
  const bool SAM = read_flag(sampler, "SAM");
  const bool NUSAMS = read_flag(sampler, "NUSAMS");

  if (gibbs) {
    text += "\nThe MCMC algorithm uses Gibbs sampling";
  } else {
    text += "\nThe MCMC algorithm uses a ";
    if (reversible) {
      text += "reversible allocation sampler";
    } else {
      // s and xi are needed only on the non-reversible path; "modified" needs s positive and a
      // finite mixture.
      const double s = read_number(sampler, "s");
      if (s > 0 && K > 0) text += "modified ";
      text += "non-reversible allocation sampler";
      const double xi = read_number(sampler, "xi");
      text += " (with refreshment rate " + format_rate(xi) + " every full data scan)";
    }
  }
  if (informed) {
    const unsigned int m = read_unsigned(sampler, "m");
    const unsigned int g = read_unsigned(sampler, "g");
    text += "\nLocal updates use an informed random-neighborhood proposal";
    text += " with a neighborhood of size at most m = " + std::to_string(m);
    // g codes the balancing function: 0 is square-root, 1 is Metropolis, and any other value is
    // Barker.
    if (g == 0) {
      text += " and the square-root balancing function";
    } else if (g == 1) {
      text += " and the Metropolis balancing function";
    } else {
      text += " and the Barker balancing function";
    }
  }
  text += ". ";

  // The split-merge text places the updates after the local ones for Pitman-Yor and before them
  // for a finite mixture; NUSAMS, though always read, adds text only when SAM is on.
  if (SAM && K == 0) {
    const unsigned int n_restricted_steps = read_unsigned(sampler, "n_restricted_steps");
    const unsigned int thin_SAM = read_unsigned(sampler, "thin_SAM");
    text += "\nAfter " + std::to_string(n_updates) + " local updates, " +
            std::to_string(thin_SAM) + " Split and Merge updates using " +
            std::to_string(n_restricted_steps) + " restricted steps are performed. ";
    if (NUSAMS)
      text += "\nNon-uniform weights are used to select the groups to be either splitted or merge.";
  }
  if (SAM && K > 0) {
    const unsigned int n_restricted_steps = read_unsigned(sampler, "n_restricted_steps");
    const unsigned int thin_SAM = read_unsigned(sampler, "thin_SAM");
    text += "\nBefore " + std::to_string(n_updates) + " local updates, " + std::to_string(thin_SAM) +
            " Split and Merge updates using " + std::to_string(n_restricted_steps) +
            " restricted steps are performed: a split into an empty component, a merge that leaves one empty, "
            "or a reallocation of two components' members between them. ";
    if (NUSAMS) text += "\nNon-uniform weights are used to select the pair of observations that launches each.";
  }
  return text;
}

// D and n_updates are passed as zero because they only appear as numbers in the text and decide no
// read.
void check_description_keys(const unsigned int& K, const Rcpp::List& model_spec,
                            const Rcpp::List& sampler_spec) {
  // The description reads exactly the keys it needs, in its own order, so running it
  // now reports the same missing key the finished fit would.
  (void)describe_sampler(K, 0u, 0u, model_spec, sampler_spec);
}
