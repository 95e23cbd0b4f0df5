#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/contract.h"
#include "samplers/finite_split_merge.h"
#include "pair_tables.h"

// Table-driven checks shared by every kernel class. A kernel plugs in through a
// small "shim" struct S:
//
//   struct Gauss1_shim {
//     using kernel = Gauss1;
//     static constexpr bool infinite = false;          // true for inf_ classes
//     // build f.kern from the settings list (data go into f.y / f.y2 / f.Y so
//     // they outlive the kernel; the allocation is f.allocation)
//     static void make(kernel_fixture<Gauss1_shim>& f, const Rcpp::List& par);
//     // every per-component statistic of component k, size first
//     static arma::vec stats(const Gauss1& kern, unsigned int k);
//     // write the current baseline values into par under their names
//     static void export_baseline(const Gauss1& kern, Rcpp::List& par);
//   };
//
// and a harness file exports thin wrappers, e.g.
//   // [[Rcpp::export]]
//   Rcpp::List h_kern_chain_rule(std::string cls, Rcpp::List par) { ... suite_chain_rule<Gauss1_shim>(par) ... }
//
// The settings list `par` holds named numbers: the data ("y", or whatever the
// shim reads), "allocation", "K" (finite), "alpha", "delta", the baseline
// values and hyperprior constants under their model names, the flags
// "hyperpar_alpha", "hyperpar_delta", "hyperpar_baseline", "gibbs", "scale" and
// "slice_max_iter". `par_num(par, name, fallback)` reads one.

inline double par_num(const Rcpp::List& par, const char* name, double fallback) {
  if (!par.containsElementNamed(name)) return fallback;
  SEXP x = par[name];
  if (Rf_isNull(x)) return fallback;
  return Rcpp::as<double>(x);
}
inline bool par_flag(const Rcpp::List& par, const char* name) { return par_num(par, name, 0.0) != 0.0; }

// Sets (or appends) a named element.
template <class T>
inline void par_set(Rcpp::List& par, const std::string& name, const T& value) {
  if (par.containsElementNamed(name.c_str()))
    par[name] = value;
  else
    par.push_back(value, name);
}

template <class S>
struct kernel_fixture {
  using K = typename S::kernel;
  std::vector<std::vector<unsigned int>> cluster_members;
  std::unordered_map<unsigned int, unsigned int> label2atom, atom2label;
  std::vector<unsigned int> free_labels;
  arma::Col<unsigned int> allocation;
  arma::Col<double> y, y2;
  arma::Mat<double> Y;
  std::unique_ptr<K> kern;

  explicit kernel_fixture(const Rcpp::List& par) {
    allocation = Rcpp::as<arma::Col<unsigned int>>(par["allocation"]);
    const std::size_t lists = S::infinite ? allocation.n_elem : static_cast<std::size_t>(par_num(par, "K", 1));
    cluster_members.resize(lists);
    for (auto& l : cluster_members) l.reserve(allocation.n_elem);
    S::make(*this, par);
  }
  kernel_fixture(const kernel_fixture&) = delete;
  kernel_fixture& operator=(const kernel_fixture&) = delete;
};

template <class S>
std::unique_ptr<kernel_fixture<S>> build_fixture(const Rcpp::List& par) {
  return std::unique_ptr<kernel_fixture<S>>(new kernel_fixture<S>(par));
}

// The component (finite) or slot (Pitman-Yor) that holds observation i.
template <class S>
unsigned int own_slot(const kernel_fixture<S>& f, const unsigned int& i) {
  if constexpr (S::infinite)
    return f.label2atom.at(f.allocation(i));
  else
    return f.allocation(i);
}

template <class K>
inline std::size_t n_slots(const K& k) {
  return static_cast<std::size_t>(k.atom_sizes.size());
}

template <class S>
arma::mat stats_matrix(const typename S::kernel& kern) {
  const std::size_t J = n_slots(kern);
  if (J == 0) return arma::mat();
  arma::vec first = S::stats(kern, 0);
  arma::mat out(first.n_elem, J);
  for (std::size_t k = 0; k < J; ++k) out.col(k) = S::stats(kern, static_cast<unsigned int>(k));
  return out;
}

