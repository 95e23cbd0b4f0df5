/*
 * Adapts four multivariate Gaussian kernel classes to the shared kernel suite and exposes the
 * suite to R. Each shim builds its kernel from an R list into a fixture. It also reports one
 * component's statistics as a flat vector, writes the baseline back into the list, and simulates
 * data from the model. Each exported function compares the class-name string through the dispatch
 * macros, binds the matching shim as S, and runs one suite or local template with it. Shims marked
 * infinite also take the label maps and free labels, and only they reach the new-atom and merge
 * entry points.
 */
#include <RcppArmadillo.h>

#include <string>
#include <vector>

#include "kernel_suite.h"
#include "kernels/mgauss1.h"
#include "kernels/mgauss2.h"

// Shims that plug the multivariate Gaussian kernels with known spherical
// (MGauss1) and unknown diagonal (MGauss2) covariance into the shared kernel
// suite. Settings read from `par`: "Y" (n x D data), "K", "alpha" (one value, or
// K values for a finite class), "delta", "sigma2", "mu0" and "m0" (D values each,
// zeros when missing), "lambda0", "alpha0", "beta0", "V0", "L1", "L2", "A1",
// "A2", "B1", "B2", "a0", "b0", "lwr_bound", "upr_bound", the flags, "scale" and
// "slice_max_iter".

