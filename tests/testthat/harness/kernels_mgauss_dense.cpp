#include <RcppArmadillo.h>

#include "kernels/mgauss.h"
#include "kernels/slice_sampler.h"
#include "kernel_suite.h"
#include "utils/utils.h"

// Normal-Wishart kernels (MGauss, inf_MGauss) in the shared kernel suite, and
// the checks that only these classes need.

namespace {

arma::vec par_vec(const Rcpp::List& par, const char* name, const arma::vec& fallback) {
  if (!par.containsElementNamed(name) || Rf_isNull(par[name])) return fallback;
  return Rcpp::as<arma::vec>(par[name]);
}
arma::mat par_mat(const Rcpp::List& par, const char* name, const arma::mat& fallback) {
  if (!par.containsElementNamed(name) || Rf_isNull(par[name])) return fallback;
  return Rcpp::as<arma::mat>(par[name]);
}

#define H_FLAG(name) const bool name = par_flag(par, #name)
#define H_NUM(name, fb) const double name = par_num(par, #name, fb)

template <class S>
void read_mgauss_par(kernel_fixture<S>& f, const Rcpp::List& par, arma::vec& mu0, arma::mat& B0, arma::vec& m0,
                     arma::mat& Psi0) {
  f.Y = Rcpp::as<arma::mat>(par["Y"]);
  const arma::uword D = f.Y.n_cols;
  mu0 = par_vec(par, "mu0", arma::vec(D, arma::fill::zeros));
  B0 = par_mat(par, "B0", arma::mat(D, D, arma::fill::eye));
  m0 = par_vec(par, "m0", arma::vec(D, arma::fill::zeros));
  Psi0 = par_mat(par, "Psi0", arma::mat(D, D, arma::fill::eye));
}

// Every statistic of slot j: size, kappa, nu, hld, predictive constant, m, ybar,
// packed scatter, packed factor.
template <class K>
arma::vec slot_stats(const K& k, unsigned int j) {
  const nw_slot s = k.slot(j);
  arma::vec out(5 + 2 * k.D + 2 * k.n_packed);
  out[0] = *s.size;
  out[1] = *s.lambda;
  out[2] = *s.dof;
  out[3] = *s.hld;
  out[4] = *s.pred_const;
  arma::uword p = 5;
  for (unsigned int i = 0; i < k.D; ++i) out[p++] = s.mean[i];
  for (unsigned int i = 0; i < k.D; ++i) out[p++] = s.ybar[i];
  for (unsigned int i = 0; i < k.n_packed; ++i) out[p++] = s.scatter[i];
  for (unsigned int i = 0; i < k.n_packed; ++i) out[p++] = s.chol[i];
  return out;
}

template <class K>
void export_mgauss_baseline(const K& k, Rcpp::List& par) {
  par_set(par, "mu0", Rcpp::NumericVector(k.mu0.begin(), k.mu0.end()));
  par_set(par, "lambda0", k.lambda0);
  par_set(par, "alpha0", k.alpha0);
  par_set(par, "B0", Rcpp::wrap(k.B0));
}

struct MGauss_shim {
  using kernel = MGauss;
  static constexpr bool infinite = false;
  static void make(kernel_fixture<MGauss_shim>& f, const Rcpp::List& par) {
    arma::vec mu0, m0;
    arma::mat B0, Psi0;
    read_mgauss_par(f, par, mu0, B0, m0, Psi0);
    const unsigned int K = static_cast<unsigned int>(par_num(par, "K", 1));
    arma::vec alpha = Rcpp::as<arma::vec>(par["alpha"]);
    if (alpha.n_elem == 1 && K > 1) alpha = arma::vec(K, arma::fill::value(alpha(0)));
    H_NUM(lambda0, 1); H_NUM(alpha0, f.Y.n_cols + 1.0);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 1); H_NUM(b0, 1); H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(A1, 1); H_NUM(A2, 1);
    H_NUM(nu0, f.Y.n_cols + 2.0); H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new MGauss(f.cluster_members, f.Y, K, alpha, mu0, lambda0, alpha0, B0, f.allocation, gibbs,
                            hyperpar_alpha, hyperpar_baseline, a0, b0, m0, V0, L1, L2, A1, A2, nu0, Psi0, scale,
                            slice_max_iter));
  }
  static arma::vec stats(const MGauss& k, unsigned int j) { return slot_stats(k, j); }
  static void export_baseline(const MGauss& k, Rcpp::List& par) { export_mgauss_baseline(k, par); }
};