template <class S>
Rcpp::List export_hyper(const typename S::kernel& kern, Rcpp::List par) {
  if constexpr (S::infinite) {
    par_set(par, "alpha", kern.alpha);
    par_set(par, "delta", kern.delta);
  } else {
    par_set(par, "alpha", kern.alpha(0));
  }
  S::export_baseline(kern, par);
  return par;
}

inline double rel_diff(const arma::vec& a, const arma::vec& b) {
  double m = 0.0;
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    const double d = std::fabs(a(i) - b(i)) / std::max(1.0, std::fabs(b(i)));
    if (!(d <= m)) m = d;  // NaN propagates
  }
  return m;
}

// Construction: everything the worked examples look at.
template <class S>
Rcpp::List suite_construct(const Rcpp::List& par) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  Rcpp::List members(f->cluster_members.size());
  for (std::size_t j = 0; j < f->cluster_members.size(); ++j) members[j] = Rcpp::wrap(f->cluster_members[j]);
  std::vector<unsigned int> l2a_keys, l2a_vals;
  for (auto& kv : f->label2atom) {
    l2a_keys.push_back(kv.first);
    l2a_vals.push_back(kv.second);
  }
  std::vector<unsigned int> a2l_keys, a2l_vals;
  for (auto& kv : f->atom2label) {
    a2l_keys.push_back(kv.first);
    a2l_vals.push_back(kv.second);
  }
  std::vector<double> sizes(k.atom_sizes.begin(), k.atom_sizes.end());
  return Rcpp::List::create(
      Rcpp::Named("allocation") = Rcpp::wrap(std::vector<unsigned int>(f->allocation.begin(), f->allocation.end())),
      Rcpp::Named("n_atoms") = k.n_atoms, Rcpp::Named("n_obs") = k.n_obs, Rcpp::Named("atom_sizes") = sizes,
      Rcpp::Named("log_post") = k.log_post, Rcpp::Named("stats") = stats_matrix<S>(k),
      Rcpp::Named("slice_max_iter") = static_cast<double>(k.slice_max_iter),
      Rcpp::Named("cluster_members") = members, Rcpp::Named("label2atom_keys") = l2a_keys,
      Rcpp::Named("label2atom_vals") = l2a_vals, Rcpp::Named("atom2label_keys") = a2l_keys,
      Rcpp::Named("atom2label_vals") = a2l_vals, Rcpp::Named("free_labels") = f->free_labels);
}

// Chain rule: with every observation in component 0, move them one by one, in
// index order, into an empty component and add up log_pred of each before it
// joins. The sum is the log marginal likelihood of the data (less the left-out
// per-observation constants), which the test writes in closed form.
template <class S>
Rcpp::List suite_chain_rule(const Rcpp::List& par) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  unsigned int target = 1;
  double prior_diff = 0.0;
  if constexpr (S::infinite) {
    k.add_new_atom();
    target = static_cast<unsigned int>(n_slots(k) - 1);
  }
  const arma::uword n = f->allocation.n_elem;
  arma::vec seq(n);
  for (arma::uword i = 0; i < n; ++i) {
    k.set(static_cast<unsigned int>(i));
    k.update_par(0, -1.0);
    seq(i) = k.log_pred(target);
    if constexpr (S::infinite) {
      if (i == 0) prior_diff = std::fabs(seq(i) - k.log_pred_prior());
    }
    k.update_par(target, 1.0);
  }
  double lm = NA_REAL;
  if constexpr (S::infinite) lm = k.log_marginal(target);
  return Rcpp::List::create(Rcpp::Named("seq") = Rcpp::NumericVector(seq.begin(), seq.end()),
                            Rcpp::Named("sum") = arma::accu(seq), Rcpp::Named("log_marginal") = lm,
                            Rcpp::Named("prior_diff") = prior_diff);
}

