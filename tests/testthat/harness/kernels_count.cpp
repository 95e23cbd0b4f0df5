/*
 * Builds the Poisson, Binomial and multivariate Bernoulli kernels, finite and Pitman-Yor, from an
 * R list `par` and runs the shared suite's checks and a few local ones on them. An exported
 * h_kern_count_* function takes a class name, and the COUNT_DISPATCH macros bind S to the shim for
 * that class. The suite's build_fixture<S> then calls S::make, which reads count_settings and
 * builds the holder-derived kernel inside the fixture. S::stats turns one component into a flat
 * vector, and the checks compare those vectors before and after kernel calls.
 */
#include <RcppArmadillo.h>

#include <string>
#include <utility>

#include "kernel_suite.h"
#include "kernels/binomial.h"
#include "kernels/mbern.h"
#include "kernels/poisson.h"

// Shims that plug the Poisson, Binomial and multivariate Bernoulli kernels into the
// shared kernel suite. The suite's fixture keeps double-valued data only, while these
// kernels refer to unsigned data; each shim's kernel type therefore derives from a
// small holder that owns the unsigned copy and is constructed before the kernel.
//
// Settings read from `par`: "y" (counts or successes), "trials", "Y" (0/1 matrix),
// "K", "alpha" (one value, or K values for a finite class), "delta", "alpha0",
// "beta0", "A1", "A2", "B1", "B2", "a0", "b0", "lwr_bound", "upr_bound", the flags
// and "scale", "slice_max_iter".

// Everything here is prefixed: all harness files link into one library.
struct Poiss_shim;
// These forward declarations are needed because the holder constructors below take
// kernel_fixture<shim>&, while each shim names its holder as its kernel type.
struct inf_Poiss_shim;
struct Binom_shim;
struct inf_Binom_shim;
struct MBern_shim;
struct inf_MBern_shim;

// Each double is cast to unsigned, so a fractional part is dropped: 2.9 becomes 2.
static arma::Col<unsigned int> count_as_ucol(const Rcpp::List& par, const char* name) {
  const Rcpp::NumericVector v = par[name];
  arma::Col<unsigned int> out(v.size());
  for (R_xlen_t i = 0; i < v.size(); ++i) out(i) = static_cast<unsigned int>(v[i]);
  return out;
}

// Converts element by element in the same way as count_as_ucol and keeps the matrix shape.
static arma::Mat<unsigned int> count_as_umat(const Rcpp::List& par, const char* name) {
  const Rcpp::NumericMatrix m = par[name];
  arma::Mat<unsigned int> out(m.nrow(), m.ncol());
  for (int i = 0; i < m.nrow(); ++i)
    for (int j = 0; j < m.ncol(); ++j) out(i, j) = static_cast<unsigned int>(m(i, j));
  return out;
}

// A single alpha is recycled, so K = 3 with alpha = 2 gives (2, 2, 2). An absent alpha gives K
// ones. A longer vector has its first K entries taken.
static arma::Col<double> count_finite_alpha(const Rcpp::List& par, const unsigned int& K) {
  const Rcpp::NumericVector a = par.containsElementNamed("alpha") ? Rcpp::NumericVector(par["alpha"])
                                                                  : Rcpp::NumericVector::create(1.0);
  arma::Col<double> out(K);
  for (unsigned int k = 0; k < K; ++k) out(k) = a.size() == 1 ? a[0] : a[k];
  return out;
}

// First entry of a numeric element (a finite class may be given K Dirichlet parameters).
static double count_first(const Rcpp::List& p, const char* name, double fallback) {
  // An absent element gives the fallback.
  if (!p.containsElementNamed(name)) return fallback;
  const Rcpp::NumericVector v = p[name];
  // An empty vector also gives the fallback rather than failing.
  return v.size() ? v[0] : fallback;
}

// data_trials stays empty for the Poisson kernels. The holder is listed as the first base, so it
// is constructed before the kernel base that is handed its members; reordering the bases would
// pass members that are not yet built.
struct count_ucol_holder {
  arma::Col<unsigned int> data_y, data_trials;
};
// Holds the 0/1 matrix for the two MBern kernels in the same way.
struct count_umat_holder {
  arma::Mat<unsigned int> data_Y;
};

