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
// holds (nw_draws_take_factor_parts), that factor F = L G in double-double and the dense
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
      Rcpp::List held = R_NilValue;
      const bool draws_held = nw_draws_take_factor_parts(k, s);
      if (draws_held || *s.size > 0.0) held = dd_parts(nw_factor_matrix(nw_factor_parts_of(k, s)));
      if (!*s.rotation_form) nw_posterior_factor(k, s, dense.begin());
      SEXP root = *s.rotation_form ? Rcpp::wrap(Rcpp::NumericVector(s.root, s.root + 2 * k.n_packed)) : R_NilValue;
      slots[j] = Rcpp::List::create(
          Rcpp::Named("size") = *s.size, Rcpp::Named("hld") = *s.hld, Rcpp::Named("error_growth") = *s.error_growth,
          Rcpp::Named("root_moves") = *s.root_moves,
          Rcpp::Named("rotation_form") = static_cast<int>(*s.rotation_form),
          Rcpp::Named("gain") = *s.pm_gain, Rcpp::Named("draws_held") = draws_held, Rcpp::Named("origin") = origin,
          Rcpp::Named("ybar") = ybar, Rcpp::Named("ybar_lo") = ybar_lo, Rcpp::Named("scatter") = scatter,
          Rcpp::Named("held") = held, Rcpp::Named("dense") = dense, Rcpp::Named("root") = root);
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
// kappa, nu, hld and members (0-based), the factor it holds (L G, double-double) and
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
                  Rcpp::Named("held") = dd_parts(nw_factor_matrix(nw_factor_parts_of(k, s))),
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