// Everything here is prefixed: all harness files link into one library.
namespace mgsd {

// Returns D zeros when the setting is absent or NULL. Otherwise it converts whatever is given,
// without checking that its length equals D.
arma::Col<double> vec_or_zeros(const Rcpp::List& par, const char* name, const arma::uword& D) {
  // The name is checked before par[name] is read, so a missing setting never reaches the indexing.
  if (!par.containsElementNamed(name) || Rf_isNull(par[name])) return arma::Col<double>(D, arma::fill::zeros);
  return Rcpp::as<arma::Col<double>>(par[name]);
}

// A single alpha is broadcast to K equal values; for example, alpha = 0.5 with K = 3 gives (0.5,
// 0.5, 0.5). Any other length is passed on unchanged, and "alpha" must be present in par.
arma::Col<double> finite_alpha(const Rcpp::List& par, const unsigned int& K) {
  arma::Col<double> a = Rcpp::as<arma::Col<double>>(par["alpha"]);
  if (a.n_elem == 1 && K > 1) a = arma::Col<double>(K, arma::fill::value(a(0)));
  return a;
}

// Writes the head values first and then D doubles read from v. For example, head {4} with v =
// {1.5, -2} and D = 2 gives (4, 1.5, -2). v must point at D or more values.
arma::vec concat(std::initializer_list<double> head, const double* v, const arma::uword& D) {
  arma::vec out(head.size() + D);
  arma::uword j = 0;
  for (const double& h : head) out(j++) = h;
  for (arma::uword d = 0; d < D; ++d) out(j++) = v[d];
  return out;
}

// Each macro declares a const local named after the setting and uses the same text as the key, so
// the variable name and the R list name cannot drift apart. fb is passed to par_num.
#define H_FLAG(name) const bool name = par_flag(par, #name)
#define H_NUM(name, fb) const double name = par_num(par, #name, fb)

// Data drawn from the spherical model given each observation's slot: one mean
// per slot from the baseline, then the observations around it.
template <class K>
void simulate_spherical(const K& k, const std::vector<unsigned int>& slot, arma::Mat<double>& Y) {
  // J comes from atom_sizes, and every slot[i] must be below J because it selects a column of mu.
  const unsigned int J = static_cast<unsigned int>(k.atom_sizes.size()), D = k.D;
  arma::Mat<double> mu(D, J);
  for (unsigned int c = 0; c < J; ++c)
    for (unsigned int d = 0; d < D; ++d) mu(d, c) = Rf_rnorm(k.mu0[d], std::sqrt(k.sigma2 / k.lambda0));
  // Y is resized to n x D, which discards whatever the caller passed in.
  Y.set_size(slot.size(), D);
  for (std::size_t i = 0; i < slot.size(); ++i)
    for (unsigned int d = 0; d < D; ++d) Y(i, d) = Rf_rnorm(mu(d, slot[i]), std::sqrt(k.sigma2));
}

// The same for the diagonal model: a precision and a mean per slot and coordinate.
template <class K>
void simulate_diagonal(const K& k, const std::vector<unsigned int>& slot, arma::Mat<double>& Y) {
  const unsigned int J = static_cast<unsigned int>(k.atom_sizes.size()), D = k.D;
  arma::Mat<double> mu(D, J), sd(D, J);
  for (unsigned int c = 0; c < J; ++c) {
    for (unsigned int d = 0; d < D; ++d) {
      // Rf_rgamma takes a shape and a scale, so a scale of 1 / beta0 draws the precision with rate
      // beta0. With alpha0 = 2 and beta0 = 1 its mean is 2.
      const double tau = Rf_rgamma(k.alpha0, 1.0 / k.beta0);
      sd(d, c) = 1.0 / std::sqrt(tau);
      // The mean's spread is the slot's own sd divided by sqrt(lambda0), so mean and precision are
      // drawn jointly for each coordinate.
      mu(d, c) = Rf_rnorm(k.mu0[d], sd(d, c) / std::sqrt(k.lambda0));
    }
  }
  Y.set_size(slot.size(), D);
  for (std::size_t i = 0; i < slot.size(); ++i)
    for (unsigned int d = 0; d < D; ++d) Y(i, d) = Rf_rnorm(mu(d, slot[i]), sd(d, slot[i]));
}

// Writes the kernel's mu0 and lambda0 into par under the same keys make reads, so a list passed
// back to make carries them.
template <class K>
void export_mean_baseline(const K& k, Rcpp::List& par) {
  par_set(par, "mu0", Rcpp::NumericVector(k.mu0.begin(), k.mu0.end()));
  par_set(par, "lambda0", k.lambda0);
}

struct MGauss1_shim {
  using kernel = MGauss1;
  // With infinite false, steps skips log_pred_prior and returns NA for it.
  static constexpr bool infinite = false;
  static void make(kernel_fixture<MGauss1_shim>& f, const Rcpp::List& par) {
    f.Y = Rcpp::as<arma::Mat<double>>(par["Y"]);
    // K arrives as a double and is truncated to an unsigned int; it defaults to 1.
    const unsigned int K = static_cast<unsigned int>(par_num(par, "K", 1));
    const arma::Col<double> alpha = finite_alpha(par, K);
    // The lengths of mu0 and m0 follow Y's column count, so Y must be filled first.
    const arma::Col<double> mu0 = vec_or_zeros(par, "mu0", f.Y.n_cols), m0 = vec_or_zeros(par, "m0", f.Y.n_cols);
    H_NUM(sigma2, 1); H_NUM(lambda0, 1);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 1); H_NUM(b0, 1); H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(scale, 0.5);
    H_NUM(slice_max_iter, 10);
    // The arguments are positional and must follow the constructor's order; the H_NUM locals bind
    // by position only.
    f.kern.reset(new MGauss1(f.cluster_members, f.Y, K, alpha, sigma2, mu0, lambda0, f.allocation, gibbs,
                             hyperpar_alpha, hyperpar_baseline, a0, b0, m0, V0, L1, L2, scale, slice_max_iter));
  }
  // The vector is laid out as size, D means, then predictive variance, giving length D + 2. For D
  // = 2 that is (n, m1, m2, v).
  static arma::vec stats(const MGauss1& k, unsigned int j) {
    arma::vec out = concat({k.atom_sizes(j)}, k.mean_of(j), k.D);
    return arma::join_cols(out, arma::vec{k.atom_pred_var(j)});
  }
  static void export_baseline(const MGauss1& k, Rcpp::List& par) { export_mean_baseline(k, par); }
  static void simulate(const MGauss1& k, const std::vector<unsigned int>& s, arma::Mat<double>& Y) {
    simulate_spherical(k, s, Y);
  }
};

struct inf_MGauss1_shim {
  using kernel = inf_MGauss1;
  static constexpr bool infinite = true;
  // Unlike the finite shim, no K is read and alpha is one number. The fixture's label2atom,
  // atom2label and free_labels go to the constructor too.
  static void make(kernel_fixture<inf_MGauss1_shim>& f, const Rcpp::List& par) {
    f.Y = Rcpp::as<arma::Mat<double>>(par["Y"]);
    const arma::Col<double> mu0 = vec_or_zeros(par, "mu0", f.Y.n_cols), m0 = vec_or_zeros(par, "m0", f.Y.n_cols);
    H_NUM(alpha, 1); H_NUM(delta, 0); H_NUM(sigma2, 1); H_NUM(lambda0, 1);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_delta); H_FLAG(hyperpar_baseline);
    // These defaults differ from the finite shim's: a0 is 0 and b0 is 10.
    H_NUM(a0, 0); H_NUM(b0, 10); H_NUM(lwr_bound, 0); H_NUM(upr_bound, 1);
    H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new inf_MGauss1(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, f.Y, alpha, delta,
                                 sigma2, mu0, lambda0, f.allocation, gibbs, hyperpar_alpha, hyperpar_delta,
                                 hyperpar_baseline, a0, b0, lwr_bound, upr_bound, m0, V0, L1, L2, scale,
                                 slice_max_iter));
  }
  static arma::vec stats(const inf_MGauss1& k, unsigned int j) {
    arma::vec out = concat({k.atom_sizes[j]}, k.mean_of(j), k.D);
    return arma::join_cols(out, arma::vec{k.atom_pred_var[j]});
  }
  static void export_baseline(const inf_MGauss1& k, Rcpp::List& par) { export_mean_baseline(k, par); }
  static void simulate(const inf_MGauss1& k, const std::vector<unsigned int>& s, arma::Mat<double>& Y) {
    simulate_spherical(k, s, Y);
  }
};

