#include <RcppArmadillo.h>

#include "kernels/normal_wishart/mgauss.h"
#include "kernels/normal_wishart/baseline.h"
#include "kernels/normal_wishart/range.h"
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
  // a kernel given B0 by its root is built at B0 = I and then takes the root (read_B0_root)
  const bool rooted = par.containsElementNamed("B0_root") && !Rf_isNull(par["B0_root"]);
  B0 = rooted ? arma::mat(D, D, arma::fill::eye) : par_mat(par, "B0", arma::mat(D, D, arma::fill::eye));
  m0 = par_vec(par, "m0", arma::vec(D, arma::fill::zeros));
  Psi0 = par_mat(par, "Psi0", arma::mat(D, D, arma::fill::eye));
}

// Every statistic of slot j: size, kappa, nu, hld, predictive constant, m, ybar,
// packed scatter, packed factor of B_j^-1.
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
  for (unsigned int i = 0; i < k.D; ++i) out[p++] = s.origin[i] + s.mean[i];
  for (unsigned int i = 0; i < k.D; ++i) out[p++] = s.origin[i] + s.ybar[i];
  for (unsigned int i = 0; i < k.n_packed; ++i) out[p++] = s.scatter[i];
  nw_posterior_factor(k, s, out.memptr() + p);
  return out;
}

// Data from the model given the kernel's baseline: for each occupied slot
// Prec ~ Wishart(alpha0, B0^-1) and mu ~ N(mu0, (lambda0 Prec)^-1), then each
// observation from its slot's normal.
template <class K>
void simulate_mgauss(const K& k, const std::vector<unsigned int>& slot, arma::mat& Y) {
  Y.set_size(slot.size(), k.D);
  std::unordered_map<unsigned int, std::pair<arma::mat, arma::vec>> comp;
  for (std::size_t i = 0; i < slot.size(); ++i) {
    auto it = comp.find(slot[i]);
    if (it == comp.end()) {
      const arma::mat Prec = rWish(k.alpha0, k.B0);
      const arma::vec mu = rmvnorm(k.mu0, k.lambda0 * Prec);
      it = comp.emplace(slot[i], std::make_pair(Prec, mu)).first;
    }
    Y.row(i) = rmvnorm(it->second.second, it->second.first).t();
  }
}

template <class K>
void export_mgauss_baseline(const K& k, Rcpp::List& par) {
  par_set(par, "mu0", Rcpp::NumericVector(k.mu0.begin(), k.mu0.end()));
  par_set(par, "lambda0", k.lambda0);
  par_set(par, "alpha0", k.alpha0);
  par_set(par, "B0", Rcpp::wrap(k.B0));
  if (k.hyperpar_baseline) {
    par_set(par, "log_alpha0_excess", k.log_alpha0_excess);
    // a sampled B0 is held by its root, which the matrix rounded to doubles may not give back
    par_set(par, "B0_root", Rcpp::NumericVector(k.held.B0_root.begin(), k.held.B0_root.end()));
  }
}

// A sampled B0 given by its root "B0_root" (as export_mgauss_baseline writes
// it): the kernel built from the matrix takes that root, and every slot and
// log_post follow, as after a baseline update.
template <class K>
void read_B0_root(K& k, const Rcpp::List& par) {
  if (!par.containsElementNamed("B0_root") || Rf_isNull(par["B0_root"])) return;
  const std::vector<double> root = Rcpp::as<std::vector<double>>(par["B0_root"]);
  nw_hold_B0_factor(k, nw_lower_of_root(root.data(), k.D));
  for (unsigned int j = 0; j < k.n_atoms; ++j) nw_set_derived_values(k, k.slot(j));
  k.log_post = k.log_post_now();
}

// A sampled alpha0 given by its state "log_alpha0_excess" = log(alpha0 - D)
// (as export_mgauss_baseline writes it) takes that state, which alpha0 alone
// cannot give once alpha0 - D is below the spacing of doubles near D: the
// kernel is built at alpha0 = D + 1 and then moved to the state as its slice
// move would move it, log_post by the change of the full conditional.
template <class K>
bool read_alpha0_state(K& k, const Rcpp::List& par, const unsigned int& which) {
  if (!k.hyperpar_baseline || !par.containsElementNamed("log_alpha0_excess") || Rf_isNull(par["log_alpha0_excess"]))
    return false;
  const double z = Rcpp::as<double>(par["log_alpha0_excess"]);
  const double f0 = k.hyperpar_lfc(k.log_alpha0_excess, which);
  nw_set_alpha0(k, k.slots(), k.D + std::exp(z), z, k.n_atoms);
  k.log_post += k.hyperpar_lfc(z, which) - f0;
  return true;
}

// alpha0 as the constructor receives it: D + 1 when the state is given.
inline double start_alpha0(const Rcpp::List& par, const double& D) {
  if (par_flag(par, "hyperpar_baseline") && par.containsElementNamed("log_alpha0_excess") &&
      !Rf_isNull(par["log_alpha0_excess"]))
    return D + 1.0;
  return par_num(par, "alpha0", D + 1.0);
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
    H_NUM(lambda0, 1);
    const double alpha0 = start_alpha0(par, f.Y.n_cols);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 1); H_NUM(b0, 1); H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(A1, 1); H_NUM(A2, 1);
    H_NUM(nu0, f.Y.n_cols + 2.0); H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new MGauss(f.cluster_members, f.Y, K, alpha, mu0, lambda0, alpha0, B0, f.allocation, gibbs,
                            hyperpar_alpha, hyperpar_baseline, a0, b0, m0, V0, L1, L2, A1, A2, nu0, Psi0, scale,
                            slice_max_iter));
    read_alpha0_state(*f.kern, par, 1);
    read_B0_root(*f.kern, par);
  }
  static arma::vec stats(const MGauss& k, unsigned int j) { return slot_stats(k, j); }
  static void export_baseline(const MGauss& k, Rcpp::List& par) { export_mgauss_baseline(k, par); }
  static void simulate(const MGauss& k, const std::vector<unsigned int>& slot, arma::mat& Y) {
    simulate_mgauss(k, slot, Y);
  }
};

