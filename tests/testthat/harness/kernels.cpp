/*
 * Exposes kernel test entry points to R. Each exported h_ function takes a class name and a
 * parameter list, dispatches through with_shim or with_inf_shim to a shim type, and calls a
 * generic suite routine templated on that shim. Each shim tells the suite how to build its kernel
 * from the list, which per-component statistics to report, and which baseline values to write back
 * into the list. The infinite variants also receive the fixture's label2atom, atom2label and
 * free_labels. The later functions drive slice_sampler against fixed one-dimensional log
 * densities, expose the budget and start checks, and set Gauss2's approximate scores beside its
 * exact ones.
 */
#include <RcppArmadillo.h>

#include "kernels/gauss1.h"
#include "kernels/gauss2.h"
#include "kernels/partition.h"
#include "kernels/slice_sampler.h"
#include "kernel_suite.h"

// ------------------------------------------------------------------ shims

namespace {  // harness-local types: other harness files are linked into the same library

// A length-1 alpha with K > 1 is spread into K equal entries, so alpha = 2 with K = 3 gives (2, 2,
// 2). Any other length, or K = 1, returns the vector unchanged, so a length that does not match K
// reaches the kernel constructor as given.
static arma::Col<double> finite_alpha(const Rcpp::List& par, const unsigned int& K) {
  arma::Col<double> a = Rcpp::as<arma::Col<double>>(par["alpha"]);
  if (a.n_elem == 1 && K > 1) a = arma::Col<double>(K, arma::fill::value(a(0)));
  return a;
}

// Each macro declares a const local named after the parameter and reads the list entry of that
// same name, the second with fallback fb. Both need a variable called par in scope.
#define H_FLAG(name) const bool name = par_flag(par, #name)
#define H_NUM(name, fb) const double name = par_num(par, #name, fb)

// The finite Partition kernel is built on the fixture's cluster_members and allocation. Its stats
// report only the component size, and it exports no baseline values.
struct Partition_shim {
  using kernel = Partition;
  static constexpr bool infinite = false;
  static void make(kernel_fixture<Partition_shim>& f, const Rcpp::List& par) {
    // K falls back to 1. The cast truncates toward zero, so a K of 2.9 in the list gives 2.
    const unsigned int K = static_cast<unsigned int>(par_num(par, "K", 1));
    const arma::Col<double> alpha = finite_alpha(par, K);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 1); H_NUM(b0, 1); H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    // reset replaces any kernel the fixture already holds. The argument order must match the
    // Partition constructor exactly, since many arguments share the type bool or double.
    f.kern.reset(new Partition(f.cluster_members, K, alpha, f.allocation, gibbs, hyperpar_alpha, hyperpar_baseline,
                               a0, b0, scale, slice_max_iter));
  }
  // Finite kernels index atom_sizes with (), while the infinite shims below use [].
  static arma::vec stats(const Partition& k, unsigned int j) { return arma::vec{k.atom_sizes(j)}; }
  static void export_baseline(const Partition&, Rcpp::List&) {}
};

// Unlike the finite shim, alpha and delta are scalars here, and the label bookkeeping of the
// fixture is handed to the kernel. The fallbacks also differ: a0 0, b0 10, and bounds 0 and 1.
struct inf_Partition_shim {
  using kernel = inf_Partition;
  static constexpr bool infinite = true;
  static void make(kernel_fixture<inf_Partition_shim>& f, const Rcpp::List& par) {
    H_NUM(alpha, 1); H_NUM(delta, 0);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_delta); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 0); H_NUM(b0, 10); H_NUM(lwr_bound, 0); H_NUM(upr_bound, 1); H_NUM(scale, 0.5);
    H_NUM(slice_max_iter, 10);
    f.kern.reset(new inf_Partition(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, alpha, delta,
                                   f.allocation, gibbs, hyperpar_alpha, hyperpar_delta, hyperpar_baseline, a0, b0,
                                   lwr_bound, upr_bound, scale, slice_max_iter));
  }
  static arma::vec stats(const inf_Partition& k, unsigned int j) { return arma::vec{k.atom_sizes[j]}; }
  static void export_baseline(const inf_Partition&, Rcpp::List&) {}
};

