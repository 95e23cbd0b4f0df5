// Read-outs of the dense Normal-Wishart kernel's state after sweeps, for the scripts
// here that hold its scores and its draws' factors against exact arithmetic. Not built
// on its own: probe_harness.R appends it to a copy of the test harness's
// kernels_mgauss_dense.cpp (whose shims, sweeps and score table it uses) and builds
// that copy apart from the tests.

// `n_sweeps` Gibbs sweeps (with an update of the hyperparameters after each when
// `hyper`), then `tail_sweeps` more without one: a sampled baseline refreshes every
// component at its update, so the factors its next update draws with are those the
// sweeps since the last one left. Then every score of h_mgd_scores_state, and for each
// in-place score what bounds its error: the share g = 1 - kappa / (kappa - 1) s_e the
// member would leave, the component's error growth, size, kappa and nu. And for each
// slot: its hld (-0.5 log det B_k, which an in-place score takes as it stands), the
// statistics it holds (origin, sample mean in double-double, packed scatter), its error
// growth and (in the rotation form) the moves of its root, whether it is in the rotation
// form, its gain 1 / sqrt(1 + |v|^2), whether the draws take the parts of the factor it
// holds (nw_draws_take_factor_parts), those parts as the factor F = L G in double-double
// (nw_factor_parts) and the dense
// factor of B^-1 the other draws take; in the rotation form also the root that holds
// A = B0 + S in place of the scatter.
// [[Rcpp::export]]
SEXP h_probe_state(std::string cls, Rcpp::List par, int n_sweeps, bool hyper, int tail_sweeps, int tentative) {
  return with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    mgd_sweeps(*f, n_sweeps, hyper, tentative);
    mgd_sweeps(*f, tail_sweeps, false, tentative);
    const unsigned int n = f->allocation.n_elem, D = k.D;
    Rcpp::NumericMatrix own(n, 6);
    for (unsigned int i = 0; i < n; ++i) {
      const unsigned int j = own_slot(*f, i);
      const nw_slot s = k.slot(j);
      k.set(i);
      const double kappa = *s.lambda;
      own(i, 0) = *s.size >= 2.0 && !*s.rotation_form ? 1.0 - kappa / (kappa - 1.0) * nw_quad_form(k, s, j) : NA_REAL;
      own(i, 1) = *s.error_growth;
      own(i, 2) = *s.size;
      own(i, 3) = kappa;
      own(i, 4) = *s.dof;
      own(i, 5) = static_cast<double>(*s.rotation_form);
    }
    Rcpp::colnames(own) = Rcpp::CharacterVector::create("g", "error_growth", "size", "kappa", "nu", "rotation_form");
    const unsigned int J = k.n_atoms;
    Rcpp::List slots(J);
    for (unsigned int j = 0; j < J; ++j) {
      const nw_slot s = k.slot(j);
      Rcpp::NumericVector origin(s.origin, s.origin + D), ybar(s.ybar, s.ybar + D), ybar_lo(s.ybar_lo, s.ybar_lo + D),
          scatter(s.scatter, s.scatter + k.n_packed), dense(k.n_packed);
      Rcpp::List parts = R_NilValue;
      const bool take_parts = nw_draws_take_factor_parts(k, s);
      if (take_parts || *s.size > 0.0) parts = dd_parts(nw_factor_matrix(nw_factor_parts_of(k, s)));
      if (!*s.rotation_form) nw_posterior_factor(k, s, dense.begin());
      SEXP root = *s.rotation_form ? Rcpp::wrap(Rcpp::NumericVector(s.root, s.root + 2 * k.n_packed)) : R_NilValue;
      slots[j] = Rcpp::List::create(
          Rcpp::Named("size") = *s.size, Rcpp::Named("hld") = *s.hld, Rcpp::Named("error_growth") = *s.error_growth,
          Rcpp::Named("root_moves") = *s.root_moves,
          Rcpp::Named("rotation_form") = static_cast<int>(*s.rotation_form),
          Rcpp::Named("gain") = *s.pm_gain, Rcpp::Named("draws_take_factor_parts") = take_parts,
          Rcpp::Named("origin") = origin,
          Rcpp::Named("ybar") = ybar, Rcpp::Named("ybar_lo") = ybar_lo, Rcpp::Named("scatter") = scatter,
          Rcpp::Named("factor_parts") = parts, Rcpp::Named("dense") = dense, Rcpp::Named("root") = root);
    }
    Rcpp::List out = score_table(*f);
    out.push_back(own, "own");
    out.push_back(slots, "slots");
    out.push_back(mgd_state(*f, par), "state");
    return out;
  });
}