// Common argument groups, read once per construction.
struct count_settings {
  // K defaults to 1. alpha keeps only the first entry; the finite classes read every entry through
  // count_finite_alpha instead.
  unsigned int K;
  double alpha, delta, alpha0, beta0, A1, A2, B1, B2, a0, b0, lwr, upr, scale, smi;
  bool gibbs, h_alpha, h_delta, h_base;
  // Each setting falls back to the default shown when `par` lacks it. The flags are read through
  // par_flag.
  explicit count_settings(const Rcpp::List& p)
      : K(static_cast<unsigned int>(par_num(p, "K", 1))), alpha(count_first(p, "alpha", 1)),
        delta(par_num(p, "delta", 0)), alpha0(par_num(p, "alpha0", 1)), beta0(par_num(p, "beta0", 1)),
        A1(par_num(p, "A1", 0.1)), A2(par_num(p, "A2", 0.1)), B1(par_num(p, "B1", 0.1)),
        B2(par_num(p, "B2", 0.1)), a0(par_num(p, "a0", 0.01)), b0(par_num(p, "b0", 15)),
        lwr(par_num(p, "lwr_bound", 0)), upr(par_num(p, "upr_bound", 1)), scale(par_num(p, "scale", 0.5)),
        smi(par_num(p, "slice_max_iter", 10)), gibbs(par_flag(p, "gibbs")), h_alpha(par_flag(p, "hyperpar_alpha")),
        h_delta(par_flag(p, "hyperpar_delta")), h_base(par_flag(p, "hyperpar_baseline")) {}
};

// Each of the six holders pairs one data holder with one kernel and builds the kernel in its
// out-of-line constructor below.
struct Poiss_h : private count_ucol_holder, public Poiss {
  Poiss_h(kernel_fixture<Poiss_shim>& f, const Rcpp::List& p, const count_settings& s);
};
struct inf_Poiss_h : private count_ucol_holder, public inf_Poiss {
  inf_Poiss_h(kernel_fixture<inf_Poiss_shim>& f, const Rcpp::List& p, const count_settings& s);
};
struct Binom_h : private count_ucol_holder, public Binom {
  Binom_h(kernel_fixture<Binom_shim>& f, const Rcpp::List& p, const count_settings& s);
};
struct inf_Binom_h : private count_ucol_holder, public inf_Binom {
  inf_Binom_h(kernel_fixture<inf_Binom_shim>& f, const Rcpp::List& p, const count_settings& s);
};
struct MBern_h : private count_umat_holder, public MBern {
  MBern_h(kernel_fixture<MBern_shim>& f, const Rcpp::List& p, const count_settings& s);
};
struct inf_MBern_h : private count_umat_holder, public inf_MBern {
  inf_MBern_h(kernel_fixture<inf_MBern_shim>& f, const Rcpp::List& p, const count_settings& s);
};

// Uses operator[], so the same call reads the Armadillo vectors of the finite kernels and the
// indexable containers of the Pitman-Yor kernels. It does no range check.
template <class V>
inline double count_at(const V& v, const unsigned int& k) {
  return v[k];
}

// What the three count shims share: every count kernel has the baseline pair
// alpha0, beta0 and is built from `par` through its holder.
template <class Self, class H, bool INF>
struct count_shim_common {
  using kernel = H;
  // The checks read this flag to decide whether a kernel has a new-slot score; count_scores adds a
  // prior column only when it is true.
  static constexpr bool infinite = INF;
  // Writes the current baseline pair back into `par`.
  static void export_baseline(const H& k, Rcpp::List& par) {
    par_set(par, "alpha0", k.alpha0);
    par_set(par, "beta0", k.beta0);
  }
  static void make(kernel_fixture<Self>& f, const Rcpp::List& par) {
    // Settings are read afresh from `par` on each call. reset replaces any kernel the fixture
    // already owns.
    f.kern.reset(new H(f, par, count_settings(par)));
  }
};