// update_par(k, +1) then (k, -1) restores component k, for every observation
// and component; and removing an observation from its own component and
// putting it back restores it too. Returns the largest relative difference.
template <class S>
double suite_restore(const Rcpp::List& par) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const std::size_t J = n_slots(k);
  double worst = 0.0;
  for (arma::uword i = 0; i < f->allocation.n_elem; ++i) {
    k.set(static_cast<unsigned int>(i));
    for (std::size_t j = 0; j < J; ++j) {
      const unsigned int c = static_cast<unsigned int>(j);
      const arma::vec before = S::stats(k, c);
      if (f->allocation(i) == c) {
        k.update_par(c, -1.0);
        k.update_par(c, 1.0);
      } else {
        k.update_par(c, 1.0);
        k.update_par(c, -1.0);
      }
      const double d = rel_diff(S::stats(k, c), before);
      if (!(d <= worst)) worst = d;
    }
  }
  return worst;
}

// Pitman-Yor: after `n_updates` hyperparameter updates, a slot appended by
// add_new_atom predicts exactly like log_pred_prior, and holds the statistics
// of an empty component.
template <class S>
Rcpp::List suite_new_atom(const Rcpp::List& par, const int& n_updates) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  for (int u = 0; u < n_updates; ++u) k.update_hyperpars();
  k.add_new_atom();
  const unsigned int last = static_cast<unsigned int>(n_slots(k) - 1);
  double worst = 0.0;
  for (arma::uword i = 0; i < f->allocation.n_elem; ++i) {
    k.set(static_cast<unsigned int>(i));
    const double d = std::fabs(k.log_pred(last) - k.log_pred_prior());
    if (!(d <= worst)) worst = d;
  }
  const double lm = k.log_marginal(last);
  k.delete_last_atom();
  return Rcpp::List::create(Rcpp::Named("pred_diff") = worst, Rcpp::Named("log_marginal_empty") = lm,
                            Rcpp::Named("n_slots_after") = static_cast<double>(n_slots(k)));
}

// Pitman-Yor: merge_atoms(k1, k2) equals a slot filled one observation at a
// time with the members of k1 and k2.
template <class S>
Rcpp::List suite_merge(const Rcpp::List& par, const unsigned int& k1, const unsigned int& k2) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const arma::vec s1 = S::stats(k, k1), s2 = S::stats(k, k2);
  k.add_new_atom();
  const unsigned int merged = static_cast<unsigned int>(n_slots(k) - 1);
  k.merge_atoms(k1, k2);
  k.add_new_atom();
  const unsigned int built = merged + 1;
  for (arma::uword i = 0; i < f->allocation.n_elem; ++i) {
    if (f->allocation(i) == k1 || f->allocation(i) == k2) {
      k.set(static_cast<unsigned int>(i));
      k.update_par(built, 1.0);
    }
  }
  const double d_stats = rel_diff(S::stats(k, merged), S::stats(k, built));
  const double lm_merged = k.log_marginal(merged), lm_built = k.log_marginal(built);
  const double d_untouched = std::max(rel_diff(S::stats(k, k1), s1), rel_diff(S::stats(k, k2), s2));
  const auto merged_stats = S::stats(k, merged);
  return Rcpp::List::create(Rcpp::Named("stats_diff") = d_stats, Rcpp::Named("log_marginal_merged") = lm_merged,
                            Rcpp::Named("log_marginal_built") = lm_built,
                            Rcpp::Named("untouched_diff") = d_untouched,
                            Rcpp::Named("merged_stats") = Rcpp::NumericVector(merged_stats.begin(), merged_stats.end()));
}

// A new component of a Pitman-Yor fixture, under the next free label.
template <class F, class K>
void suite_open_component(F& f, K& k) {
  k.add_new_atom();
  const unsigned int label = f.free_labels.back();
  f.free_labels.pop_back();
  f.label2atom[label] = k.n_atoms;
  f.atom2label[k.n_atoms] = label;
  k.n_atoms += 1;
}