struct inf_MGauss_shim {
  using kernel = inf_MGauss;
  static constexpr bool infinite = true;
  static void make(kernel_fixture<inf_MGauss_shim>& f, const Rcpp::List& par) {
    arma::vec mu0, m0;
    arma::mat B0, Psi0;
    read_mgauss_par(f, par, mu0, B0, m0, Psi0);
    H_NUM(alpha, 1); H_NUM(delta, 0); H_NUM(lambda0, 1);
    const double alpha0 = start_alpha0(par, f.Y.n_cols);
    H_FLAG(gibbs); H_FLAG(hyperpar_alpha); H_FLAG(hyperpar_delta); H_FLAG(hyperpar_baseline);
    H_NUM(a0, 0); H_NUM(b0, 10); H_NUM(lwr_bound, 0); H_NUM(upr_bound, 1);
    H_NUM(V0, 10); H_NUM(L1, 1); H_NUM(L2, 1); H_NUM(A1, 1); H_NUM(A2, 1); H_NUM(nu0, f.Y.n_cols + 2.0);
    H_NUM(scale, 0.5); H_NUM(slice_max_iter, 10);
    f.kern.reset(new inf_MGauss(f.cluster_members, f.label2atom, f.atom2label, f.free_labels, f.Y, alpha, delta,
                                mu0, lambda0, alpha0, B0, f.allocation, gibbs, hyperpar_alpha, hyperpar_delta,
                                hyperpar_baseline, a0, b0, lwr_bound, upr_bound, m0, V0, L1, L2, A1, A2, nu0, Psi0,
                                scale, slice_max_iter));
    if (read_alpha0_state(*f.kern, par, 2)) f.kern->refresh_prior_pred();
    read_B0_root(*f.kern, par);
    f.kern->refresh_prior_pred();
  }
  static arma::vec stats(const inf_MGauss& k, unsigned int j) { return slot_stats(k, j); }
  static void export_baseline(const inf_MGauss& k, Rcpp::List& par) { export_mgauss_baseline(k, par); }
  static void simulate(const inf_MGauss& k, const std::vector<unsigned int>& slot, arma::mat& Y) {
    simulate_mgauss(k, slot, Y);
  }
};

template <class F>
SEXP with_mgd_shim(const std::string& cls, F f) {
  if (cls == "MGauss") return Rcpp::wrap(f(static_cast<MGauss_shim*>(nullptr)));
  if (cls == "inf_MGauss") return Rcpp::wrap(f(static_cast<inf_MGauss_shim*>(nullptr)));
  Rcpp::stop("unknown kernel class '" + cls + "'");
}

// A slot's posterior mean as it stands (the slot holds it relative to its origin).
Rcpp::NumericVector absolute_mean(const nw_slot& s, const unsigned int& D) {
  Rcpp::NumericVector m(D);
  for (unsigned int i = 0; i < D; ++i) m[i] = s.origin[i] + s.mean[i];
  return m;
}