// ---- Poisson ----------------------------------------------------------------
template <class Self, class H, bool INF>
struct poisson_shim_base : count_shim_common<Self, H, INF> {
  static arma::vec stats(const H& k, unsigned int j) {
    // The finite classes stop with an R error past their last component; the Pitman-Yor classes
    // skip this check.
    if (!INF && j >= k.n_atoms) Rcpp::stop("component out of range");
    // Seven entries in a fixed order: size, alpha_n, beta_n, log_beta_n, log1p_beta_n,
    // lgamma_alpha_n, sum_y.
    return arma::vec{count_at(k.atom_sizes, j), count_at(k.alpha_n, j), count_at(k.beta_n, j), count_at(k.log_beta_n, j),
                     count_at(k.log1p_beta_n, j), count_at(k.lgamma_alpha_n, j), count_at(k.sum_y, j)};
  }
};
// Self is the shim itself, so make receives a fixture of the matching type.
struct Poiss_shim : poisson_shim_base<Poiss_shim, Poiss_h, false> {};
struct inf_Poiss_shim : poisson_shim_base<inf_Poiss_shim, inf_Poiss_h, true> {};

// ---- Binomial ---------------------------------------------------------------
template <class Self, class H, bool INF>
struct binom_shim_base : count_shim_common<Self, H, INF> {
  static arma::vec stats(const H& k, unsigned int j) {
    // Same range rule as the Poisson stats.
    if (!INF && j >= k.n_atoms) Rcpp::stop("component out of range");
    // Six entries: size, alpha_n, beta_n, lbeta_n, successes, failures.
    return arma::vec{count_at(k.atom_sizes, j), count_at(k.alpha_n, j), count_at(k.beta_n, j), count_at(k.lbeta_n, j),
                     count_at(k.n_succ, j), count_at(k.n_fail, j)};
  }
};
struct Binom_shim : binom_shim_base<Binom_shim, Binom_h, false> {};
struct inf_Binom_shim : binom_shim_base<inf_Binom_shim, inf_Binom_h, true> {};

// ---- multivariate Bernoulli -------------------------------------------------
// statistics of component j: size, the D counts of ones, then the caches
inline arma::vec count_mbern_stats(const MBern& k, unsigned int j) {
  // Only the finite overload checks the range.
  if (j >= k.n_atoms) Rcpp::stop("component out of range");
  // Layout: size, the column of n_ones, log_tot, then the log_succ column followed by the log_fail
  // column.
  return arma::join_cols(arma::vec{k.atom_sizes(j)}, k.n_ones.col(j), arma::vec{k.log_tot(j)},
                         arma::join_cols(k.log_succ.col(j), k.log_fail.col(j)));
}
// Selected for the Pitman-Yor kernel by its type. Indexing here uses [] with no range check.
inline arma::vec count_mbern_stats(const inf_MBern& k, unsigned int j) {
  return arma::join_cols(arma::vec{k.atom_sizes[j]}, k.n_ones[j], arma::vec{k.log_tot[j]},
                         arma::join_cols(k.log_succ[j], k.log_fail[j]));
}
template <class Self, class H, bool INF>
struct mbern_shim_base : count_shim_common<Self, H, INF> {
  // H derives publicly from MBern or inf_MBern, so overload resolution binds the matching
  // count_mbern_stats.
  static arma::vec stats(const H& k, unsigned int j) { return count_mbern_stats(k, j); }
};
struct MBern_shim : mbern_shim_base<MBern_shim, MBern_h, false> {};
struct inf_MBern_shim : mbern_shim_base<inf_MBern_shim, inf_MBern_h, true> {};

// ---- holder constructors ------------------------------------------------------
Poiss_h::Poiss_h(kernel_fixture<Poiss_shim>& f, const Rcpp::List& p, const count_settings& s)
    : count_ucol_holder{count_as_ucol(p, "y"), {}},
      Poiss(f.cluster_members, data_y, s.K, count_finite_alpha(p, s.K), s.alpha0, s.beta0, f.allocation, s.gibbs,
            s.h_alpha, s.h_base, s.a0, s.b0, s.A1, s.A2, s.B1, s.B2, s.scale, s.smi) {}