// One random move of observation i to a uniformly chosen component (finite)
// or slot / new component (Pitman-Yor), with log_post kept as the samplers
// keep it: minus the old allocation log weight, plus the new one.
template <class S>
void random_move(kernel_fixture<S>& f, const unsigned int& i) {
  auto& k = *f.kern;
  if constexpr (S::infinite) {
    const unsigned int s = f.label2atom.at(f.allocation(i));
    k.set(i);
    k.update_par(s, -1.0);
    double w_old;
    if (k.atom_sizes[s] > 0) {
      w_old = std::log(k.atom_sizes[s] - k.delta) + k.log_pred(s);
    } else {
      w_old = std::log((k.n_atoms - 1) * k.delta + k.alpha) + k.log_pred(s);
      // close slot s: the last slot moves into it
      k.n_atoms -= 1;
      const unsigned int last = k.n_atoms;
      k.copy_atom(s, last);
      k.delete_last_atom();
      const unsigned int old_label = f.atom2label.at(s), moved = f.atom2label.at(last);
      f.atom2label[s] = moved;
      f.atom2label.erase(last);
      f.label2atom[moved] = s;
      f.label2atom.erase(old_label);
      f.free_labels.push_back(old_label);
    }
    const unsigned int t = static_cast<unsigned int>(Rf_runif(0.0, k.n_atoms + 1.0));
    double w_new;
    if (t == k.n_atoms) {
      w_new = std::log(k.n_atoms * k.delta + k.alpha) + k.log_pred_prior();
      suite_open_component(f, k);
    } else {
      w_new = std::log(k.atom_sizes[t] - k.delta) + k.log_pred(t);
    }
    k.log_post += w_new - w_old;
    k.update_par(t, 1.0);
    f.allocation(i) = f.atom2label.at(t);
  } else {
    const unsigned int s = f.allocation(i);
    k.set(i);
    k.update_par(s, -1.0);
    const double w_old = std::log(k.atom_sizes(s) + k.alpha(s)) + k.log_pred(s);
    const unsigned int t = static_cast<unsigned int>(Rf_runif(0.0, static_cast<double>(k.n_atoms)));
    const double w_new = std::log(k.atom_sizes(t) + k.alpha(t)) + k.log_pred(t);
    k.log_post += w_new - w_old;
    k.update_par(t, 1.0);
    f.allocation(i) = t;
  }
}

// Random moves interleaved with hyperparameter updates; then `check` on the
// final allocation (which prints nothing when log_post is right), and the
// running log_post against a kernel rebuilt from scratch at the final
// allocation and hyperparameters. With `perturb` != 0, log_post is shifted
// by it before a second `check` (which must print its line).
template <class S>
Rcpp::List suite_moves(const Rcpp::List& par, const int& n_sweeps, const double& perturb) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const unsigned int n = f->allocation.n_elem;
  for (int sweep = 0; sweep < n_sweeps; ++sweep) {
    for (unsigned int u = 0; u < n; ++u) random_move<S>(*f, static_cast<unsigned int>(Rf_runif(0.0, n)));
    k.update_hyperpars();
  }
  k.check(f->allocation);
  const double before = k.log_post;
  Rcpp::List now = export_hyper<S>(k, Rcpp::clone(par));
  par_set(now, "allocation", Rcpp::wrap(std::vector<unsigned int>(f->allocation.begin(), f->allocation.end())));
  auto g = build_fixture<S>(now);
  const double rebuilt = g->kern->log_post;
  if (perturb != 0.0) {
    k.log_post += perturb;
    k.check(f->allocation);
  }
  return Rcpp::List::create(Rcpp::Named("log_post") = before, Rcpp::Named("rebuilt") = rebuilt,
                            Rcpp::Named("log_post_after_check") = k.log_post,
                            Rcpp::Named("n_atoms") = k.n_atoms, Rcpp::Named("hyper") = now);
}

// Sampling-scale value of a hyperparameter. scale: 0 plain, 1 log, 2 logit on
// (a0, b0), 3 logit on (lwr_bound, upr_bound).
inline double to_sampling_scale(const double& v, const int& scale, const Rcpp::List& par) {
  switch (scale) {
    case 1:
      return std::log(v);
    case 2:
      return std::log(v - par_num(par, "a0", 0)) - std::log(par_num(par, "b0", 1) - v);
    case 3:
      return std::log(v - par_num(par, "lwr_bound", 0)) - std::log(par_num(par, "upr_bound", 1) - v);
    default:
      return v;
  }
}

// The update_atoms index of baseline hyperparameter `b` of hyperpar_lfc (counted
// from the first baseline one). The same number unless the shim maps it with a
// static `atoms_which(kernel, b)`, as the multivariate Gaussian kernels do (they
// slice-sample only alpha0, which update_atoms numbers after mu0's coordinates).
template <class S, class = void>
struct shim_maps_atoms : std::false_type {};
template <class S>
struct shim_maps_atoms<S, std::void_t<decltype(S::atoms_which(std::declval<const typename S::kernel&>(), 0u))>>
    : std::true_type {};