struct inf_MGauss_shim {
  using kernel = inf_MGauss;
  static constexpr bool infinite = true;
  static void make(kernel_fixture<inf_MGauss_shim>& f, const Rcpp::List& par) {
    arma::vec mu0, m0;
    arma::mat B0, Psi0;
    read_mgauss_par(f, par, mu0, B0, m0, Psi0);
    H_NUM(alpha, 1); H_NUM(delta, 0); H_NUM(lambda0, 1); H_NUM(alpha0, f.Y.n_cols + 1.0);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_delta); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 0); H_NUM(b0, 10); H_NUM(lwr_bound, 0); H_NUM(upr_bound, 1);
    H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(A1, 1); H_NUM(A2, 1); H_NUM(nu0, f.Y.n_cols + 2.0);
    H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new inf_MGauss(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, f.Y, alpha, delta,
                                mu0, lambda0, alpha0, B0, f.allocation, gibbs, hyperpar_alpha, hyperpar_delta,
                                hyperpar_baseline, a0, b0, lwr_bound, upr_bound, m0, V0, L1, L2, A1, A2, nu0, Psi0,
                                scale, slice_max_iter));
  }
  static arma::vec stats(const inf_MGauss& k, unsigned int j) { return slot_stats(k, j); }
  static void export_baseline(const inf_MGauss& k, Rcpp::List& par) { export_mgauss_baseline(k, par); }
};

template <class F>
SEXP with_mgd_shim(const std::string& cls, F f) {
  if (cls == "MGauss") return Rcpp::wrap(f(static_cast<MGauss_shim*>(nullptr)));
  if (cls == "inf_MGauss") return Rcpp::wrap(f(static_cast<inf_MGauss_shim*>(nullptr)));
  Rcpp::stop("unknown kernel class '" + cls + "'");
}

// Every slot's packed factor, kappa, nu, mean, hld and size.
template <class K>
Rcpp::List slot_list(const K& k) {
  const std::size_t J = k.atom_sizes.size();
  Rcpp::List out(J);
  for (std::size_t j = 0; j < J; ++j) {
    const nw_slot s = k.slot(static_cast<unsigned int>(j));
    out[j] = Rcpp::List::create(
        Rcpp::Named("size") = *s.size, Rcpp::Named("kappa") = *s.lambda, Rcpp::Named("nu") = *s.dof,
        Rcpp::Named("hld") = *s.hld, Rcpp::Named("mean") = Rcpp::NumericVector(s.mean, s.mean + k.D),
        Rcpp::Named("chol") = Rcpp::NumericVector(s.chol, s.chol + k.n_packed));
  }
  return out;
}

// Gibbs moves of one observation in the way the samplers make them, with
// log_post kept alongside. Finite: weights log(alpha_k + n_k) + log_pred(k).
// Pitman-Yor: log(n_k - delta) + log_pred(k), log(alpha + K delta) +
// log_pred_prior() for a new component; an emptied slot is closed.
template <class S>
void gibbs_move(kernel_fixture<S>& f, const unsigned int& i, std::vector<double>& w) {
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
    w.resize(k.n_atoms + 1);
    for (unsigned int j = 0; j < k.n_atoms; ++j) w[j] = std::log(k.atom_sizes[j] - k.delta) + k.log_pred(j);
    w[k.n_atoms] = std::log(k.n_atoms * k.delta + k.alpha) + k.log_pred_prior();
    const unsigned int t = gumbel_max(w, k.n_atoms);
    if (t == k.n_atoms) {
      k.add_new_atom();
      const unsigned int label = f.free_labels.back();
      f.free_labels.pop_back();
      f.label2atom[label] = k.n_atoms;
      f.atom2label[k.n_atoms] = label;
      k.n_atoms += 1;
    }
    k.log_post += w[t] - w_old;
    k.update_par(t, 1.0);
    f.allocation(i) = f.atom2label.at(t);
  } else {
    const unsigned int s = f.allocation(i);
    k.set(i);
    k.update_par(s, -1.0);
    w.resize(k.n_atoms);
    for (unsigned int j = 0; j < k.n_atoms; ++j) w[j] = std::log(k.alpha(j) + k.atom_sizes(j)) + k.log_pred(j);
    const unsigned int t = gumbel_max(w, k.n_atoms - 1);
    k.log_post += w[t] - w[s];
    k.update_par(t, 1.0);
    f.allocation(i) = t;
  }
}

}  // namespace