// The sweeps of h_probe_state (the same draws in the same order), recording before
// each move the in-place score of the observation against its own component where the
// share g it would leave is below `g_max`: the score, g, the component's error growth, size,
// kappa, nu, hld and members (0-based), the parts of the factor it holds (nw_factor_parts,
// as F = L G in double-double) and
// its statistics, and the baseline then (mu0, lambda0, alpha0, B0's root). Small g is
// where a score taken in place amplifies the factor's error most, and the moves pass
// through many more states than the one the sweeps end in. At most `max_records`.
// [[Rcpp::export]]
Rcpp::List h_probe_moves(std::string cls, Rcpp::List par, int n_sweeps, bool hyper, int tentative, double g_max,
                         int max_records) {
  Rcpp::List out;
  with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    const unsigned int n = f->allocation.n_elem, D = k.D;
    std::vector<double> w;
    for (int sweep = 0; sweep < n_sweeps; ++sweep) {
      for (unsigned int u = 0; u < n; ++u) {
        const unsigned int i = static_cast<unsigned int>(Rf_runif(0.0, n));
        for (int t = 0; t < tentative; ++t) to_each_and_back(*f, i);
        if (out.size() < max_records) {
          const unsigned int j = own_slot(*f, i);
          const nw_slot s = k.slot(j);
          k.set(i);
          double score = NA_REAL;
          if (k.log_pred_without(j, score)) {
            const double kappa = *s.lambda;
            const double g = 1.0 - kappa / (kappa - 1.0) * nw_quad_form(k, s, j);
            if (g < g_max) {
              std::vector<int> members;
              for (unsigned int r = 0; r < n; ++r)
                if (own_slot(*f, r) == j) members.push_back(static_cast<int>(r));
              out.push_back(Rcpp::List::create(
                  Rcpp::Named("sweep") = sweep, Rcpp::Named("i") = static_cast<int>(i), Rcpp::Named("score") = score,
                  Rcpp::Named("g") = g, Rcpp::Named("error_growth") = *s.error_growth, Rcpp::Named("size") = *s.size,
                  Rcpp::Named("kappa") = kappa, Rcpp::Named("nu") = *s.dof, Rcpp::Named("hld") = *s.hld,
                  Rcpp::Named("members") = members,
                  Rcpp::Named("factor_parts") = dd_parts(nw_factor_matrix(nw_factor_parts_of(k, s))),
                  Rcpp::Named("origin") = Rcpp::NumericVector(s.origin, s.origin + D),
                  Rcpp::Named("ybar") = Rcpp::NumericVector(s.ybar, s.ybar + D),
                  Rcpp::Named("ybar_lo") = Rcpp::NumericVector(s.ybar_lo, s.ybar_lo + D),
                  Rcpp::Named("scatter") = Rcpp::NumericVector(s.scatter, s.scatter + k.n_packed),
                  Rcpp::Named("baseline") = Rcpp::List::create(
                      Rcpp::Named("mu0") = Rcpp::NumericVector(k.mu0.begin(), k.mu0.end()),
                      Rcpp::Named("lambda0") = k.lambda0, Rcpp::Named("alpha0") = k.alpha0,
                      Rcpp::Named("B0_root") = Rcpp::NumericVector(k.held.B0_root.begin(), k.held.B0_root.end()))));
            }
          }
        }
        gibbs_move(*f, i, w);
      }
      if (hyper) k.update_hyperpars();
    }
    return 0;
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// Every score the moves of a chain take, recorded at the moves, for audit_scores.R.
//
// The moves are those of the package's collapsed Gibbs samplers (finite_gibbs.h,
// py_gibbs.h), with their draws: the observation's own component scored in place where
// log_pred_without gives the score (take_out_unless_scored, kernels/contract.h), else
// with the observation taken out; every other component by log_pred; for a Pitman-Yor
// kernel a new cluster by log_pred_prior, or, when the observation was alone, by its
// emptied slot. The index and the draw take R's uniforms as the samplers do: the
// index by uniform_index(n); the finite draw the first maximum of w_k - log(-log u_k)
// over K uniforms drawn before the scores (the exact draw that finite_gibbs_chain's
// certified one gives), the Pitman-Yor draw gumbel_max itself. So a finite chain
// started from the package's allocation (trunc(runif(n, 0, K)) after set.seed) with a
// fixed baseline passes through the states of torvane()'s Gibbs fit. With
// `tentative` > 0 each move is preceded by that many moves of the observation to each
// other component and back (to_each_and_back), which draw nothing. For a Pitman-Yor kernel, after the
// moves of each recorded sweep, `sm_launches` split-merge launches (split_merge.h): two
// slots appended, their anchors put in, the other members of the pair's clusters
// (at most `sm_max` of them, else the launch is skipped) placed one by one by their
// scores against both slots, then `sm_scans` restricted scans that score each of them
// against both slots, the observation left in its own (as restricted_steps scores
// them), and the slots dropped as a rejected proposal drops them.
//
// Sweeps from `record_from` on are recorded: every score with its path, the component
// it was taken against, and, for a member's own component, the share g it would leave,
// the component's size, nu, error_growth, rotation form and (where the kernel keeps
// them, PROBE_NW_GUARD) error_bound; and `ops`, integer triples
// that tell nw_exact.py's "trajectory" task which rows join and leave which group (a
// finite component's index, a Pitman-Yor label, -1 and -2 the launch slots) and which
// score each recorded value is, so that every recorded score has its exact value. A
// segment starts where the baseline changes (each update of a sampled one): its ops
// start from empty groups, and it carries the baseline.
//
// Paths: 1 in place (log_pred_without), 2 taken out (update_par(-1), then log_pred),
// 3 another component, 4 an empty component (a finite one, or a Pitman-Yor slot the
// observation emptied), 5 a new cluster (log_pred_prior), 6 taken out where the move
// took the score in place (with `shadow`: the same score the other way, which the move
// does not use; the component is put back by the undo log, bit for bit), 7 a launch slot
// holding the observation, 8 a launch slot not holding it.
//
// For a member of a component of at least two rows, `guard` says how the in-place score
// went: 0 not offered (the rotation form, or g below nw_own_min_share); 1 given at the
// first check; with PROBE_NW_GUARD, 1 given by the quick bound, 2 by the full bound
// on the component's error_bound, 3 by its error measured, 4 by a factor rebuilt, 5 not
// given, the member taken out (the guard's fall-back).
#include "utils/categorical.h"

namespace probe_audit {

enum path { in_place = 1, taken_out = 2, other = 3, empty = 4, prior = 5, shadow = 6, launch_own = 7, launch_other = 8 };
enum op { join = 0, leave = 1, score = 2, without = 3, prior_score = 4, clear = 5 };

struct recorder {
  bool on = false;
  std::vector<int> ops;
  std::vector<double> value, g, size, nu, error_growth, error_bound;
  std::vector<int> sweep, row, path_code, group, rotation_form, guard;
  std::vector<int> seg_start;
  Rcpp::List baselines;
  int current_sweep = 0;

  void op(int code, int grp, int i) {
    if (!on) return;
    ops.push_back(code);
    ops.push_back(grp);
    ops.push_back(i);
  }
  // a score: its op, and what goes with it
  void rec(int code, int grp, int i, int p, double v, const nw_slot* s, double g_ = NA_REAL, int guard_ = -1) {
    if (!on) return;
    op(code, grp, i);
    value.push_back(v);
    sweep.push_back(current_sweep);
    row.push_back(i);
    path_code.push_back(p);
    group.push_back(grp);
    g.push_back(g_);
    guard.push_back(guard_);
    size.push_back(s ? *s->size : 0.0);
    nu.push_back(s ? *s->dof : NA_REAL);
    error_growth.push_back(s ? *s->error_growth : NA_REAL);
    rotation_form.push_back(s ? static_cast<int>(*s->rotation_form) : NA_INTEGER);
#ifdef PROBE_NW_GUARD
    error_bound.push_back(s ? *s->error_bound : NA_REAL);
#else
    error_bound.push_back(NA_REAL);
#endif
  }
};

// The group a row belongs to: a finite component's index, a Pitman-Yor label.
template <class S>
int group_of(const kernel_fixture<S>& f, const unsigned int& i) {
  return static_cast<int>(f.allocation(i));
}

template <class S>
void start_segment(kernel_fixture<S>& f, recorder& r) {
  if (!r.on) return;
  auto& k = *f.kern;
  r.seg_start.push_back(static_cast<int>(r.ops.size() / 3));
  r.baselines.push_back(Rcpp::List::create(
      Rcpp::Named("mu0") = Rcpp::NumericVector(k.mu0.begin(), k.mu0.end()), Rcpp::Named("lambda0") = k.lambda0,
      Rcpp::Named("alpha0") = k.alpha0,
      Rcpp::Named("B0_root") = Rcpp::NumericVector(k.held.B0_root.begin(), k.held.B0_root.end())));
  for (unsigned int i = 0; i < f.allocation.n_elem; ++i) r.op(join, group_of(f, i), static_cast<int>(i));
}

// How the in-place score of current_obs against its own component j will go (see the
// codes above), found before the move takes it: everything here leaves the component as
// it is. Sets g (NA where not formed).
template <class K>
int guard_before(K& k, const nw_slot& s, const unsigned int& j, double& g) {
  g = NA_REAL;
  if (!(*s.size >= 2.0)) return -1;
  if (*s.rotation_form) return 0;
  const double kappa = *s.lambda;
  g = 1.0 - kappa / (kappa - 1.0) * nw_quad_form(k, s, j);
  if (!(g >= nw_own_min_share)) return 0;
#ifdef PROBE_NW_GUARD
  nw_own_score o;
  if (!nw_own_score_terms(k, s, j, o)) return 0;
  if (nw_own_score_holds_quickly(o, *s.dof, *s.error_bound, nw_own_fixed_error(k.D))) return 1;
  if (nw_own_score_holds(o, *s.dof, *s.error_bound)) return 2;
#ifdef PROBE_NW_LOSS_BOUND
  double loss = 0.0;
  const double measured = nw_measured_factor_error(k, s, loss);
#else
  const double measured = nw_measured_factor_error(k, s);
#endif
  if (measured < *s.error_bound && nw_own_score_holds(o, *s.dof, measured)) return 3;
  return 4;  // 4 or 5, as the move finds
#else
  return 1;
#endif
}

inline double log_weight(const double& x) { return std::log(x); }

// One move of observation i, as the package's Gibbs moves take it (see above).
template <class S>
void audit_move(kernel_fixture<S>& f, const unsigned int& i, std::vector<double>& w, recorder& r, const bool& shadow) {
  auto& k = *f.kern;
  const int lab = group_of(f, i);
  const unsigned int own = own_slot(f, i);
  const int ii = static_cast<int>(i);
  // the finite chain's K uniforms come before anything else of the move
  std::vector<double> u;
  if constexpr (!S::infinite)
    for (unsigned int j = 0; j < k.n_atoms; ++j) u.push_back(unit_uniform());
  k.set(i);
  nw_slot so = k.slot(own);
  double g = NA_REAL;
  int guard = guard_before(k, so, own, g);
  const double n_own = *so.size;
  const double nu_own = *so.dof, eg_own = *so.error_growth;
  const int rot_own = static_cast<int>(*so.rotation_form);
  double own_score = 0.0;
  const bool taken = take_out_unless_scored(k, own, own_score);
  if (guard == 4 && taken) guard = 5;
  so = k.slot(own);
  // the component as it stood when scored (with i): size, nu, error_growth, form
  auto rec_own = [&](int p, int code, double v) {
    if (!r.on) return;
    r.rec(code, lab, ii, p, v, &so, g, guard);
    r.size.back() = n_own;
    r.nu.back() = nu_own;
    r.error_growth.back() = eg_own;
    r.rotation_form.back() = rot_own;
  };
  if (!taken) {
    rec_own(in_place, without, own_score);
    if (shadow && r.on) {
      k.update_par(own, -1.0);
      const double v = k.log_pred(own);
      k.update_par(own, 1.0);
      rec_own(probe_audit::shadow, without, v);
    }
  }
  const unsigned int K = k.n_atoms;
  if constexpr (S::infinite) {
    const double delta = k.delta, alpha = k.alpha;
    w.assign(K + 1, 0.0);
    for (unsigned int j = 0; j < K; ++j) {
      const double size = k.atom_sizes[j];
      if (!taken && j == own) {
        w[j] = log_weight(size - 1.0 - delta) + own_score;
        continue;
      }
      const double v = k.log_pred(j);
      const nw_slot sj = k.slot(j);
      if (size > 0.0) {
        w[j] = log_weight(size - delta) + v;
        if (j == own) rec_own(taken_out, without, v);
        else r.rec(score, static_cast<int>(f.atom2label.at(j)), ii, other, v, &sj);
      } else {
        w[j] = log_weight((K - 1.0) * delta + alpha) + v;  // the emptied slot stands for a new cluster
        r.rec(prior_score, lab, ii, empty, v, &sj);
      }
    }
    unsigned int t;
    bool stays;
    if (k.atom_sizes[own] > 0.0) {
      const double v = k.log_pred_prior();
      r.rec(prior_score, -3, ii, prior, v, nullptr);
      w[K] = log_weight(K * delta + alpha) + v;
      t = gumbel_max(w, K);
      stays = t == own;
      if (t == K) suite_open_component(f, k);
    } else {
      t = gumbel_max(w, K - 1);
      stays = t == own;
      if (!stays) {
        const unsigned int last = K - 1;
        k.copy_atom(own, last);
        k.delete_last_atom();
        k.n_atoms -= 1;
        const unsigned int old_label = f.atom2label.at(own), moved = f.atom2label.at(last);
        f.atom2label[own] = moved;
        f.atom2label.erase(last);
        f.label2atom[moved] = own;
        f.label2atom.erase(old_label);
        f.free_labels.push_back(old_label);
        if (t == last) t = own;
      }
    }
    if (taken) {
      k.update_par(t, 1.0);
    } else if (!stays) {
      k.update_par(own, -1.0);
      k.update_par(t, 1.0);
    }
    f.allocation(i) = f.atom2label.at(t);
  } else {
    w.assign(K, 0.0);
    for (unsigned int j = 0; j < K; ++j) {
      const double lw = log_weight(k.alpha(j) + k.atom_sizes(j) - (!taken && j == own ? 1.0 : 0.0));
      if (!taken && j == own) {
        w[j] = lw + own_score;
        continue;
      }
      const double v = k.log_pred(j);
      const nw_slot sj = k.slot(j);
      w[j] = lw + v;
      if (j == own) {
        if (k.atom_sizes(j) > 0.0) rec_own(taken_out, without, v);
        else r.rec(prior_score, lab, ii, empty, v, &sj);
      } else {
        r.rec(score, static_cast<int>(j), ii, k.atom_sizes(j) > 0.0 ? other : empty, v, &sj);
      }
    }
    unsigned int t = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (unsigned int j = 0; j < K; ++j) {
      const double z = w[j] - std::log(-std::log(u[j]));
      if (z > best) {
        best = z;
        t = j;
      }
    }
    if (!taken && t != own) k.update_par(own, -1.0);
    if (taken || t != own) k.update_par(t, 1.0);
    f.allocation(i) = t;
  }
  const int now = group_of(f, i);
  if (now != lab) {
    r.op(leave, lab, ii);
    r.op(join, now, ii);
  }
}

// A split-merge launch and its restricted scans (see above), then the slots dropped.
template <class S>
void audit_launch(kernel_fixture<S>& f, recorder& r, const int& scans, const int& max_members) {
  if constexpr (S::infinite) {
    auto& k = *f.kern;
    const unsigned int n = f.allocation.n_elem;
    if (n < 2) return;
    const unsigned int i = static_cast<unsigned int>(Rf_runif(0.0, n));
    unsigned int j = static_cast<unsigned int>(Rf_runif(0.0, n - 1));
    if (j >= i) ++j;
    const unsigned int ci = f.allocation(i), cj = f.allocation(j);
    std::vector<unsigned int> rest;
    for (unsigned int x = 0; x < n; ++x)
      if ((f.allocation(x) == ci || f.allocation(x) == cj) && x != i && x != j) rest.push_back(x);
    if (static_cast<int>(rest.size()) > max_members) return;
    for (std::size_t a = rest.size(); a > 1; --a) {
      const std::size_t b = static_cast<std::size_t>(Rf_runif(0.0, static_cast<double>(a)));
      std::swap(rest[a - 1], rest[std::min(b, a - 1)]);
    }
    const unsigned int K0 = k.n_atoms;
    const int id[2] = {-1, -2};
    k.add_new_atom();
    k.add_new_atom();
    k.set(j);
    k.update_par(K0, 1.0);
    r.op(join, id[0], static_cast<int>(j));
    k.set(i);
    k.update_par(K0 + 1, 1.0);
    r.op(join, id[1], static_cast<int>(i));
    std::vector<int> where(rest.size(), -1);
    auto scored = [&](std::size_t e) {
      const unsigned int x = rest[e];
      k.set(x);
      double v[2];
      for (int d = 0; d < 2; ++d) {
        v[d] = k.log_pred(K0 + d);
        const nw_slot sd = k.slot(K0 + d);
        r.rec(score, id[d], static_cast<int>(x), where[e] == d ? launch_own : launch_other, v[d], &sd);
      }
      const double a = std::log(k.atom_sizes[K0] - k.delta) + v[0], b = std::log(k.atom_sizes[K0 + 1] - k.delta) + v[1];
      const double odds = b - a;
      const double p0 = odds > 0.0 ? std::exp(-odds) / (1.0 + std::exp(-odds)) : 1.0 / (1.0 + std::exp(odds));
      return Rf_runif(0.0, 1.0) < p0 ? 0 : 1;
    };
    for (std::size_t e = 0; e < rest.size(); ++e) {
      const int d = scored(e);
      k.update_par(K0 + d, 1.0);
      where[e] = d;
      r.op(join, id[d], static_cast<int>(rest[e]));
    }
    for (int t = 0; t < scans; ++t)
      for (std::size_t e = 0; e < rest.size(); ++e) {
        const int d = scored(e), from = where[e];
        if (d == from) continue;
        k.update_par(K0 + d, 1.0);
        k.update_par(K0 + from, -1.0);
        where[e] = d;
        r.op(join, id[d], static_cast<int>(rest[e]));
        r.op(leave, id[from], static_cast<int>(rest[e]));
      }
    k.delete_last_atom();
    k.delete_last_atom();
    r.op(clear, id[0], 0);
    r.op(clear, id[1], 0);
  }
}

}  // namespace probe_audit

// [[Rcpp::export]]
Rcpp::List h_probe_audit(std::string cls, Rcpp::List par, int n_sweeps, bool hyper, int tentative, int record_from,
                         bool shadow, int sm_launches, int sm_scans, int sm_max) {
  using namespace probe_audit;
  recorder r;
  Rcpp::List out;
  with_mgd_shim(cls, [&](auto tag) {
    using S = SHIM_T;
    auto f = build_fixture<S>(par);
    auto& k = *f->kern;
    const unsigned int n = f->allocation.n_elem;
    std::vector<double> w;
    for (int sweep = 0; sweep < n_sweeps; ++sweep) {
      r.current_sweep = sweep;
      if (sweep == record_from) {
        r.on = true;
        start_segment(*f, r);
      }
      for (unsigned int u = 0; u < n; ++u) {
        const unsigned int i = uniform_index(n);
        for (int t = 0; t < tentative; ++t) to_each_and_back(*f, i);
        audit_move(*f, i, w, r, shadow);
      }
      if (r.on)
        for (int l = 0; l < sm_launches; ++l) audit_launch(*f, r, sm_scans, sm_max);
      if (hyper) {
        k.update_hyperpars();
        if (r.on && sweep + 1 < n_sweeps) start_segment(*f, r);
      }
    }
    out = Rcpp::List::create(Rcpp::Named("state") = mgd_state(*f, par));
    return 0;
  });
  Rcpp::DataFrame scores = Rcpp::DataFrame::create(
      Rcpp::Named("sweep") = r.sweep, Rcpp::Named("row") = r.row, Rcpp::Named("path") = r.path_code,
      Rcpp::Named("group") = r.group, Rcpp::Named("value") = r.value, Rcpp::Named("size") = r.size,
      Rcpp::Named("nu") = r.nu, Rcpp::Named("g") = r.g, Rcpp::Named("guard") = r.guard,
      Rcpp::Named("error_growth") = r.error_growth, Rcpp::Named("error_bound") = r.error_bound,
      Rcpp::Named("rotation_form") = r.rotation_form);
  out.push_back(scores, "scores");
  out.push_back(r.ops, "ops");
  out.push_back(r.seg_start, "segment_start");
  out.push_back(r.baselines, "baselines");
#ifdef PROBE_NW_GUARD
  out.push_back(true, "guard_fields");
#else
  out.push_back(false, "guard_fields");
#endif
  return out;
}