template <class S>
unsigned int suite_atoms_which(const typename S::kernel& k, const unsigned int& b) {
  if constexpr (shim_maps_atoms<S>::value) {
    return S::atoms_which(k, b);
  } else {
    return b;
  }
}

// hyperpar_lfc(z2) - hyperpar_lfc(z1) on a kernel built at value v1 equals the
// difference of log_post between kernels built at v2 and at v1. For baseline
// hyperparameters also: update_atoms(v2) on the first kernel gives the
// statistics and predictive scores of the kernel built at v2.
template <class S>
Rcpp::List suite_lfc(const Rcpp::List& par, const unsigned int& which, const std::string& name,
                     const int& scale, const double& v1, const double& v2) {
  Rcpp::List p1 = Rcpp::clone(par), p2 = Rcpp::clone(par);
  par_set(p1, name, v1);
  par_set(p2, name, v2);
  auto f1 = build_fixture<S>(p1);
  auto f2 = build_fixture<S>(p2);
  auto& k1 = *f1->kern;
  auto& k2 = *f2->kern;
  const double z1 = to_sampling_scale(v1, scale, p1), z2 = to_sampling_scale(v2, scale, p1);
  const double dlfc = k1.hyperpar_lfc(z2, which) - k1.hyperpar_lfc(z1, which);
  const double dpost = k2.log_post - k1.log_post;
  const unsigned int base = S::infinite ? 2u : 1u;
  double stats_diff = NA_REAL, pred_diff = NA_REAL;
  if (which >= base) {
    k1.update_atoms(v2, suite_atoms_which<S>(k1, which - base));
    stats_diff = rel_diff(arma::vectorise(stats_matrix<S>(k1)), arma::vectorise(stats_matrix<S>(k2)));
    pred_diff = 0.0;
    for (arma::uword i = 0; i < f1->allocation.n_elem; ++i) {
      k1.set(static_cast<unsigned int>(i));
      k2.set(static_cast<unsigned int>(i));
      for (std::size_t j = 0; j < n_slots(k1); ++j) {
        const double d = std::fabs(k1.log_pred(static_cast<unsigned int>(j)) - k2.log_pred(static_cast<unsigned int>(j)));
        if (!(d <= pred_diff)) pred_diff = d;
      }
    }
  }
  return Rcpp::List::create(Rcpp::Named("dlfc") = dlfc, Rcpp::Named("dpost") = dpost,
                            Rcpp::Named("stats_diff") = stats_diff, Rcpp::Named("pred_diff") = pred_diff);
}

// Raw hyperpar_lfc at z, and update_atoms with an unknown index (which must
// change nothing: the statistics difference is returned).
template <class S>
Rcpp::List suite_lfc_raw(const Rcpp::List& par, const double& z, const unsigned int& which,
                         const unsigned int& atoms_which) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const double v = k.hyperpar_lfc(z, which);
  const arma::mat before = stats_matrix<S>(k);
  k.update_atoms(1.2345, atoms_which);
  const double d = rel_diff(arma::vectorise(stats_matrix<S>(k)), arma::vectorise(before));
  return Rcpp::List::create(Rcpp::Named("lfc") = v, Rcpp::Named("update_atoms_diff") = d);
}

// `n_updates` calls of update_hyperpars, recording the hyperparameters after
// each (as the list that export_hyper writes) and log_post.
template <class S>
Rcpp::List suite_hyper_trace(const Rcpp::List& par, const int& n_updates) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  Rcpp::List out(n_updates);
  Rcpp::NumericVector lp(n_updates);
  for (int u = 0; u < n_updates; ++u) {
    k.update_hyperpars();
    out[u] = export_hyper<S>(k, Rcpp::List());
    lp[u] = k.log_post;
  }
  return Rcpp::List::create(Rcpp::Named("draws") = out, Rcpp::Named("log_post") = lp);
}