// Statistics of a diagonal component: n, ybar, ssd, m, kappa, a, b.
template <class K>
arma::vec diagonal_stats(const K& k, const unsigned int& j, const double* ybar, const double* ssd) {
  const unsigned int D = k.D;
  // The length is 3 + 4D. For D = 2 the 11 entries are: 0 size, 1–2 ybar, 3–4 ssd, 5–6 mean, 7
  // lambda, 8 shape, 9–10 rate.
  arma::vec out(3 + 4 * D);
  out(0) = k.atom_sizes[j];
  for (unsigned int d = 0; d < D; ++d) {
    out(1 + d) = ybar[d];
    out(1 + D + d) = ssd[d];
    out(1 + 2 * D + d) = k.mean_of(j)[d];
    out(3 + 3 * D + d) = k.rate_of(j)[d];
  }
  // The two scalars sit between the mean block and the rate block, so rates start at 3 + 3D.
  out(1 + 3 * D) = k.atom_lambda[j];
  out(2 + 3 * D) = k.atom_shape[j];
  return out;
}

template <class K>
void export_diagonal_baseline(const K& k, Rcpp::List& par) {
  // The diagonal baseline extends the mean baseline with alpha0 and beta0, the same keys make
  // reads.
  export_mean_baseline(k, par);
  par_set(par, "alpha0", k.alpha0);
  par_set(par, "beta0", k.beta0);
}

struct MGauss2_shim {
  using kernel = MGauss2;
  static constexpr bool infinite = false;
  static void make(kernel_fixture<MGauss2_shim>& f, const Rcpp::List& par) {
    f.Y = Rcpp::as<arma::Mat<double>>(par["Y"]);
    const unsigned int K = static_cast<unsigned int>(par_num(par, "K", 1));
    const arma::Col<double> alpha = finite_alpha(par, K);
    const arma::Col<double> mu0 = vec_or_zeros(par, "mu0", f.Y.n_cols), m0 = vec_or_zeros(par, "m0", f.Y.n_cols);
    // alpha0 defaults to 2, which is also the gamma shape simulate_diagonal uses for precisions.
    H_NUM(lambda0, 1); H_NUM(alpha0, 2); H_NUM(beta0, 1);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 1); H_NUM(b0, 1); H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(A1, 1); H_NUM(A2, 1);
    H_NUM(B1, 1); H_NUM(B2, 1); H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new MGauss2(f.cluster_members, f.Y, K, alpha, mu0, lambda0, alpha0, beta0, f.allocation, gibbs,
                             hyperpar_alpha, hyperpar_baseline, a0, b0, m0, V0, L1, L2, A1, A2, B1, B2, scale,
                             slice_max_iter));
  }
  static arma::vec stats(const MGauss2& k, unsigned int j) {
    // The finite kernel keeps component means and squared deviations as matrix columns, and
    // colptr(j) points at that column's D contiguous values.
    return diagonal_stats(k, j, k.atom_data_means.colptr(j), k.atom_sq_devs.colptr(j));
  }
  static void export_baseline(const MGauss2& k, Rcpp::List& par) { export_diagonal_baseline(k, par); }
  // The second argument is ignored, so every call gives D + 1. Only the two diagonal shims define
  // atoms_which.
  static unsigned int atoms_which(const MGauss2& k, const unsigned int&) { return k.D + 1; }  // alpha0
  static void simulate(const MGauss2& k, const std::vector<unsigned int>& s, arma::Mat<double>& Y) {
    simulate_diagonal(k, s, Y);
  }
};