// Every slot's packed factor of B_j^-1 (as the parameter draws take it), kappa,
// nu, mean, hld and size.
template <class K>
Rcpp::List slot_list(const K& k) {
  const std::size_t J = k.atom_sizes.size();
  Rcpp::List out(J);
  for (std::size_t j = 0; j < J; ++j) {
    const nw_slot s = k.slot(static_cast<unsigned int>(j));
    Rcpp::NumericVector chol(k.n_packed);
    nw_posterior_factor(k, s, chol.begin());
    out[j] = Rcpp::List::create(Rcpp::Named("size") = *s.size, Rcpp::Named("kappa") = *s.lambda,
                                Rcpp::Named("nu") = *s.dof, Rcpp::Named("hld") = *s.hld,
                                Rcpp::Named("mean") = absolute_mean(s, k.D), Rcpp::Named("chol") = chol);
  }
  return out;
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

// Observation i moved tentatively to each other component and back, as informed
// proposals score it: what the undo log must leave as it found it.
template <class S>
void to_each_and_back(kernel_fixture<S>& f, const unsigned int& i) {
  auto& k = *f.kern;
  const unsigned int own = own_slot(f, i);
  k.set(i);
  for (unsigned int j = 0; j < k.n_atoms; ++j) {
    if (j == own) continue;
    k.update_par(own, -1.0);
    k.update_par(j, 1.0);
    k.update_par(j, -1.0);
    k.update_par(own, 1.0);
  }
}

// Observation i of a finite kernel moved to the component after its own, with no
// score and no draw: chains of such moves depend on the data and the settings alone.
template <class S>
void to_next_component(kernel_fixture<S>& f, const unsigned int& i) {
  auto& k = *f.kern;
  const unsigned int j = f.allocation(i), t = (j + 1) % k.n_atoms;
  k.set(i);
  k.update_par(j, -1.0);
  k.update_par(t, 1.0);
  f.allocation(i) = t;
}

// `n_sweeps` Gibbs sweeps (n moves each, random scan) with one update_hyperpars
// after each when `hyper` is set. With `tentative` > 0 every move is preceded by
// that many tentative moves of the observation to each other component and
// back, as informed proposals make them.
template <class S>
void mgd_sweeps(kernel_fixture<S>& f, const int& n_sweeps, const bool& hyper, const int& tentative) {
  auto& k = *f.kern;
  const unsigned int n = f.allocation.n_elem;
  std::vector<double> w;
  for (int sweep = 0; sweep < n_sweeps; ++sweep) {
    for (unsigned int u = 0; u < n; ++u) {
      const unsigned int i = static_cast<unsigned int>(Rf_runif(0.0, n));
      for (int t = 0; t < tentative; ++t) to_each_and_back(f, i);
      gibbs_move(f, i, w);
    }
    if (hyper) k.update_hyperpars();
  }
}

// mgd_sweeps, then the allocation, the slots, log_post and a kernel rebuilt at
// the final state.
// [[Rcpp::export]]
SEXP h_mgd_gibbs(std::string cls, Rcpp::List par, int n_sweeps, bool hyper, int tentative) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    mgd_sweeps(*f, n_sweeps, hyper, tentative);
    Rcpp::List now = export_hyper<S>(k, Rcpp::clone(par));
    std::vector<unsigned int> alloc(f->allocation.begin(), f->allocation.end());
    par_set(now, "allocation", Rcpp::wrap(alloc));
    auto g = build_fixture<S>(now);
    return Rcpp::List::create(Rcpp::Named("allocation") = alloc, Rcpp::Named("log_post") = k.log_post,
                              Rcpp::Named("rebuilt") = g->kern->log_post, Rcpp::Named("slots") = slot_list(k),
                              Rcpp::Named("rebuilt_slots") = slot_list(*g->kern), Rcpp::Named("hyper") = now);
  });
}

// mgd_sweeps, then every score a move takes of every observation i at that
// state: against each other slot ("other", n x J, NA in its own column),
// against its own slot in place ("in_place", log_pred_without; NA where not
// given), against its own slot with i taken out ("taken_out", i then put
// back) and, for a Pitman-Yor kernel, against a new slot ("prior"); with the
// slot of every observation. A finite kernel adds the certified draw's
// approximate scores against each other slot ("approx", prepared as a move
// prepares them, before the in-place score) and their stated errors
// ("approx_err").
template <class S>
Rcpp::List score_table(kernel_fixture<S>& fx) {
  kernel_fixture<S>* f = &fx;
  auto& k = *f->kern;
  {
    const unsigned int n = f->allocation.n_elem, J = k.n_atoms;
    Rcpp::NumericMatrix other(n, J), approx(n, J), approx_err(n, J);
    std::fill(approx.begin(), approx.end(), NA_REAL);
    std::fill(approx_err.begin(), approx_err.end(), NA_REAL);
    Rcpp::NumericVector in_place(n), taken_out(n), prior(n);
    Rcpp::IntegerVector slot(n);
    for (unsigned int i = 0; i < n; ++i) {
      const unsigned int own = own_slot(*f, i);
      slot[i] = static_cast<int>(own);
      k.set(i);
      for (unsigned int j = 0; j < J; ++j) other(i, j) = j == own ? NA_REAL : k.log_pred(j);
      if constexpr (has_approx_scores<std::decay_t<decltype(k)>>::value) {
        k.approx_prepare(own);
        for (unsigned int j = 0; j < J; ++j)
          if (j != own) approx(i, j) = k.approx_score(j, approx_err(i, j));
      }
      double w = NA_REAL;
      in_place[i] = k.log_pred_without(own, w) ? w : NA_REAL;
      prior[i] = NA_REAL;
      if constexpr (S::infinite) prior[i] = k.log_pred_prior();
      k.update_par(own, -1.0);
      taken_out[i] = *k.slot(own).size > 0.0 ? k.log_pred(own) : NA_REAL;
      k.update_par(own, 1.0);
    }
    return Rcpp::List::create(Rcpp::Named("slot") = slot, Rcpp::Named("other") = other,
                              Rcpp::Named("in_place") = in_place, Rcpp::Named("taken_out") = taken_out,
                              Rcpp::Named("prior") = prior, Rcpp::Named("approx") = approx,
                              Rcpp::Named("approx_err") = approx_err);
  }
}

// [[Rcpp::export]]
SEXP h_mgd_scores(std::string cls, Rcpp::List par, int n_sweeps, int tentative) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    mgd_sweeps(*f, n_sweeps, false, tentative);
    return score_table(*f);
  });
}

// Joint-distribution check (successive-conditional simulation) of the shared suite.
// [[Rcpp::export]]
SEXP h_mgd_joint(std::string cls, Rcpp::List par, int n_iter) {
  return with_mgd_shim(cls, [&](auto tag) { return suite_joint<SHIM_T>(par, n_iter); });
}