// `n_draws` calls of save_parameters into one list; the kernel must not change.
template <class S>
Rcpp::List suite_save(const Rcpp::List& par, const int& n_draws) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const arma::mat before = stats_matrix<S>(k);
  const double lp = k.log_post;
  Rcpp::List out;
  for (int d = 0; d < n_draws; ++d) k.save_parameters(out);
  const double changed = rel_diff(arma::vectorise(stats_matrix<S>(k)), arma::vectorise(before)) +
                         std::fabs(k.log_post - lp);
  return Rcpp::List::create(Rcpp::Named("draws") = out, Rcpp::Named("changed") = changed);
}

// ===========================================================================
// Baseline setters and the joint-distribution check of the hyperparameter
// updates (written with the multivariate Gaussian kernels with spherical and
// diagonal covariance; they serve any kernel whose data live in the fixture's
// matrix Y).
// ===========================================================================

// update_atoms(x, which) on a kernel built from p1 gives the statistics and the
// scores of a kernel built from p2, which differs from p1 only in that baseline
// value; log_post is left alone.
template <class S>
Rcpp::List suite_update_atoms(const Rcpp::List& p1, const Rcpp::List& p2, const unsigned int& which,
                              const double& x) {
  auto f1 = build_fixture<S>(p1);
  auto f2 = build_fixture<S>(p2);
  auto& k1 = *f1->kern;
  auto& k2 = *f2->kern;
  const double lp = k1.log_post;
  k1.update_atoms(x, which);
  const double stats_diff =
      rel_diff(arma::vectorise(stats_matrix<S>(k1)), arma::vectorise(stats_matrix<S>(k2)));
  double pred_diff = 0.0;
  for (arma::uword i = 0; i < f1->allocation.n_elem; ++i) {
    k1.set(static_cast<unsigned int>(i));
    k2.set(static_cast<unsigned int>(i));
    for (std::size_t j = 0; j < n_slots(k1); ++j) {
      const double d = std::fabs(k1.log_pred(static_cast<unsigned int>(j)) - k2.log_pred(static_cast<unsigned int>(j)));
      if (!(d <= pred_diff)) pred_diff = d;
    }
    if constexpr (S::infinite) {
      const double d = std::fabs(k1.log_pred_prior() - k2.log_pred_prior());
      if (!(d <= pred_diff)) pred_diff = d;
    }
  }
  return Rcpp::List::create(Rcpp::Named("stats_diff") = stats_diff, Rcpp::Named("pred_diff") = pred_diff,
                            Rcpp::Named("log_post_change") = k1.log_post - lp);
}

// Index drawn with probability proportional to exp(w).
inline std::size_t suite_draw_log_weights(const std::vector<double>& w) {
  double top = -INFINITY;
  for (const double& v : w) top = std::max(top, v);
  double total = 0.0;
  for (const double& v : w) total += std::exp(v - top);
  double u = Rf_runif(0.0, total);
  for (std::size_t j = 0; j + 1 < w.size(); ++j) {
    u -= std::exp(w[j] - top);
    if (u < 0.0) return j;
  }
  return w.size() - 1;
}

// A collapsed Gibbs move of observation i: out of its component (a Pitman-Yor
// slot it leaves empty is closed first), then into a component (or a new one)
// drawn from its full conditional. log_post changes as the samplers change it:
// by the new allocation weight less the old one.
template <class S>
void gibbs_move(kernel_fixture<S>& f, const unsigned int& i, std::vector<double>& w) {
  auto& k = *f.kern;
  if constexpr (S::infinite) {
    const unsigned int s = f.label2atom.at(f.allocation(i));
    k.set(i);
    k.update_par(s, -1.0);
    const double w_old = (k.atom_sizes[s] > 0.0 ? std::log(k.atom_sizes[s] - k.delta)
                                                : std::log((k.n_atoms - 1) * k.delta + k.alpha)) +
                         k.log_pred(s);
    if (k.atom_sizes[s] == 0.0) {
      k.n_atoms -= 1;
      const unsigned int last = k.n_atoms;
      k.copy_atom(s, last);
      k.delete_last_atom();
      const unsigned int old_label = f.atom2label.at(s), moved = f.atom2label.at(last);
      f.atom2label[s] = moved;
      f.atom2label.erase(last);
      f.label2atom[moved] = s;
      f.label2atom.erase(old_label);
      f.free_labels.push_back(old_label);
    }
    const unsigned int K = k.n_atoms;
    w.resize(K + 1);
    for (unsigned int c = 0; c < K; ++c) w[c] = std::log(k.atom_sizes[c] - k.delta) + k.log_pred(c);
    w[K] = std::log(K * k.delta + k.alpha) + k.log_pred_prior();
    const unsigned int t = static_cast<unsigned int>(suite_draw_log_weights(w));
    if (t == K) suite_open_component(f, k);
    k.log_post += w[t] - w_old;
    k.update_par(t, 1.0);
    f.allocation(i) = f.atom2label.at(t);
  } else {
    const unsigned int s = f.allocation(i);
    k.set(i);
    k.update_par(s, -1.0);
    w.resize(k.n_atoms);
    for (unsigned int c = 0; c < k.n_atoms; ++c) w[c] = std::log(k.alpha(c) + k.atom_sizes(c)) + k.log_pred(c);
    const unsigned int t = static_cast<unsigned int>(suite_draw_log_weights(w));
    k.log_post += w[t] - w[s];
    k.update_par(t, 1.0);
    f.allocation(i) = t;
  }
}