struct Gauss1_shim {
  using kernel = Gauss1;
  static constexpr bool infinite = false;
  static void make(kernel_fixture<Gauss1_shim>& f, const Rcpp::List& par) {
    // y has no fallback. It is stored in the fixture before construction because the constructor
    // is given f.y.
    f.y = Rcpp::as<arma::Col<double>>(par["y"]);
    const unsigned int K = static_cast<unsigned int>(par_num(par, "K", 1));
    const arma::Col<double> alpha = finite_alpha(par, K);
    H_NUM(sigma2, 1); H_NUM(mu0, 0); H_NUM(lambda0, 1);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 1); H_NUM(b0, 1); H_NUM(m0, 0); H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1);
    H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new Gauss1(f.cluster_members, f.y, K, alpha, sigma2, mu0, lambda0, f.allocation, gibbs,
                            hyperpar_alpha, hyperpar_baseline, a0, b0, m0, V0, L1, L2, scale, slice_max_iter));
  }
  static arma::vec stats(const Gauss1& k, unsigned int j) {
    // Statistics come in a fixed order: size, post_means, pred_vars, mean_y. That position is the
    // only thing that tells a caller which entry is which.
    return arma::vec{k.atom_sizes(j), k.post_means(j), k.pred_vars(j), k.mean_y(j)};
  }
  // Writes the mu0 and lambda0 the kernel currently holds back into par, so par reflects the
  // kernel's baseline at that moment.
  static void export_baseline(const Gauss1& k, Rcpp::List& par) {
    par_set(par, "mu0", k.mu0);
    par_set(par, "lambda0", k.lambda0);
  }
};

struct inf_Gauss1_shim {
  using kernel = inf_Gauss1;
  static constexpr bool infinite = true;
  static void make(kernel_fixture<inf_Gauss1_shim>& f, const Rcpp::List& par) {
    // As in Gauss1_shim, y must be in the fixture before the kernel is built from f.y.
    f.y = Rcpp::as<arma::Col<double>>(par["y"]);
    H_NUM(alpha, 1); H_NUM(delta, 0); H_NUM(sigma2, 1); H_NUM(mu0, 0); H_NUM(lambda0, 1);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_delta); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 0); H_NUM(b0, 10); H_NUM(lwr_bound, 0); H_NUM(upr_bound, 1);
    H_NUM(m0, 0); H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new inf_Gauss1(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, f.y, alpha, delta,
                                sigma2, mu0, lambda0, f.allocation, gibbs, hyperpar_alpha, hyperpar_delta,
                                hyperpar_baseline, a0, b0, lwr_bound, upr_bound, m0, V0, L1, L2, scale,
                                slice_max_iter));
  }
  static arma::vec stats(const inf_Gauss1& k, unsigned int j) {
    return arma::vec{k.atom_sizes[j], k.post_means[j], k.pred_vars[j], k.mean_y[j]};
  }
  static void export_baseline(const inf_Gauss1& k, Rcpp::List& par) {
    par_set(par, "mu0", k.mu0);
    par_set(par, "lambda0", k.lambda0);
  }
};