// `n` updates of B0 alone, given the sum P of S auxiliary precisions: draws of
// the Metropolis-Hastings steps, for a check against the full conditional.
// [[Rcpp::export]]
Rcpp::List h_mgd_B0_chain(arma::mat B0, arma::mat P, double S, double alpha0, double nu0, arma::mat Psi0, int n) {
  const unsigned int D = B0.n_rows;
  const arma::mat U = arma::chol(P);
  const dd_matrix R_P = dd_from_doubles(U.memptr(), D, D);
  std::vector<double> root(D * (D + 1));
  if (!nw_matrix_root(B0, true, root.data()) || !nw_matrix_root(Psi0, true, root.data()))
    Rcpp::stop("not positive definite");
  nw_matrix_root(B0, true, root.data());
  dd_matrix F = nw_lower_of_root(root.data(), D);
  nw_matrix_root(Psi0, true, root.data());
  const dd_matrix Y = nw_upper_of_root(root.data(), D);
  Rcpp::List out(n);
  arma::mat B(D, D);
  const nw_data_extent no_data;  // no rows: only B0's own condition bounds it
  const arma::vec mu0(D, arma::fill::zeros);
  nw_truncation truncated;
  for (int i = 0; i < n; ++i) {
    F = nw_update_B0(F, R_P, S, alpha0, nu0, Y, no_data, nw_units{}, mu0, truncated);
    for (unsigned int c = 0; c < D; ++c)
      for (unsigned int r = 0; r < D; ++r) {
        dd t;
        for (unsigned int q = 0; q <= std::min(r, c); ++q) t = t + F(r, q) * F(c, q);
        B(r, c) = t.hi + t.lo;
      }
    out[i] = Rcpp::wrap(B);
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

// For every observation i: its score against its own component with i left in
// (log_pred_without: whether it gave one, and the value) and the score after
// taking i out (update_par(k, -1), log_pred(k)), i then put back; plus whether
// the component is in the rotation form.
// [[Rcpp::export]]
SEXP h_mgd_own_scores(std::string cls, Rcpp::List par) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    const unsigned int n = f->allocation.n_elem;
    Rcpp::NumericMatrix out(n, 4);
    for (unsigned int i = 0; i < n; ++i) {
      const unsigned int own = own_slot(*f, i);
      k.set(i);
      double w = NA_REAL;
      const bool given = k.log_pred_without(own, w);
      out(i, 0) = given ? 1.0 : 0.0;
      out(i, 1) = given ? w : NA_REAL;
      out(i, 3) = *k.slot(own).rotation_form;
      k.update_par(own, -1.0);
      out(i, 2) = (*k.slot(own).size > 0.0) ? k.log_pred(own) : NA_REAL;
      k.update_par(own, 1.0);
    }
    Rcpp::colnames(out) = Rcpp::CharacterVector::create("given", "in_place", "taken_out", "rotation_form");
    return out;
  });
}

// How each slot holds its scale matrix: whether in the rotation form, -0.5 log
// det of A = B0 + S and of B, and the whitened prior-mean term's shift and gain.
// [[Rcpp::export]]
SEXP h_mgd_slot_state(std::string cls, Rcpp::List par) {
  return with_mgd_shim(cls, [&](auto tag) {
    auto f = build_fixture<SHIM_T>(par);
    auto& k = *f->kern;
    const unsigned int J = static_cast<unsigned int>(k.atom_sizes.size());
    Rcpp::NumericMatrix out(J, 6);
    for (unsigned int j = 0; j < J; ++j) {
      const nw_slot s = k.slot(j);
      out(j, 0) = *s.size;
      out(j, 1) = *s.rotation_form;
      out(j, 2) = *s.hld_a;
      out(j, 3) = *s.hld;
      out(j, 4) = *s.pm_shift;
      out(j, 5) = *s.pm_gain;
    }
    Rcpp::colnames(out) = Rcpp::CharacterVector::create("size", "rotation_form", "hld_a", "hld", "pm_shift",
                                                        "pm_gain");
    return out;
  });
}

// A packed root's (or factor's) high and low parts, and dd values as hi and lo.
Rcpp::List dd_parts(const std::vector<dd>& v) {
  Rcpp::NumericVector hi(v.size()), lo(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    hi[i] = v[i].hi;
    lo[i] = v[i].lo;
  }
  return Rcpp::List::create(Rcpp::Named("hi") = hi, Rcpp::Named("lo") = lo);
}
Rcpp::List dd_parts(const dd_matrix& A) {
  Rcpp::List out = dd_parts(A.v);
  Rcpp::NumericVector hi = out["hi"], lo = out["lo"];
  hi.attr("dim") = Rcpp::Dimension(A.rows, A.cols);
  lo.attr("dim") = Rcpp::Dimension(A.rows, A.cols);
  return out;
}

// The state a check against exact arithmetic needs: the hyperparameters (with
// B0's root), the slot of each observation.
template <class S>
Rcpp::List mgd_state(kernel_fixture<S>& f, const Rcpp::List& par) {
  auto& k = *f.kern;
  Rcpp::List now = export_hyper<S>(k, Rcpp::clone(par));
  std::vector<unsigned int> alloc(f.allocation.begin(), f.allocation.end());
  par_set(now, "allocation", Rcpp::wrap(alloc));
  par_set(now, "B0_root", Rcpp::NumericVector(k.held.B0_root.begin(), k.held.B0_root.end()));
  Rcpp::IntegerVector slot(alloc.size());
  for (unsigned int i = 0; i < alloc.size(); ++i) slot[i] = static_cast<int>(own_slot(f, i));
  par_set(now, "slot", slot);
  par_set(now, "log_post", k.log_post);
  return now;
}