// Successive-conditional simulation of (allocation, hyperparameters, data): each
// iteration draws fresh data from the model given the allocation and the
// hyperparameters (`S::simulate(kernel, slot of each observation, Y)` fills an
// n x D matrix), swaps them into the kernel, then makes one Gibbs sweep of the
// allocation and one update_hyperpars(). The stationary distribution is the
// joint prior, so every sampled hyperparameter must follow its prior. Returns one
// row per iteration: the sampled hyperparameters as export_hyper lists them
// (vectors coordinate by coordinate), then the number of occupied components.
// A kernel that keeps its last moves to take them back exactly must forget them
// when the data change under it (only the joint check below changes them).
template <class K>
auto forget_moves(K& k, int) -> decltype(k.undo.clear(), void()) {
  k.undo.clear();
}
template <class K>
void forget_moves(K&, long) {}

template <class S>
Rcpp::NumericMatrix suite_joint(const Rcpp::List& par, const int& n_iter) {
  auto f = build_fixture<S>(par);
  auto& k = *f->kern;
  const unsigned int n = f->allocation.n_elem;
  std::vector<double> w;
  std::vector<unsigned int> slot(n);
  arma::Mat<double> Y;
  Rcpp::NumericMatrix out;
  Rcpp::CharacterVector names;
  for (int it = 0; it < n_iter; ++it) {
    for (unsigned int i = 0; i < n; ++i)
      slot[i] = S::infinite ? f->label2atom.at(f->allocation(i)) : f->allocation(i);
    S::simulate(k, slot, Y);
    for (unsigned int i = 0; i < n; ++i) {
      k.set(i);
      k.update_par(slot[i], -1.0);
      f->Y.row(i) = Y.row(i);
      forget_moves(k, 0);
      k.set(i);
      k.update_par(slot[i], 1.0);
    }
    for (unsigned int i = 0; i < n; ++i) gibbs_move<S>(*f, i, w);
    k.update_hyperpars();
    const Rcpp::List h = export_hyper<S>(k, Rcpp::List());
    const Rcpp::CharacterVector hn = h.names();
    std::vector<double> row;
    for (R_xlen_t e = 0; e < h.size(); ++e) {
      const Rcpp::NumericVector v = h[e];
      for (R_xlen_t j = 0; j < v.size(); ++j) {
        row.push_back(v[j]);
        if (it == 0) names.push_back(v.size() == 1 ? std::string(hn[e]) : std::string(hn[e]) + std::to_string(j + 1));
      }
    }
    double occupied = 0.0;
    for (std::size_t c = 0; c < n_slots(k); ++c) occupied += k.atom_sizes[c] > 0.0 ? 1.0 : 0.0;
    row.push_back(occupied);
    if (it == 0) {
      names.push_back("clusters");
      out = Rcpp::NumericMatrix(n_iter, static_cast<int>(row.size()));
    }
    for (std::size_t j = 0; j < row.size(); ++j) out(it, static_cast<int>(j)) = row[j];
  }
  if (n_iter > 0) Rcpp::colnames(out) = names;
  return out;
}