// Only y is held. Unlike the finite classes, which take K and a vector alpha, this passes the
// fixture's label maps and free labels, a scalar alpha, delta and the bounds.
inf_Poiss_h::inf_Poiss_h(kernel_fixture<inf_Poiss_shim>& f, const Rcpp::List& p, const count_settings& s)
    : count_ucol_holder{count_as_ucol(p, "y"), {}},
      inf_Poiss(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, data_y, s.alpha, s.delta,
                s.alpha0, s.beta0, f.allocation, s.gibbs, s.h_alpha, s.h_delta, s.h_base, s.a0, s.b0, s.lwr,
                s.upr, s.A1, s.A2, s.B1, s.B2, s.scale, s.smi) {}

// Both y and trials are held and passed in that order.
Binom_h::Binom_h(kernel_fixture<Binom_shim>& f, const Rcpp::List& p, const count_settings& s)
    : count_ucol_holder{count_as_ucol(p, "y"), count_as_ucol(p, "trials")},
      Binom(f.cluster_members, data_y, data_trials, s.K, count_finite_alpha(p, s.K), s.alpha0, s.beta0,
            f.allocation, s.gibbs, s.h_alpha, s.h_base, s.a0, s.b0, s.A1, s.A2, s.B1, s.B2, s.scale, s.smi) {}

inf_Binom_h::inf_Binom_h(kernel_fixture<inf_Binom_shim>& f, const Rcpp::List& p, const count_settings& s)
    : count_ucol_holder{count_as_ucol(p, "y"), count_as_ucol(p, "trials")},
      inf_Binom(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, data_y, data_trials, s.alpha,
                s.delta, s.alpha0, s.beta0, f.allocation, s.gibbs, s.h_alpha, s.h_delta, s.h_base, s.a0, s.b0,
                s.lwr, s.upr, s.A1, s.A2, s.B1, s.B2, s.scale, s.smi) {}

// The multivariate Bernoulli kernels take the matrix holder instead of the column holder.
MBern_h::MBern_h(kernel_fixture<MBern_shim>& f, const Rcpp::List& p, const count_settings& s)
    : count_umat_holder{count_as_umat(p, "Y")},
      MBern(f.cluster_members, data_Y, s.K, count_finite_alpha(p, s.K), s.alpha0, s.beta0, f.allocation, s.gibbs,
            s.h_alpha, s.h_base, s.a0, s.b0, s.A1, s.A2, s.B1, s.B2, s.scale, s.smi) {}

inf_MBern_h::inf_MBern_h(kernel_fixture<inf_MBern_shim>& f, const Rcpp::List& p, const count_settings& s)
    : count_umat_holder{count_as_umat(p, "Y")},
      inf_MBern(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, data_Y, s.alpha, s.delta,
                s.alpha0, s.beta0, f.allocation, s.gibbs, s.h_alpha, s.h_delta, s.h_base, s.a0, s.b0, s.lwr,
                s.upr, s.A1, s.A2, s.B1, s.B2, s.scale, s.smi) {}

// ---- dispatch -------------------------------------------------------------------
// Each returns EXPR with S bound to the shim of the class named `cls`.
#define COUNT_TRY(NAME, SHIM, EXPR) \
  if (cls == NAME) {                \
    using S = SHIM;                 \
    return EXPR;                    \
  }

// Tries the three finite classes in turn; a match returns from the enclosing function.
#define COUNT_TRY_FIN(EXPR)              \
  COUNT_TRY("Poiss", Poiss_shim, EXPR)   \
  COUNT_TRY("Binom", Binom_shim, EXPR)   \
  COUNT_TRY("MBern", MBern_shim, EXPR)

// If none of the three names matches, this raises the R error.
#define COUNT_DISPATCH_INF(EXPR)                     \
  COUNT_TRY("inf_Poiss", inf_Poiss_shim, EXPR)       \
  COUNT_TRY("inf_Binom", inf_Binom_shim, EXPR)       \
  COUNT_TRY("inf_MBern", inf_MBern_shim, EXPR)       \
  Rcpp::stop("not a Pitman-Yor count kernel: " + cls);

// Finite-only entry points end in their own error.
#define COUNT_DISPATCH_FIN(EXPR) \
  COUNT_TRY_FIN(EXPR)            \
  Rcpp::stop("not a finite count kernel: " + cls);