#define SHIM_T std::remove_pointer_t<decltype(tag)>

// [[Rcpp::export]]
SEXP h_mgd_construct(std::string cls, Rcpp::List par) {
  return with_mgd_shim(cls, [&](auto tag) {
    auto f = build_fixture<SHIM_T>(par);
    Rcpp::List out = suite_construct<SHIM_T>(par);
    out.push_back(slot_list(*f->kern), "slots");
    out.push_back(Rcpp::NumericVector(f->kern->prior_chol.begin(), f->kern->prior_chol.end()), "prior_chol");
    return out;
  });
}

// [[Rcpp::export]]
SEXP h_mgd_chain_rule(std::string cls, Rcpp::List par) {
  return with_mgd_shim(cls, [&](auto tag) { return suite_chain_rule<SHIM_T>(par); });
}

// [[Rcpp::export]]
SEXP h_mgd_restore(std::string cls, Rcpp::List par) {
  return with_mgd_shim(cls, [&](auto tag) { return suite_restore<SHIM_T>(par); });
}

// [[Rcpp::export]]
SEXP h_mgd_new_atom(Rcpp::List par, int n_updates) {
  return Rcpp::wrap(suite_new_atom<inf_MGauss_shim>(par, n_updates));
}

// [[Rcpp::export]]
SEXP h_mgd_merge(Rcpp::List par, unsigned int k1, unsigned int k2) {
  return Rcpp::wrap(suite_merge<inf_MGauss_shim>(par, k1, k2));
}

// [[Rcpp::export]]
SEXP h_mgd_moves(std::string cls, Rcpp::List par, int n_sweeps, double perturb) {
  return with_mgd_shim(cls, [&](auto tag) { return suite_moves<SHIM_T>(par, n_sweeps, perturb); });
}

// [[Rcpp::export]]
SEXP h_mgd_lfc(std::string cls, Rcpp::List par, unsigned int which, std::string name, int scale, double v1,
               double v2) {
  return with_mgd_shim(cls, [&](auto tag) { return suite_lfc<SHIM_T>(par, which, name, scale, v1, v2); });
}

// [[Rcpp::export]]
SEXP h_mgd_lfc_raw(std::string cls, Rcpp::List par, double z, unsigned int which, unsigned int atoms_which) {
  return with_mgd_shim(cls, [&](auto tag) { return suite_lfc_raw<SHIM_T>(par, z, which, atoms_which); });
}

// [[Rcpp::export]]
SEXP h_mgd_hyper_trace(std::string cls, Rcpp::List par, int n_updates) {
  return with_mgd_shim(cls, [&](auto tag) { return suite_hyper_trace<SHIM_T>(par, n_updates); });
}

// [[Rcpp::export]]
SEXP h_mgd_save(std::string cls, Rcpp::List par, int n_draws) {
  return with_mgd_shim(cls, [&](auto tag) { return suite_save<SHIM_T>(par, n_draws); });
}

// update_atoms(x, which), then every slot.
// [[Rcpp::export]]
SEXP h_mgd_update_atoms(std::string cls, Rcpp::List par, double x, unsigned int which) {
  return with_mgd_shim(cls, [&](auto tag) {
    auto f = build_fixture<SHIM_T>(par);
    f->kern->update_atoms(x, which);
    return slot_list(*f->kern);
  });
}