struct inf_MGauss2_shim {
  using kernel = inf_MGauss2;
  static constexpr bool infinite = true;
  static void make(kernel_fixture<inf_MGauss2_shim>& f, const Rcpp::List& par) {
    f.Y = Rcpp::as<arma::Mat<double>>(par["Y"]);
    const arma::Col<double> mu0 = vec_or_zeros(par, "mu0", f.Y.n_cols), m0 = vec_or_zeros(par, "m0", f.Y.n_cols);
    H_NUM(alpha, 1); H_NUM(delta, 0); H_NUM(lambda0, 1); H_NUM(alpha0, 2); H_NUM(beta0, 1);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_delta); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 0); H_NUM(b0, 10); H_NUM(lwr_bound, 0); H_NUM(upr_bound, 1);
    H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(A1, 1); H_NUM(A2, 1); H_NUM(B1, 1); H_NUM(B2, 1);
    H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new inf_MGauss2(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, f.Y, alpha, delta,
                                 mu0, lambda0, alpha0, beta0, f.allocation, gibbs, hyperpar_alpha, hyperpar_delta,
                                 hyperpar_baseline, a0, b0, lwr_bound, upr_bound, m0, V0, L1, L2, A1, A2, B1, B2,
                                 scale, slice_max_iter));
  }
  static arma::vec stats(const inf_MGauss2& k, unsigned int j) {
    // Here the per-component means and deviations are taken by atom_data_means[j] and
    // atom_sq_devs[j] rather than matrix columns. Each must still yield D contiguous doubles for
    // diagonal_stats.
    return diagonal_stats(k, j, k.atom_data_means[j], k.atom_sq_devs[j]);
  }
  static void export_baseline(const inf_MGauss2& k, Rcpp::List& par) { export_diagonal_baseline(k, par); }
  static unsigned int atoms_which(const inf_MGauss2& k, const unsigned int&) { return k.D + 1; }  // alpha0
  static void simulate(const inf_MGauss2& k, const std::vector<unsigned int>& s, arma::Mat<double>& Y) {
    simulate_diagonal(k, s, Y);
  }
};

#undef H_FLAG
#undef H_NUM

}  // namespace mgsd

// On a name match the macro aliases S to the shim and returns EXPR wrapped for R. EXPR is expanded
// once per branch, so it is compiled separately for every shim.
#define MGSD_TRY(NAME, SHIM, EXPR)   \
  if (cls == NAME) {                 \
    using S = mgsd::SHIM;            \
    return Rcpp::wrap(EXPR);         \
  }
// A name that matches no infinite shim reaches Rcpp::stop, which raises an R error carrying the
// name.
#define MGSD_DISPATCH_INF(EXPR)                          \
  MGSD_TRY("inf_MGauss1", inf_MGauss1_shim, EXPR)        \
  MGSD_TRY("inf_MGauss2", inf_MGauss2_shim, EXPR)        \
  Rcpp::stop("not a Pitman-Yor multivariate kernel: " + cls);
// The finite names are tried first, then the infinite ones. Any unknown name gets the Pitman-Yor
// error message even here.
#define MGSD_DISPATCH(EXPR)                      \
  MGSD_TRY("MGauss1", MGauss1_shim, EXPR)        \
  MGSD_TRY("MGauss2", MGauss2_shim, EXPR)        \
  MGSD_DISPATCH_INF(EXPR)

// [[Rcpp::export]]
SEXP h_kern_mgsd_construct(std::string cls, Rcpp::List par) { MGSD_DISPATCH(suite_construct<S>(par)) }

// [[Rcpp::export]]
SEXP h_kern_mgsd_chain_rule(std::string cls, Rcpp::List par) { MGSD_DISPATCH(suite_chain_rule<S>(par)) }

// [[Rcpp::export]]
SEXP h_kern_mgsd_restore(std::string cls, Rcpp::List par) { MGSD_DISPATCH(suite_restore<S>(par)) }

// [[Rcpp::export]]
SEXP h_kern_mgsd_new_atom(std::string cls, Rcpp::List par, int n_updates) {
  // Only the infinite shims are tried here, so "MGauss1" or "MGauss2" ends in the error.
  MGSD_DISPATCH_INF(suite_new_atom<S>(par, n_updates))
}

// [[Rcpp::export]]
SEXP h_kern_mgsd_merge(std::string cls, Rcpp::List par, unsigned int k1, unsigned int k2) {
  MGSD_DISPATCH_INF(suite_merge<S>(par, k1, k2))
}

// [[Rcpp::export]]
SEXP h_kern_mgsd_moves(std::string cls, Rcpp::List par, int n_sweeps, double perturb) {
  MGSD_DISPATCH(suite_moves<S>(par, n_sweeps, perturb))
}

// [[Rcpp::export]]
SEXP h_kern_mgsd_lfc(std::string cls, Rcpp::List par, unsigned int which, std::string name, int scale, double v1,
                     double v2) {
  MGSD_DISPATCH(suite_lfc<S>(par, which, name, scale, v1, v2))
}