// `n_sweeps` Gibbs sweeps (with hyperparameter updates when `hyper`), then the
// score table of h_mgd_scores and the state.
// [[Rcpp::export]]
SEXP h_mgd_scores_state(std::string cls, Rcpp::List par, int n_sweeps, bool hyper) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    mgd_sweeps(*f, n_sweeps, hyper, 0);
    Rcpp::List out = score_table(*f);
    out.push_back(mgd_state(*f, par), "state");
    return out;
  });
}

// `n_sweeps` Gibbs sweeps with hyperparameter updates, then one baseline block
// with its record: the state before, each slot's random numbers (Bartlett A,
// normals z), its factor F = L G of B^-1 and its draws M (Prec = M M^T) and
// mu - mu0, all in double-double; their stacked factor R_P (R_P^T R_P = sum of
// the Prec), the conditional of mu0 (R, delta), the new mu0 and lambda0's
// rate; then the state after and the alpha0 target at `z`.
// [[Rcpp::export]]
SEXP h_mgd_baseline_step(std::string cls, Rcpp::List par, int n_sweeps, Rcpp::NumericVector z) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    mgd_sweeps(*f, n_sweeps, true, 0);
    Rcpp::List before = mgd_state(*f, par);
    const unsigned int J = k.n_atoms;
    Rcpp::List factors(J);
    for (unsigned int j = 0; j < J; ++j) factors[j] = dd_parts(nw_factor_matrix(nw_factor_parts_of(k, k.slot(j))));
    nw_baseline_record rec;
    nw_update_baseline(k, k.slots(), J, &rec);
    Rcpp::List slots(J);
    for (unsigned int j = 0; j < J; ++j)
      slots[j] = Rcpp::List::create(Rcpp::Named("A") = rec.aux[j].A, Rcpp::Named("z") = rec.aux[j].z,
                                    Rcpp::Named("F") = factors[j], Rcpp::Named("M") = dd_parts(rec.aux[j].M),
                                    Rcpp::Named("dmu") = dd_parts(rec.aux[j].dmu));
    const unsigned int which = S::infinite ? 2u : 1u;
    Rcpp::NumericVector target(z.size());
    for (R_xlen_t i = 0; i < z.size(); ++i) target[i] = k.hyperpar_lfc(z[i], which);
    return Rcpp::List::create(Rcpp::Named("before") = before, Rcpp::Named("slots") = slots,
                              Rcpp::Named("R") = dd_parts(rec.mu0_law.R), Rcpp::Named("R_P") = dd_parts(rec.R_P),
                              Rcpp::Named("delta") = dd_parts(rec.mu0_law.delta),
                              Rcpp::Named("mu0_after") = rec.mu0_after, Rcpp::Named("rate") = rec.lambda0_rate,
                              Rcpp::Named("after") = mgd_state(*f, par), Rcpp::Named("alpha0_target") = target);
  });
}

// Each slot's factor F = L G of B^-1 that the draws of a sampled baseline take
// (nw_factor_parts_of), in double-double.
// [[Rcpp::export]]
SEXP h_mgd_held_factors(std::string cls, Rcpp::List par) {
  return with_mgd_shim(cls, [&](auto tag) {
    auto f = build_fixture<SHIM_T>(par);
    auto& k = *f->kern;
    Rcpp::List out(k.n_atoms);
    for (unsigned int j = 0; j < k.n_atoms; ++j) out[j] = dd_parts(nw_factor_matrix(nw_factor_parts_of(k, k.slot(j))));
    return out;
  });
}

// The conditional of mu0 and lambda0's rate given atoms: factors M_k (doubles,
// Prec_k = M_k M_k^T) and mu_k - mu0 (doubles), as nw_mu0_conditional and
// nw_lambda0_rate take them; with `t`, in the kernel's coordinates of those
// column factors (units.h; every value given in them).
// [[Rcpp::export]]
Rcpp::List h_mgd_mu0_law(Rcpp::List M, Rcpp::List dmu, arma::vec mu0, double lambda0, arma::vec m0, double V0,
                         arma::vec mu0_new, double L2, Rcpp::Nullable<Rcpp::NumericVector> t = R_NilValue) {
  nw_units units;
  if (t.isNotNull()) {
    units.active = true;
    units.t = Rcpp::as<std::vector<double>>(t.get());
  }
  const unsigned int D = mu0.n_elem;
  std::vector<nw_aux_draw> aux(M.size());
  for (R_xlen_t s = 0; s < M.size(); ++s) {
    const arma::mat Ms = Rcpp::as<arma::mat>(M[s]);
    const arma::vec ds = Rcpp::as<arma::vec>(dmu[s]);
    aux[s].M = dd_from_doubles(Ms.memptr(), D, D);
    aux[s].dmu.resize(D);
    for (unsigned int i = 0; i < D; ++i) aux[s].dmu[i] = dd_from(ds[i]);
  }
  const nw_mu0_law law = nw_mu0_conditional(aux, nw_stacked_factor(aux, D), mu0, lambda0, m0, V0, units);
  return Rcpp::List::create(Rcpp::Named("R") = dd_parts(law.R), Rcpp::Named("delta") = dd_parts(law.delta),
                            Rcpp::Named("rate") = nw_lambda0_rate(aux, mu0, mu0_new, L2));
}

// `n` draws of Gamma(shape, rate) truncated to [lo, hi] as lambda0's update takes
// them where its conditional's draw fell beyond its range.
// [[Rcpp::export]]
Rcpp::NumericVector h_mgd_truncated_gamma(double shape, double rate, double lo, double hi, bool above, int n) {
  Rcpp::RNGScope scope;
  Rcpp::NumericVector out(n);
  for (int i = 0; i < n; ++i) out[i] = nw_truncated_gamma_draw(shape, rate, lo, hi, above);
  return out;
}