// Gauss2 takes no sigma2. Instead it carries alpha0 and beta0 together with their prior constants
// A1, A2, B1 and B2, and it reports seven statistics per component.
struct Gauss2_shim {
  using kernel = Gauss2;
  static constexpr bool infinite = false;
  static void make(kernel_fixture<Gauss2_shim>& f, const Rcpp::List& par) {
    f.y = Rcpp::as<arma::Col<double>>(par["y"]);
    const unsigned int K = static_cast<unsigned int>(par_num(par, "K", 1));
    const arma::Col<double> alpha = finite_alpha(par, K);
    H_NUM(mu0, 0); H_NUM(lambda0, 1); H_NUM(alpha0, 2); H_NUM(beta0, 1);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 1); H_NUM(b0, 1); H_NUM(m0, 0); H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(A1, 1);
    H_NUM(A2, 1); H_NUM(B1, 1); H_NUM(B2, 1); H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new Gauss2(f.cluster_members, f.y, K, alpha, mu0, lambda0, alpha0, beta0, f.allocation, gibbs,
                            hyperpar_alpha, hyperpar_baseline, a0, b0, m0, V0, L1, L2, A1, A2, B1, B2, scale,
                            slice_max_iter));
  }
  static arma::vec stats(const Gauss2& k, unsigned int j) {
    // The order is size, mean_y, ss_y, then mu_n, lambda_n, alpha_n, beta_n. The infinite shim
    // uses the same order.
    return arma::vec{k.atom_sizes(j), k.mean_y(j), k.ss_y(j), k.mu_n(j), k.lambda_n(j), k.alpha_n(j), k.beta_n(j)};
  }
  // Exports all four baseline values, against two for the Gauss1 shims.
  static void export_baseline(const Gauss2& k, Rcpp::List& par) {
    par_set(par, "mu0", k.mu0);
    par_set(par, "lambda0", k.lambda0);
    par_set(par, "alpha0", k.alpha0);
    par_set(par, "beta0", k.beta0);
  }
};

struct inf_Gauss2_shim {
  using kernel = inf_Gauss2;
  static constexpr bool infinite = true;
  static void make(kernel_fixture<inf_Gauss2_shim>& f, const Rcpp::List& par) {
    f.y = Rcpp::as<arma::Col<double>>(par["y"]);
    H_NUM(alpha, 1); H_NUM(delta, 0); H_NUM(mu0, 0); H_NUM(lambda0, 1); H_NUM(alpha0, 2); H_NUM(beta0, 1);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_delta); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 0); H_NUM(b0, 10); H_NUM(lwr_bound, 0); H_NUM(upr_bound, 1);
    H_NUM(m0, 0); H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(A1, 1); H_NUM(A2, 1); H_NUM(B1, 1);
    H_NUM(B2, 1); H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new inf_Gauss2(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, f.y, alpha, delta,
                                mu0, lambda0, alpha0, beta0, f.allocation, gibbs, hyperpar_alpha, hyperpar_delta,
                                hyperpar_baseline, a0, b0, lwr_bound, upr_bound, m0, V0, L1, L2, A1, A2, B1, B2,
                                scale, slice_max_iter));
  }
  static arma::vec stats(const inf_Gauss2& k, unsigned int j) {
    return arma::vec{k.atom_sizes[j], k.mean_y[j], k.ss_y[j], k.mu_n[j], k.lambda_n[j], k.alpha_n[j], k.beta_n[j]};
  }
  static void export_baseline(const inf_Gauss2& k, Rcpp::List& par) {
    par_set(par, "mu0", k.mu0);
    par_set(par, "lambda0", k.lambda0);
    par_set(par, "alpha0", k.alpha0);
    par_set(par, "beta0", k.beta0);
  }
};

// Runs f with the shim type of class `cls` (passed as a null pointer).
template <class F>
static SEXP with_shim(const std::string& cls, F f) {
  // Each branch casts nullptr to a different shim pointer type, so the generic lambda is
  // instantiated once per shim; only the type of tag is used, never its value. Every suite result
  // goes through Rcpp::wrap, and an unmatched name raises an R error through Rcpp::stop.
  if (cls == "Partition") return Rcpp::wrap(f(static_cast<Partition_shim*>(nullptr)));
  if (cls == "inf_Partition") return Rcpp::wrap(f(static_cast<inf_Partition_shim*>(nullptr)));
  if (cls == "Gauss1") return Rcpp::wrap(f(static_cast<Gauss1_shim*>(nullptr)));
  if (cls == "inf_Gauss1") return Rcpp::wrap(f(static_cast<inf_Gauss1_shim*>(nullptr)));
  if (cls == "Gauss2") return Rcpp::wrap(f(static_cast<Gauss2_shim*>(nullptr)));
  if (cls == "inf_Gauss2") return Rcpp::wrap(f(static_cast<inf_Gauss2_shim*>(nullptr)));
  Rcpp::stop("unknown kernel class '" + cls + "'");
}