// The finite names are tried first, then the Pitman-Yor ones. An unknown name therefore ends in
// the Pitman-Yor error message even here.
#define COUNT_DISPATCH(EXPR) \
  COUNT_TRY_FIN(EXPR)        \
  COUNT_DISPATCH_INF(EXPR)

// Scores of every observation under every component as built (n x J), and for a
// Pitman-Yor class log_pred_prior in a last column.
template <class S>
Rcpp::NumericMatrix count_scores(const Rcpp::List& par) {
  // The fixture and its kernel are built from `par` for each call, so repeated calls start from
  // the same state.
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const unsigned int n = f->allocation.n_elem;
  // J is the number of slots the kernel holds as built, occupied or not.
  const unsigned int J = static_cast<unsigned int>(n_slots(k));
  // For example, n = 5 observations with J = 3 slots gives 5 x 3, or 5 x 4 for a Pitman-Yor class.
  Rcpp::NumericMatrix out(n, J + (S::infinite ? 1 : 0));
  for (unsigned int i = 0; i < n; ++i) {
    // set chooses the observation that the following log_pred calls score, so it must come before
    // them.
    k.set(i);
    for (unsigned int j = 0; j < J; ++j) out(i, j) = k.log_pred(j);
    if constexpr (S::infinite) out(i, J) = k.log_pred_prior();
  }
  return out;
}

// The statistics of the kernel as built, then after update_par(k, s) of
// observation i (for a check of one incremental step).
template <class S>
Rcpp::List count_step(const Rcpp::List& par, const unsigned int& i, const unsigned int& comp, const double& s) {
  // Stats are taken before set, so "before" is the state exactly as built.
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const arma::mat before = stats_matrix<S>(k);
  k.set(i);
  // With s = -1 observation i leaves comp and with s = +1 it joins it; any other value is passed
  // through unchanged.
  k.update_par(comp, s);
  return Rcpp::List::create(Rcpp::Named("before") = before, Rcpp::Named("after") = stats_matrix<S>(k));
}