// The root (high parts, then low parts, as B0_root holds it) of F F^T for a
// square F given in doubles, taken in double-double as a sampled B0 is held
// (its lower factor, then nw_root_of_lower), for a par's "B0_root".
// [[Rcpp::export]]
Rcpp::NumericVector h_mgd_root_of_product(arma::mat F) {
  const unsigned int D = F.n_rows;
  if (F.n_cols != D) Rcpp::stop("F must be square");
  dd_matrix L;
  std::vector<double> root(static_cast<std::size_t>(D) * (D + 1));
  if (!dd_lower_factor_of_product(dd_from_doubles(F.memptr(), D, D), L) || !nw_root_of_lower(L, root.data()))
    Rcpp::stop("F F' is not positive definite");
  return Rcpp::NumericVector(root.begin(), root.end());
}

namespace {

// Everything a slot holds: its size, every field of its state (the gate and
// the rounding bounds among them), and the root only in the rotation form.
Rcpp::List slot_state(const nw_slot& s, const unsigned int& D, const unsigned int& P) {
  Rcpp::List out;
  out.push_back(*s.size, "size");
  // every field of the component's state, as it is declared
#define H_STATE_FIELD(member, field, length, empty) \
  out.push_back(Rcpp::NumericVector(s.field, s.field + (length)), #field);
  NW_COMPONENT_STATE(H_STATE_FIELD)
#undef H_STATE_FIELD
  out.push_back(static_cast<int>(*s.rotation_form), "rotation_form");
  out.push_back(*s.rotation_form ? Rcpp::NumericVector(s.root, s.root + 2 * static_cast<std::size_t>(P))
                                 : Rcpp::NumericVector(0),
                "root");
  return out;
}

template <class K>
Rcpp::List slot_states(const K& k) {
  Rcpp::List out(k.n_atoms);
  for (unsigned int j = 0; j < k.n_atoms; ++j) out[j] = slot_state(k.slot(j), k.D, k.n_packed);
  return out;
}

}  // namespace

// Slot j emptied by nw_reset, from a state of nothing but NaN (every field of
// NW_COMPONENT_STATE, the size and the root, held in the rotation form, with a
// member log that tells nothing: "poisoned") and from the state it held
// ("held"), each in a kernel of its own: the slot's state after (slot_state),
// with the size of its member log and whether the log is known.
// [[Rcpp::export]]
SEXP h_mgd_reset(std::string cls, Rcpp::List par, unsigned int j) {
  return with_mgd_shim(cls, [&](auto tag) {
    auto emptied = [&](const bool& poisoned) {
      auto f = build_fixture<SHIM_T>(par);
      auto& k = *f->kern;
      const nw_slot s = k.slot(j);
      if (poisoned) {
        const std::size_t D = k.D, P = k.n_packed;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        *s.size = nan;
#define H_POISON(member, field, length, empty) std::fill_n(s.field, (length), nan);
        NW_COMPONENT_STATE(H_POISON)
#undef H_POISON
        std::fill_n(s.root, 2 * P, nan);
        *s.rotation_form = 1;
        s.members->in.assign(3, 0u);
        s.members->known = false;
      }
      nw_reset(k, s);
      Rcpp::List out = slot_state(s, k.D, k.n_packed);
      out.push_back(static_cast<int>(s.members->in.size()), "members");
      out.push_back(s.members->known, "members_known");
      return out;
    };
    return Rcpp::List::create(Rcpp::Named("poisoned") = emptied(true), Rcpp::Named("held") = emptied(false));
  });
}

// Moves taken back, as an informed proposal makes them: each observation in
// `obs` (0-based) in turn leaves its slot for every other slot and comes back
// (update_par(own, -1), (j, +1), (j, -1), (own, +1)). Returns every slot's
// state before and after, and the score table of h_mgd_scores at the end.
// [[Rcpp::export]]
SEXP h_mgd_undone_moves(std::string cls, Rcpp::List par, Rcpp::IntegerVector obs) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    const unsigned int n = f->allocation.n_elem;
    for (const int& i : obs)
      if (i < 0 || static_cast<unsigned int>(i) >= n) Rcpp::stop("observation out of range");
    Rcpp::List before = slot_states(k);
    for (R_xlen_t u = 0; u < obs.size(); ++u) to_each_and_back(*f, static_cast<unsigned int>(obs[u]));
    Rcpp::List after = slot_states(k);
    return Rcpp::List::create(Rcpp::Named("before") = before, Rcpp::Named("after") = after,
                              Rcpp::Named("scores") = score_table(*f));
  });
}