template <class F>
static SEXP with_inf_shim(const std::string& cls, F f) {
  // Only the three infinite shims are accepted here. Finite class names end in the same error as
  // unknown ones.
  if (cls == "inf_Partition") return Rcpp::wrap(f(static_cast<inf_Partition_shim*>(nullptr)));
  if (cls == "inf_Gauss1") return Rcpp::wrap(f(static_cast<inf_Gauss1_shim*>(nullptr)));
  if (cls == "inf_Gauss2") return Rcpp::wrap(f(static_cast<inf_Gauss2_shim*>(nullptr)));
  Rcpp::stop("not a Pitman-Yor kernel class: '" + cls + "'");
}

}  // namespace

// Recovers the shim type from the lambda's parameter, so it only works inside a lambda whose
// parameter is named tag.
#define SHIM_T std::remove_pointer_t<decltype(tag)>

// [[Rcpp::export]]
SEXP h_kern_construct(std::string cls, Rcpp::List par) {
  return with_shim(cls, [&](auto tag) { return suite_construct<SHIM_T>(par); });
}

// [[Rcpp::export]]
SEXP h_kern_chain_rule(std::string cls, Rcpp::List par) {
  return with_shim(cls, [&](auto tag) { return suite_chain_rule<SHIM_T>(par); });
}

// [[Rcpp::export]]
SEXP h_kern_restore(std::string cls, Rcpp::List par) {
  return with_shim(cls, [&](auto tag) { return suite_restore<SHIM_T>(par); });
}

// [[Rcpp::export]]
SEXP h_kern_new_atom(std::string cls, Rcpp::List par, int n_updates) {
  // new_atom and merge are dispatched only through with_inf_shim, so they are never instantiated
  // for finite shims.
  return with_inf_shim(cls, [&](auto tag) { return suite_new_atom<SHIM_T>(par, n_updates); });
}

// [[Rcpp::export]]
SEXP h_kern_merge(std::string cls, Rcpp::List par, unsigned int k1, unsigned int k2) {
  return with_inf_shim(cls, [&](auto tag) { return suite_merge<SHIM_T>(par, k1, k2); });
}

// [[Rcpp::export]]
SEXP h_kern_moves(std::string cls, Rcpp::List par, int n_sweeps, double perturb) {
  return with_shim(cls, [&](auto tag) { return suite_moves<SHIM_T>(par, n_sweeps, perturb); });
}

// [[Rcpp::export]]
SEXP h_kern_lfc(std::string cls, Rcpp::List par, unsigned int which, std::string name, int scale, double v1,
                double v2) {
  // which, name, scale, v1 and v2 are passed to suite_lfc unchanged.
  return with_shim(cls, [&](auto tag) { return suite_lfc<SHIM_T>(par, which, name, scale, v1, v2); });
}

// [[Rcpp::export]]
SEXP h_kern_lfc_raw(std::string cls, Rcpp::List par, double z, unsigned int which, unsigned int atoms_which) {
  return with_shim(cls, [&](auto tag) { return suite_lfc_raw<SHIM_T>(par, z, which, atoms_which); });
}

// [[Rcpp::export]]
SEXP h_kern_hyper_trace(std::string cls, Rcpp::List par, int n_updates) {
  return with_shim(cls, [&](auto tag) { return suite_hyper_trace<SHIM_T>(par, n_updates); });
}

// [[Rcpp::export]]
SEXP h_kern_save(std::string cls, Rcpp::List par, int n_draws) {
  return with_shim(cls, [&](auto tag) { return suite_save<SHIM_T>(par, n_draws); });
}