// ===========================================================================
// Split-and-merge proposals of a finite mixture
// ===========================================================================

// Whether the member lists hold exactly the allocation, each as long as its
// component's size.
template <class S>
bool members_match(const kernel_fixture<S>& f) {
  const auto& k = *f.kern;
  std::vector<std::vector<unsigned int>> expect(f.cluster_members.size());
  for (arma::uword i = 0; i < f.allocation.n_elem; ++i) {
    if (f.allocation(i) >= expect.size()) return false;
    expect[f.allocation(i)].push_back(static_cast<unsigned int>(i));
  }
  for (std::size_t c = 0; c < expect.size(); ++c) {
    std::vector<unsigned int> got = f.cluster_members[c];
    std::sort(got.begin(), got.end());
    if (got != expect[c] || static_cast<double>(got.size()) != k.atom_sizes[c]) return false;
  }
  return true;
}

// `n_moves` split-merge proposals alone from the fixture's allocation (whose member
// lists the constructor keeps: "gibbs" false), with uniform pairs, or pairs drawn in
// proportion to exp(log_weights) (one per pair, in pair order) when those are given.
// After every `check_every`-th proposal a kernel built afresh at the allocation gives
// log_post and every statistic, against the running ones, and the member lists are
// checked against the allocation. With `from_start`, every proposal starts afresh
// from the fixture's allocation, so that the rows are independent single transitions.
// Returns the allocation and log_post after every proposal, the largest differences,
// the number of failed member checks, and the counts of accepted moves.
template <class S>
Rcpp::List suite_finite_sam(const Rcpp::List& par, const unsigned int& n_moves, const unsigned int& n_restricted_steps,
                            const arma::vec& log_weights, const unsigned int& check_every, const bool& from_start) {
  auto f = build_fixture<S>(par);
  const unsigned int n = f->allocation.n_elem;
  finite_split_merge_scratch sc(n);
  iteration_stats stats;
  pair_selection pairs;
  const bool weighted = pair_table_from_log_weights(pairs, f->allocation, log_weights);
  arma::Mat<unsigned int> out(n_moves, n);
  arma::vec lp(n_moves);
  double log_post_diff = 0.0, stats_diff = 0.0;
  unsigned int bad_members = 0, checks = 0;
  double changed = 0.0;
  for (unsigned int t = 0; t < n_moves; ++t) {
    if (from_start && t > 0) f = build_fixture<S>(par);
    auto& k = *f->kern;
    changed += finite_split_and_merge_move(k, f->cluster_members, f->allocation, pairs, weighted, n_restricted_steps,
                                           sc, stats) ? 1.0 : 0.0;
    out.row(t) = f->allocation.t();
    lp(t) = k.log_post;
    if (check_every == 0 || (t + 1) % check_every != 0) continue;
    ++checks;
    Rcpp::List now = Rcpp::clone(par);
    par_set(now, "allocation", Rcpp::wrap(std::vector<unsigned int>(f->allocation.begin(), f->allocation.end())));
    auto g = build_fixture<S>(now);
    const double d = std::fabs(k.log_post - g->kern->log_post) / std::max(1.0, std::fabs(g->kern->log_post));
    if (!(d <= log_post_diff)) log_post_diff = d;
    const double s = rel_diff(arma::vectorise(stats_matrix<S>(k)), arma::vectorise(stats_matrix<S>(*g->kern)));
    if (!(s <= stats_diff)) stats_diff = s;
    if (!members_match(*f)) ++bad_members;
  }
  return Rcpp::List::create(Rcpp::Named("c") = out, Rcpp::Named("log_p") = lp,
                            Rcpp::Named("log_post_diff") = log_post_diff, Rcpp::Named("stats_diff") = stats_diff,
                            Rcpp::Named("bad_members") = bad_members, Rcpp::Named("checks") = checks,
                            Rcpp::Named("changed") = changed, Rcpp::Named("splits") = stats.accepted_splits,
                            Rcpp::Named("merges") = stats.accepted_merges,
                            Rcpp::Named("reallocations") = stats.accepted_reallocations,
                            Rcpp::Named("pred_calls") = static_cast<double>(stats.pred_calls));
}