// `n_sweeps` Gibbs sweeps as mgd_sweeps takes them, recording before each move the
// in-place score of the observation against its own component, where one is given
// and the share g it would leave lies below `g_max`: the observation (0-based),
// the score, g, whether the guard's quick bound held for it (where it did not, the
// guard fell back on its full bound, the error measured or a factor rebuilt) and
// the component's other members (0-based), for a check against the component
// built afresh from those members.
// [[Rcpp::export]]
Rcpp::List h_mgd_own_at_moves(std::string cls, Rcpp::List par, int n_sweeps, double g_max) {
  Rcpp::List out;
  with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    const unsigned int n = f->allocation.n_elem;
    std::vector<double> w;
    for (int sweep = 0; sweep < n_sweeps; ++sweep) {
      for (unsigned int u = 0; u < n; ++u) {
        const unsigned int i = static_cast<unsigned int>(Rf_runif(0.0, n));
        const unsigned int j = own_slot(*f, i);
        const nw_slot s = k.slot(j);
        k.set(i);
        nw_own_score o;
        const bool quick = nw_own_score_terms(k, s, j, o) &&
                           nw_own_score_holds_quickly(o, *s.dof, *s.error_bound, nw_own_fixed_error(k.D));
        double score = NA_REAL;
        if (k.log_pred_without(j, score)) {
          const double g = 1.0 - *s.lambda / (*s.lambda - 1.0) * nw_quad_form(k, s, j);
          if (g < g_max) {
            std::vector<int> members;
            for (unsigned int r = 0; r < n; ++r)
              if (r != i && own_slot(*f, r) == j) members.push_back(static_cast<int>(r));
            out.push_back(Rcpp::List::create(Rcpp::Named("i") = static_cast<int>(i), Rcpp::Named("score") = score,
                                             Rcpp::Named("g") = g, Rcpp::Named("quick") = quick,
                                             Rcpp::Named("members") = members));
          }
        }
        gibbs_move(*f, i, w);
      }
    }
    return 0;
  });
  return out;
}

// `n_sweeps` sweeps of moves. Gibbs moves in random scan, with how the
// in-place guard went at each: before a move of observation i, whether the
// in-place score against its own component is offered (nw_own_score_terms: two
// members or more, out of the rotation form, g not too small), and if so the
// component's error_bound and whether the quick bound holds; then whether
// take_out_unless_scored took the member out though the score was offered (the
// guard's fall-back); the move then draws as gibbs_move does, the member put
// back first where it was taken out. With `cyclic` (finite kernels), moves that
// take no score and draw nothing instead: observations 0..n-1 in turn, each to
// the next component, with the error_bound of the component it leaves before
// each, so that the sequence of states depends on the data and the settings
// alone.
// [[Rcpp::export]]
Rcpp::List h_mgd_guard_at_moves(std::string cls, Rcpp::List par, int n_sweeps, bool cyclic) {
  std::vector<double> bound;
  int offered = 0, quick = 0, taken_out = 0;
  with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    if (cyclic && S::infinite) Rcpp::stop("cyclic moves are for finite kernels");
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    const unsigned int n = f->allocation.n_elem;
    std::vector<double> w;
    for (int sweep = 0; sweep < n_sweeps; ++sweep) {
      for (unsigned int u = 0; u < n; ++u) {
        const unsigned int i = cyclic ? u : static_cast<unsigned int>(Rf_runif(0.0, n));
        const unsigned int j = own_slot(*f, i);
        k.set(i);
        const nw_slot s = k.slot(j);
        if (cyclic) {
          if constexpr (!S::infinite) {
            bound.push_back(*s.error_bound);
            to_next_component(*f, i);
          }
          continue;
        }
        nw_own_score o;
        const bool given = nw_own_score_terms(k, s, j, o);
        if (given) {
          ++offered;
          bound.push_back(*s.error_bound);
          quick += nw_own_score_holds_quickly(o, *s.dof, *s.error_bound, nw_own_fixed_error(k.D));
        }
        double own = 0.0;
        const bool taken = take_out_unless_scored(k, j, own);
        taken_out += given && taken;
        if (taken) k.update_par(j, 1.0);
        gibbs_move(*f, i, w);
      }
    }
    return 0;
  });
  return Rcpp::List::create(Rcpp::Named("error_bound") = bound, Rcpp::Named("offered") = offered,
                            Rcpp::Named("quick") = quick, Rcpp::Named("taken_out") = taken_out);
}

// Observation i moved out of its component and into component `to` (finite
// kernels), with error_bound and error_growth of each of the two components before
// and after its update (error_growth 0 after it: the factor was built afresh).
// [[Rcpp::export]]
Rcpp::NumericVector h_mgd_bound_at_update(Rcpp::List par, unsigned int i, unsigned int to) {
  auto f = build_fixture<MGauss_shim>(par);
  auto& k = *f->kern;
  const unsigned int j = own_slot(*f, i);
  if (j == to) Rcpp::stop("the observation is in that component already");
  k.set(i);
  const nw_slot out = k.slot(j), in = k.slot(to);
  const double out_before = *out.error_bound, in_before = *in.error_bound;
  k.update_par(j, -1.0);
  const double out_after = *out.error_bound, out_growth = *out.error_growth;
  k.update_par(to, 1.0);
  return Rcpp::NumericVector::create(
      Rcpp::Named("out_before") = out_before, Rcpp::Named("out_after") = out_after,
      Rcpp::Named("out_growth") = out_growth, Rcpp::Named("in_before") = in_before,
      Rcpp::Named("in_after") = *in.error_bound, Rcpp::Named("in_growth") = *in.error_growth);
}