// [[Rcpp::export]]
SEXP h_kern_mgsd_lfc_raw(std::string cls, Rcpp::List par, double z, unsigned int which, unsigned int atoms_which) {
  MGSD_DISPATCH(suite_lfc_raw<S>(par, z, which, atoms_which))
}

// [[Rcpp::export]]
SEXP h_kern_mgsd_update_atoms(std::string cls, Rcpp::List p1, Rcpp::List p2, unsigned int which, double x) {
  MGSD_DISPATCH(suite_update_atoms<S>(p1, p2, which, x))
}

// [[Rcpp::export]]
SEXP h_kern_mgsd_hyper_trace(std::string cls, Rcpp::List par, int n_updates) {
  MGSD_DISPATCH(suite_hyper_trace<S>(par, n_updates))
}

// [[Rcpp::export]]
SEXP h_kern_mgsd_save(std::string cls, Rcpp::List par, int n_draws) { MGSD_DISPATCH(suite_save<S>(par, n_draws)) }

// [[Rcpp::export]]
SEXP h_kern_mgsd_joint(std::string cls, Rcpp::List par, int n_iter) { MGSD_DISPATCH(suite_joint<S>(par, n_iter)) }

namespace mgsd {
// set(i), then update_par(k, s) for each s in turn; after each step the
// statistics of component k and log_pred(k) for observation i (and, for a
// Pitman-Yor class, log_pred_prior).
template <class S>
Rcpp::List steps(const Rcpp::List& par, const unsigned int& i, const unsigned int& k,
                 const Rcpp::NumericVector& s) {
  // A fresh fixture is built on every call, so separate calls share no kernel state.
  auto f = build_fixture<S>(par);
  auto& kern = *f->kern;
  // set is called once before the loop, so every log_pred below is for observation i.
  kern.set(i);
  Rcpp::List stats(s.size());
  Rcpp::NumericVector pred(s.size());
  for (R_xlen_t u = 0; u < s.size(); ++u) {
    // The updates accumulate: each s[u] acts on the state left by the previous ones, and stats and
    // log_pred are recorded after each.
    kern.update_par(k, s[u]);
    stats[u] = Rcpp::wrap(S::stats(kern, k));
    pred[u] = kern.log_pred(k);
  }
  // The value stays NA for finite shims.
  double prior = NA_REAL;
  // if constexpr lets finite kernels compile without a log_pred_prior member.
  if constexpr (S::infinite) prior = kern.log_pred_prior();
  return Rcpp::List::create(Rcpp::Named("stats") = stats, Rcpp::Named("log_pred") = pred,
                            Rcpp::Named("log_pred_prior") = prior);
}

// Scores of every observation under every component as built (n x J).
template <class S>
Rcpp::NumericMatrix scores(const Rcpp::List& par) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  // n is the allocation length and J is n_slots of the kernel as built.
  const unsigned int n = f->allocation.n_elem, J = static_cast<unsigned int>(n_slots(k));
  Rcpp::NumericMatrix out(n, J);
  for (unsigned int i = 0; i < n; ++i) {
    // set(i) runs before each row, so all J scores in a row are for observation i.
    k.set(i);
    for (unsigned int j = 0; j < J; ++j) out(i, j) = k.log_pred(j);
  }
  return out;
}
}  // namespace mgsd

// [[Rcpp::export]]
SEXP h_kern_mgsd_steps(std::string cls, Rcpp::List par, unsigned int i, unsigned int k, Rcpp::NumericVector s) {
  MGSD_DISPATCH(mgsd::steps<S>(par, i, k, s))
}

// [[Rcpp::export]]
SEXP h_kern_mgsd_scores(std::string cls, Rcpp::List par) { MGSD_DISPATCH(mgsd::scores<S>(par)) }

// [[Rcpp::export]]
SEXP h_kern_mgsd_set_bounds(std::string cls, Rcpp::List par, unsigned int i, unsigned int k) {
  // The lambda is invoked in place so EXPR is a single expression giving one double for
  // Rcpp::wrap.
  MGSD_DISPATCH([&] {
    auto f = build_fixture<S>(par);
    f->kern->set(i);
    return f->kern->log_pred(k);
  }())
}

// `n` draws of positive_gamma_draw(shape, scale).
// [[Rcpp::export]]
Rcpp::NumericVector h_mgsd_positive_gamma(double shape, double scale, int n) {
  Rcpp::NumericVector out(n);
  // Each draw is a separate call to positive_gamma_draw with the same shape and scale.
  for (int i = 0; i < n; ++i) out[i] = positive_gamma_draw(shape, scale);
  return out;
}