// Pitman-Yor slots opened and closed many times in a row keep the statistics of
// the remaining slots, and a reopened slot is empty again.
template <class S>
Rcpp::List count_slot_cycle(const Rcpp::List& par, const int& cycles) {
  // Each cycle leaves the slot count at J: two slots are opened and two removed. The n_slots
  // returned lets the R side confirm this.
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const arma::mat before = stats_matrix<S>(k);
  const unsigned int J = static_cast<unsigned int>(n_slots(k));
  // fresh_diff is the largest deviation over all cycles among three checks: new-slot stats against
  // the first new slot, the empty slot's log_marginal against 0, and its log_pred against
  // log_pred_prior.
  double fresh_diff = 0.0;
  arma::vec empty;
  for (int c = 0; c < cycles; ++c) {
    k.add_new_atom();
    // This reference is captured before any observation has touched slot J, so later cycles must
    // reproduce it.
    if (c == 0) empty = S::stats(k, J);  // the first new slot is built from scratch
    fresh_diff = std::max(fresh_diff, rel_diff(S::stats(k, J), empty));
    fresh_diff = std::max(fresh_diff, std::fabs(k.log_marginal(J)));
    // Cycles through the observations by index, c modulo n.
    k.set(static_cast<unsigned int>(c) % f->allocation.n_elem);
    fresh_diff = std::max(fresh_diff, std::fabs(k.log_pred(J) - k.log_pred_prior()));
    // Fills slot J so that the merge, copy and deletions act on a non-empty slot.
    k.update_par(J, 1.0);
    k.add_new_atom();
    k.merge_atoms(0, J);
    k.copy_atom(J, J + 1);
    k.delete_last_atom();
    k.delete_last_atom();
  }
  // Every slot's stats, flattened, are compared with the state before the cycles.
  const double kept = rel_diff(arma::vectorise(stats_matrix<S>(k)), arma::vectorise(before));
  return Rcpp::List::create(Rcpp::Named("kept_diff") = kept, Rcpp::Named("fresh_diff") = fresh_diff,
                            Rcpp::Named("n_slots") = static_cast<double>(n_slots(k)));
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_construct(std::string cls, Rcpp::List par) { COUNT_DISPATCH(suite_construct<S>(par)) }

// [[Rcpp::export]]
Rcpp::List h_kern_count_chain_rule(std::string cls, Rcpp::List par) { COUNT_DISPATCH(suite_chain_rule<S>(par)) }

// [[Rcpp::export]]
double h_kern_count_restore(std::string cls, Rcpp::List par) { COUNT_DISPATCH(suite_restore<S>(par)) }

// [[Rcpp::export]]
Rcpp::List h_kern_count_new_atom(std::string cls, Rcpp::List par, int n_updates) {
  // New slots exist only in the Pitman-Yor classes, so only those names are accepted.
  COUNT_DISPATCH_INF(suite_new_atom<S>(par, n_updates))
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_merge(std::string cls, Rcpp::List par, unsigned int k1, unsigned int k2) {
  // Merges are likewise checked only for the Pitman-Yor classes.
  COUNT_DISPATCH_INF(suite_merge<S>(par, k1, k2))
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_slot_cycle(std::string cls, Rcpp::List par, int cycles) {
  // Only the Pitman-Yor classes go through the slot cycle.
  COUNT_DISPATCH_INF(count_slot_cycle<S>(par, cycles))
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_moves(std::string cls, Rcpp::List par, int n_sweeps, double perturb) {
  // Accepts both finite and Pitman-Yor classes.
  COUNT_DISPATCH(suite_moves<S>(par, n_sweeps, perturb))
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_lfc(std::string cls, Rcpp::List par, unsigned int which, std::string name, int scale,
                            double v1, double v2) {
  // The lfc check covers all six classes.
  COUNT_DISPATCH(suite_lfc<S>(par, which, name, scale, v1, v2))
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_lfc_raw(std::string cls, Rcpp::List par, double z, unsigned int which,
                                unsigned int atoms_which) {
  // The raw lfc check also takes every class.
  COUNT_DISPATCH(suite_lfc_raw<S>(par, z, which, atoms_which))
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_hyper_trace(std::string cls, Rcpp::List par, int n_updates) {
  // Hyperparameter traces run for every class.
  COUNT_DISPATCH(suite_hyper_trace<S>(par, n_updates))
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_save(std::string cls, Rcpp::List par, int n_draws) {
  // Saved draws are checked for every class.
  COUNT_DISPATCH(suite_save<S>(par, n_draws))
}

// Finite classes: every Dirichlet parameter after `n_updates` hyperparameter updates.
template <class S>
Rcpp::NumericVector count_alpha_after(const Rcpp::List& par, const int& n_updates) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  // Each call is one hyperparameter update; with n_updates = 0 the alpha as built is returned.
  for (int u = 0; u < n_updates; ++u) k.update_hyperpars();
  // Copies all K Dirichlet parameters in component order.
  return Rcpp::NumericVector(k.alpha.begin(), k.alpha.end());
}

// [[Rcpp::export]]
Rcpp::NumericVector h_kern_count_alpha_after(std::string cls, Rcpp::List par, int n_updates) {
  // Only finite classes hold a per-component alpha vector.
  COUNT_DISPATCH_FIN(count_alpha_after<S>(par, n_updates))
}

// [[Rcpp::export]]
Rcpp::NumericMatrix h_kern_count_scores(std::string cls, Rcpp::List par) { COUNT_DISPATCH(count_scores<S>(par)) }

// [[Rcpp::export]]
Rcpp::List h_kern_count_step(std::string cls, Rcpp::List par, unsigned int i, unsigned int k, double s) {
  // k here is the component passed to update_par, not a kernel.
  COUNT_DISPATCH(count_step<S>(par, i, k, s))
}

// [[Rcpp::export]]
Rcpp::List h_kern_count_finite_sam(std::string cls, Rcpp::List par, unsigned int n_moves,
                                   unsigned int n_restricted_steps, arma::vec log_weights, unsigned int check_every,
                                   bool from_start) {
  // Split-merge checks accept only the finite classes.
  COUNT_DISPATCH_FIN(suite_finite_sam<S>(par, n_moves, n_restricted_steps, log_weights, check_every, from_start))
}