// The in-place guard's two bounds on given tuples: for each i, an in-place score
// with a = kappa / (kappa - 1), g and the terms t0, t1, t2 given, q = (1 - g) / a
// and t3 as nw_own_score_terms takes them, under nu and delta; whether the quick
// bound (nw_own_score_holds_quickly, at dimension D) and the full bound
// (nw_own_score_holds) hold.
// [[Rcpp::export]]
Rcpp::LogicalMatrix h_mgd_own_bounds(unsigned int D, Rcpp::NumericVector nu, Rcpp::NumericVector delta,
                                     Rcpp::NumericVector a, Rcpp::NumericVector g, Rcpp::NumericVector t0,
                                     Rcpp::NumericVector t1, Rcpp::NumericVector t2) {
  const R_xlen_t n = nu.size();
  Rcpp::LogicalMatrix out(n, 2);
  for (R_xlen_t i = 0; i < n; ++i) {
    nw_own_score o;
    o.a = a[i];
    o.g = g[i];
    o.q = (1.0 - g[i]) / a[i];
    o.t0 = t0[i];
    o.t1 = t1[i];
    o.t2 = t2[i];
    o.t3 = 0.5 * (nu[i] - 1.0) * (nu[i] < nw_own_log1p_from ? std::log(o.g) : std::log1p(-(o.a * o.q)));
    o.score = o.t0 + o.t1 + o.t2 + o.t3;
    out(i, 0) = nw_own_score_holds_quickly(o, nu[i], delta[i], nw_own_fixed_error(D));
    out(i, 1) = nw_own_score_holds(o, nu[i], delta[i]);
  }
  Rcpp::colnames(out) = Rcpp::CharacterVector::create("quick", "full");
  return out;
}

// `n_sweeps` sweeps of moves (Gibbs moves in random scan, or with `cyclic`, for
// finite kernels, each row in turn to the next component); after each move, for every
// component out of the rotation form, the error its factor L_k carries against
// A_k = B0 + S_k as formed from its statistics (|E| / (1 - |E|), E = L^T A L - I,
// the part of nw_measured_factor_error that the factor's own arithmetic makes),
// against what error_bound allows for it with the formed A_k's own rounding,
// error_bound + (D + 3) loss: the largest ratio of the two over the chain, with
// the component's size and error_bound where it sits, and the number of
// comparisons.
// [[Rcpp::export]]
Rcpp::List h_mgd_factor_error_at_moves(std::string cls, Rcpp::List par, int n_sweeps, bool cyclic) {
  double worst = 0.0, at_bound = NA_REAL, at_size = NA_REAL;
  int compared = 0;
  with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    const unsigned int n = f->allocation.n_elem;
    std::vector<double> w;
    if (cyclic && S::infinite) Rcpp::stop("cyclic moves are for finite kernels");
    for (int sweep = 0; sweep < n_sweeps; ++sweep) {
      for (unsigned int u = 0; u < n; ++u) {
        if (cyclic) {
          if constexpr (!S::infinite) to_next_component(*f, u);
        } else {
          gibbs_move(*f, static_cast<unsigned int>(Rf_runif(0.0, n)), w);
        }
        for (unsigned int j = 0; j < k.n_atoms; ++j) {
          const nw_slot s = k.slot(j);
          if (*s.rotation_form || !(*s.size > 0.0)) continue;
          double loss = 0.0;
          const double measured = nw_measured_factor_error(k, s, loss);
          const double own = measured - (k.D + 3.0) * loss - nw_scatter_rounding_error(s.scatter_err, s.chol, k.D);
          const double ratio = own / (*s.error_bound + (k.D + 3.0) * loss);
          ++compared;
          if (!(ratio <= worst)) {
            worst = ratio;
            at_bound = *s.error_bound;
            at_size = *s.size;
          }
        }
      }
    }
    return 0;
  });
  return Rcpp::List::create(Rcpp::Named("worst") = worst, Rcpp::Named("error_bound") = at_bound,
                            Rcpp::Named("size") = at_size, Rcpp::Named("compared") = compared);
}

// The coordinates a kernel built from `par` computes in (units.h): whether it
// left the data's units, the column factors t and log det T; then, over
// n_sweeps Gibbs sweeps (gibbs_move, observations in index order), how many of
// the scores against occupied slots the score gate let past the digits check
// ("gated") of the scores taken ("scores").
// [[Rcpp::export]]
Rcpp::List h_mgd_units(std::string cls, Rcpp::List par, int n_sweeps) {
  Rcpp::List out;
  with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    double scores = 0.0, gated = 0.0;
    std::vector<double> w;
    const unsigned int n = f->allocation.n_elem;
    for (int sweep = 0; sweep < n_sweeps; ++sweep)
      for (unsigned int i = 0; i < n; ++i) {
        k.set(i);
        for (unsigned int j = 0; j < k.n_atoms; ++j) {
          const nw_slot s = k.slot(j);
          if (!(*s.size > 0.0)) continue;
          scores += 1.0;
          gated += k.obs_reach <= *s.gate ? 1.0 : 0.0;
        }
        gibbs_move(*f, i, w);
      }
    out = Rcpp::List::create(Rcpp::Named("active") = k.units.active, Rcpp::Named("t") = Rcpp::wrap(k.units.t),
                             Rcpp::Named("log_det") = k.units.log_det, Rcpp::Named("scores") = scores,
                             Rcpp::Named("gated") = gated, Rcpp::Named("log_post") = k.log_post);
    return 0;
  });
  return out;
}

// Split-merge proposals of a finite dense fit (suite_finite_sam).
// [[Rcpp::export]]
Rcpp::List h_mgd_finite_sam(Rcpp::List par, unsigned int n_moves, unsigned int n_restricted_steps,
                            arma::vec log_weights, unsigned int check_every, bool from_start) {
  return suite_finite_sam<MGauss_shim>(par, n_moves, n_restricted_steps, log_weights, check_every, from_start);
}