// `n_sweeps` Gibbs sweeps (n moves each, random scan) with `n_updates`
// hyperparameter updates after each when `hyper` is set; then the allocation,
// the slots, log_post and a kernel rebuilt at the final state. With
// `tentative` > 0 every move is preceded by that many tentative moves of the
// observation to each other component and back, as informed proposals make
// them.
// [[Rcpp::export]]
SEXP h_mgd_gibbs(std::string cls, Rcpp::List par, int n_sweeps, bool hyper, int tentative) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    const unsigned int n = f->allocation.n_elem;
    std::vector<double> w;
    for (int sweep = 0; sweep < n_sweeps; ++sweep) {
      for (unsigned int u = 0; u < n; ++u) {
        const unsigned int i = static_cast<unsigned int>(Rf_runif(0.0, n));
        for (int t = 0; t < tentative; ++t) {
          unsigned int own;
          if constexpr (S::infinite)
            own = f->label2atom.at(f->allocation(i));
          else
            own = f->allocation(i);
          k.set(i);
          for (unsigned int j = 0; j < k.n_atoms; ++j) {
            if (j == own) continue;
            k.update_par(own, -1.0);
            k.update_par(j, 1.0);
            k.update_par(j, -1.0);
            k.update_par(own, 1.0);
          }
        }
        gibbs_move(*f, i, w);
      }
      if (hyper) k.update_hyperpars();
    }
    Rcpp::List now = export_hyper<S>(k, Rcpp::clone(par));
    std::vector<unsigned int> alloc(f->allocation.begin(), f->allocation.end());
    par_set(now, "allocation", Rcpp::wrap(alloc));
    auto g = build_fixture<S>(now);
    return Rcpp::List::create(Rcpp::Named("allocation") = alloc, Rcpp::Named("log_post") = k.log_post,
                              Rcpp::Named("rebuilt") = g->kern->log_post, Rcpp::Named("slots") = slot_list(k),
                              Rcpp::Named("rebuilt_slots") = slot_list(*g->kern), Rcpp::Named("hyper") = now);
  });
}

// Joint-distribution check of the finite or Pitman-Yor kernel with every flag
// on: alternately draws the data given the current allocation and
// hyperparameters (component parameters from the baseline, then the
// observations) and makes one Gibbs sweep plus one update_hyperpars on those
// data. The draws of the hyperparameters and the allocation then follow their
// prior. Returns the hyperparameters and the allocation after each sweep.
// [[Rcpp::export]]
SEXP h_mgd_joint(std::string cls, Rcpp::List par, int n_iter) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    Rcpp::List cur = Rcpp::clone(par);
    arma::mat Y = Rcpp::as<arma::mat>(par["Y"]);
    const arma::uword n = Y.n_rows, D = Y.n_cols;
    Rcpp::NumericMatrix hyper(n_iter, 4 + 2 * D + D * D);
    Rcpp::IntegerMatrix alloc(n_iter, static_cast<int>(n));
    std::vector<double> w;
    for (int it = 0; it < n_iter; ++it) {
      // data given the allocation and hyperparameters
      const arma::vec mu0 = Rcpp::as<arma::vec>(cur["mu0"]);
      const arma::mat B0 = Rcpp::as<arma::mat>(cur["B0"]);
      const double lambda0 = Rcpp::as<double>(cur["lambda0"]), alpha0 = Rcpp::as<double>(cur["alpha0"]);
      const arma::Col<unsigned int> a = Rcpp::as<arma::Col<unsigned int>>(cur["allocation"]);
      std::unordered_map<unsigned int, std::pair<arma::mat, arma::vec>> comp;
      for (arma::uword i = 0; i < n; ++i) {
        auto it2 = comp.find(a(i));
        if (it2 == comp.end()) {
          const arma::mat Prec = rWish(alpha0, B0);
          const arma::vec mu = rmvnorm(mu0, lambda0 * Prec);
          it2 = comp.emplace(a(i), std::make_pair(Prec, mu)).first;
        }
        Y.row(i) = rmvnorm(it2->second.second, it2->second.first).t();
      }
      par_set(cur, "Y", Rcpp::wrap(Y));
      // one sweep on those data
      auto f = build_fixture<S>(cur);
      for (unsigned int i = 0; i < n; ++i) gibbs_move(*f, i, w);
      f->kern->update_hyperpars();
      cur = export_hyper<S>(*f->kern, cur);
      std::vector<unsigned int> al(f->allocation.begin(), f->allocation.end());
      par_set(cur, "allocation", Rcpp::wrap(al));
      const auto& k = *f->kern;
      int c = 0;
      if constexpr (S::infinite) {
        hyper(it, c++) = k.alpha;
        hyper(it, c++) = k.delta;
      } else {
        hyper(it, c++) = k.alpha(0);
        hyper(it, c++) = NA_REAL;
      }
      hyper(it, c++) = k.lambda0;
      hyper(it, c++) = k.alpha0;
      for (arma::uword j = 0; j < D; ++j) hyper(it, c++) = k.mu0[j];
      const arma::mat W = arma::inv_sympd(k.B0);
      for (arma::uword j = 0; j < D * D; ++j) hyper(it, c++) = W[j];
      for (arma::uword j = 0; j < D; ++j) hyper(it, c++) = std::log(W(j, j));
      for (arma::uword i = 0; i < n; ++i) alloc(it, static_cast<int>(i)) = static_cast<int>(al[i]);
    }
    return Rcpp::List::create(Rcpp::Named("hyper") = hyper, Rcpp::Named("allocation") = alloc);
  });
}