namespace {
// set(i), then update_par(k, s) for each s in turn; after each step the
// statistics of component k and log_pred(k) for observation i.
template <class S>
Rcpp::List kern_steps(const Rcpp::List& par, const unsigned int& i, const unsigned int& k,
                      const Rcpp::NumericVector& steps) {
  // A fresh fixture is built on every call, so each step sequence starts from the state described
  // by par.
  auto f = build_fixture<S>(par);
  auto& kern = *f->kern;
  // set(i) runs once, before the loop, so every step in the sequence works on the same observation
  // i.
  kern.set(i);
  Rcpp::List stats(steps.size());
  Rcpp::NumericVector pred(steps.size());
  for (R_xlen_t u = 0; u < steps.size(); ++u) {
    // Steps add up: each update_par acts on the state the previous one left. stats[u] and pred[u]
    // therefore reflect steps[0] through steps[u].
    kern.update_par(k, steps[u]);
    stats[u] = Rcpp::wrap(S::stats(kern, k));
    pred[u] = kern.log_pred(k);
  }
  return Rcpp::List::create(Rcpp::Named("stats") = stats, Rcpp::Named("log_pred") = pred);
}
}  // namespace

// [[Rcpp::export]]
SEXP h_kern_steps(std::string cls, Rcpp::List par, unsigned int i, unsigned int k, Rcpp::NumericVector steps) {
  return with_shim(cls, [&](auto tag) { return kern_steps<SHIM_T>(par, i, k, steps); });
}

// ------------------------------------------------------- slice sampler

namespace {
// A stand-in kernel whose only hyperparameter has a fixed log density.
struct slice_target {
  double scale;
  unsigned int slice_max_iter;
  // Starts at zero, so the value returned from h_slice_chain is the total change over the whole
  // chain.
  double log_post = 0.0;
  int kind;
  // Counts evaluations of hyperpar_lfc. It is a double so it goes straight into an R numeric.
  double calls = 0;
  // The second argument is ignored; the density depends only on z.
  double hyperpar_lfc(const double& z, unsigned int) {
    calls += 1;
    switch (kind) {
      case 0: {  // two peaks: 0.7 N(-1, 0.6^2) + 0.3 N(2, 0.6^2)
        const double a = std::log(0.7) - 0.5 * std::pow((z + 1.0) / 0.6, 2);
        const double b = std::log(0.3) - 0.5 * std::pow((z - 2.0) / 0.6, 2);
        // Subtracting the larger term before exponentiating keeps exp from underflowing. At z = 2,
        // a is about -12.86 and b about -1.20, so the result is -1.20 + log(1 + exp(-11.65)),
        // about -1.20.
        const double m = std::max(a, b);
        return m + std::log(std::exp(a - m) + std::exp(b - m));
      }
      case 1:  // flat: the slice never ends
        return 0.0;
      case 2:  // standard normal
        return -0.5 * z * z;
      case 3:  // standard normal cut at 1 by not-a-number values
        return z < 1.0 ? -0.5 * z * z : std::nan("");
      case 4:  // Gamma(3, 2) on the log scale (density of log x, Jacobian included)
        // x^2 e^(-2x) times the Jacobian x gives 3 log x - 2x, which is 3z - 2e^z with x = e^z.
        return 3.0 * z - 2.0 * std::exp(z);
      case 5:  // Beta(2, 5) on the logit scale of (0, 1), Jacobian included
        return 2.0 * z - 7.0 * std::log1p(std::exp(z));
      case 6:  // Gamma(2, 2) on the log scale, written through log(exp(z)): +Inf once exp(z) underflows
        return 2.5 * z - 2.0 * std::exp(z) - 0.5 * std::log(std::exp(z));
      case 7:  // peak of height 1e20 at 0.3: log(U) + f(0.3) rounds to f(0.3), no point lies above the level
        return 1e20 * (1.0 - (z - 0.3) * (z - 0.3));
      default:
        return 0.0;
    }
  }
};
}  // namespace