// `n` updates of B0 alone, given the sum P of S auxiliary precisions: draws of
// the Metropolis-Hastings steps, for a check against the full conditional.
// [[Rcpp::export]]
Rcpp::List h_mgd_B0_chain(arma::mat B0, arma::mat P, double S, double alpha0, double nu0, arma::mat Psi0, int n) {
  Rcpp::List out(n);
  for (int i = 0; i < n; ++i) {
    B0 = nw_update_B0(B0, P, S, alpha0, nu0, Psi0);
    out[i] = Rcpp::wrap(B0);
  }
  return out;
}

// set(i), then update_par(k, s) for each s in turn; the slots after each step.
// [[Rcpp::export]]
SEXP h_mgd_steps(std::string cls, Rcpp::List par, unsigned int i, unsigned int k, Rcpp::NumericVector steps) {
  return with_mgd_shim(cls, [&](auto tag) {
    auto f = build_fixture<SHIM_T>(par);
    auto& kern = *f->kern;
    kern.set(i);
    Rcpp::List out(steps.size());
    for (R_xlen_t u = 0; u < steps.size(); ++u) {
      kern.update_par(k, steps[u]);
      out[u] = slot_list(kern);
    }
    return out;
  });
}

// `n_sweeps` Gibbs sweeps (moves of observations 0..n-1 in order), recording the
// allocation and log_post after each.
// [[Rcpp::export]]
SEXP h_mgd_gibbs_trace(std::string cls, Rcpp::List par, int n_sweeps) {
  return with_mgd_shim(cls, [&](auto tag) {
    auto f = build_fixture<SHIM_T>(par);
    const unsigned int n = f->allocation.n_elem;
    Rcpp::IntegerMatrix alloc(n_sweeps, static_cast<int>(n));
    Rcpp::NumericVector lp(n_sweeps);
    std::vector<double> w;
    for (int sweep = 0; sweep < n_sweeps; ++sweep) {
      for (unsigned int i = 0; i < n; ++i) gibbs_move(*f, i, w);
      for (unsigned int i = 0; i < n; ++i) alloc(sweep, static_cast<int>(i)) = static_cast<int>(f->allocation(i));
      lp[sweep] = f->kern->log_post;
    }
    return Rcpp::List::create(Rcpp::Named("allocation") = alloc, Rcpp::Named("log_post") = lp);
  });
}