// `n` successive slice updates from x0; returns the draws, the accumulated
// log_post change and the number of target evaluations.
// [[Rcpp::export]]
Rcpp::List h_slice_chain(int kind, int n, double x0, double scale, double slice_max_iter, bool log_scale,
                         bool logit_scale, double lower, double upper) {
  slice_target t;
  t.kind = kind;
  t.scale = scale;
  // The double argument goes through slice_budget, the same conversion h_slice_budget exposes, so
  // R can check the budget on its own.
  t.slice_max_iter = slice_budget(slice_max_iter);
  Rcpp::NumericVector draws(n);
  double x = x0;
  // Each update starts from the previous draw, so draws is a chain starting from x0, and n = 0
  // returns an empty vector.
  for (int i = 0; i < n; ++i) {
    x = slice_sampler(t, x, 0, log_scale, logit_scale, lower, upper);
    draws[i] = x;
  }
  return Rcpp::List::create(Rcpp::Named("draws") = draws, Rcpp::Named("log_post") = t.log_post,
                            Rcpp::Named("calls") = t.calls);
}

// [[Rcpp::export]]
double h_slice_budget(double m) { return static_cast<double>(slice_budget(m)); }

// [[Rcpp::export]]
void h_kern_validate(std::string kind, double alpha, double delta, bool hyperpar_alpha, bool hyperpar_delta,
                     double a0, double b0, double lwr_bound, double upr_bound) {
  // Any kind other than "finite" takes the infinite check. For the finite check, the scalar alpha
  // is wrapped into a one-element vector.
  if (kind == "finite") {
    check_finite_start(arma::Col<double>{alpha});
  } else {
    check_inf_start(alpha, delta, hyperpar_alpha, hyperpar_delta, a0, b0, lwr_bound, upr_bound);
  }
}

// Gauss2's approximate scores next to its exact ones, for every observation of y
// against every component: columns exact, approximate, stated error bound.
// [[Rcpp::export]]
Rcpp::NumericMatrix h_gauss2_approx_scores(Rcpp::List par) {
  auto f = build_fixture<Gauss2_shim>(par);
  Gauss2& k = *f->kern;
  // K is read with the same fallback of 1 as Gauss2_shim::make, so the loop covers exactly the
  // components that were built.
  const unsigned int K = static_cast<unsigned int>(par_num(par, "K", 1));
  // Row r equals i * K + j. With 3 observations and K = 2 there are 6 rows, and observation 1
  // against component 0 lands in row 2.
  Rcpp::NumericMatrix out(f->y.n_elem * K, 3);
  int r = 0;
  for (unsigned int i = 0; i < f->y.n_elem; ++i) {
    k.set(i);
    // approx_prepare runs after each set(i) and before any approx_score for that observation.
    k.approx_prepare(K);  // nothing skipped
    for (unsigned int j = 0; j < K; ++j, ++r) {
      double err = 0.0;
      // approx_score reports its error bound through err. Column 1 is filled before the exact
      // log_pred of the same j.
      out(r, 1) = k.approx_score(j, err);
      out(r, 0) = k.log_pred(j);
      out(r, 2) = err;
    }
  }
  return out;
}

// Each column's running mean as the data checks take it.
// [[Rcpp::export]]
Rcpp::NumericVector h_kern_column_means(const arma::mat& X) {
  Rcpp::NumericVector out(X.n_cols);
  // column_means writes straight into out's storage, which holds n_cols values. It reads X's
  // column-major buffer, one column of n_rows values after another.
  column_means(X.memptr(), X.n_rows, X.n_cols, out.begin());
  return out;
}

// [[Rcpp::export]]
SEXP h_kern_finite_sam(std::string cls, Rcpp::List par, unsigned int n_moves, unsigned int n_restricted_steps,
                       arma::vec log_weights, unsigned int check_every, bool from_start) {
  // This function does its own dispatch over the finite shims only. Infinite and unknown class
  // names both end in Rcpp::stop.
  auto run = [&](auto tag) {
    return suite_finite_sam<SHIM_T>(par, n_moves, n_restricted_steps, log_weights, check_every, from_start);
  };
  if (cls == "Gauss1") return Rcpp::wrap(run(static_cast<Gauss1_shim*>(nullptr)));
  if (cls == "Gauss2") return Rcpp::wrap(run(static_cast<Gauss2_shim*>(nullptr)));
  if (cls == "Partition") return Rcpp::wrap(run(static_cast<Partition_shim*>(nullptr)));
  Rcpp::stop("not a finite kernel class: '" + cls + "'");
}
