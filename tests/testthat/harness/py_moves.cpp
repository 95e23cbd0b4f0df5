#include <RcppArmadillo.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kernels/gauss1.h"
#include "kernels/gauss2.h"
#include "samplers/py_chains.h"
#include "samplers/split_merge_chains.h"
#include "pair_tables.h"

// Bookkeeping of the Pitman-Yor moves after long random sequences of moves on the
// Gaussian kernel with unknown variance, every hyperparameter sampled in between.

namespace {

// First violated invariant, or "" when the state is consistent.
std::string py_violation(const inf_Gauss2& k, const py_labels& s, const member_lists* members,
                         const std::vector<double>* log_w) {
  const unsigned int n = s.allocation.n_elem;
  const unsigned int K = k.n_atoms;
  if (k.atom_sizes.size() != K) return "atom_sizes has " + std::to_string(k.atom_sizes.size()) + " slots";
  if (s.label2atom.size() != K || s.atom2label.size() != K) return "label maps do not have n_atoms entries";
  std::vector<double> counts(K, 0.0);
  for (unsigned int i = 0; i < n; ++i) {
    auto it = s.label2atom.find(s.allocation(i));
    if (it == s.label2atom.end()) return "label of observation " + std::to_string(i) + " is not in label2atom";
    if (it->second >= K) return "label2atom points past the slots";
    counts[it->second] += 1.0;
  }
  for (const auto& kv : s.label2atom) {
    auto back = s.atom2label.find(kv.second);
    if (back == s.atom2label.end() || back->second != kv.first) return "label maps are not inverse";
  }
  for (unsigned int j = 0; j < K; ++j) {
    if (counts[j] < 1.0) return "slot " + std::to_string(j) + " is empty";
    if (k.atom_sizes[j] != counts[j]) return "atom_sizes of slot " + std::to_string(j) + " is wrong";
  }
  if (s.free_labels.size() + K != n) return "free_labels has the wrong size";
  std::set<unsigned int> seen;
  for (const unsigned int l : s.free_labels) {
    if (l >= n) return "free label out of range";
    if (!seen.insert(l).second) return "free label twice";
    if (s.label2atom.count(l)) return "free label in use";
  }
  if (members) {
    for (unsigned int l = 0; l < n; ++l) {
      std::vector<unsigned int> got = (*members)[l], want;
      for (unsigned int i = 0; i < n; ++i)
        if (s.allocation(i) == l) want.push_back(i);
      std::sort(got.begin(), got.end());
      if (got != want) return "member list of label " + std::to_string(l) + " differs from the allocation";
    }
  }
  if (log_w && log_w->size() != K + 1) return "weight buffer does not hold n_atoms + 1 entries";
  return "";
}

// The Gaussian kernel with unknown variance, every hyperparameter sampled, on `y` from
// `allocation` (relabelled in place), with the buffers of every Pitman-Yor move.
struct gauss2_fixture {
  member_lists members;
  label_map label2atom, atom2label;
  std::vector<unsigned int> free_labels;
  inf_Gauss2 k;
  py_labels s;
  iteration_stats stats;
  std::vector<double> log_w;
  direction_bits directions;
  arma::Col<double> w;

  gauss2_fixture(const arma::vec& y, arma::Col<unsigned int>& allocation, const bool& plain)
      : members(allocation.n_elem),
        k(members, label2atom, atom2label, free_labels, y, 0.9, 0.25, 0.0, 0.5, 2.0, 1.0, allocation, plain, true,
          true, true, 0.1, 5.0, 0.0, 0.8, 0.0, 10.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 0.5, 10.0),
        s{allocation, label2atom, atom2label, free_labels, py_log_table(allocation.n_elem)},
        directions(initial_directions(allocation.n_elem)),
        w(20, arma::fill::zeros) {
    log_w.reserve(allocation.n_elem + 1);
    log_w.assign(k.n_atoms + 1, 0.0);
  }
};

}  // namespace

// form: 0 plain Gibbs only; otherwise a random mix of Gibbs with member lists,
// reversible, non-reversible, informed reversible and informed non-reversible moves
// (m drawn from {0, 1, 2, 20}, g from {0, 1, 2}). Returns the first violation (with
// the call at which it happened), the cluster counts after each call, and the
// largest |log_post - rebuilt log_post|; `check` prints its line if log_post drifts.
// [[Rcpp::export]]
Rcpp::List h_py_bookkeeping(const arma::vec& y, arma::Col<unsigned int> allocation, const int& form,
                            const int& n_calls, const unsigned int& n_updates, const double& refresh_rate) {
  const bool plain = (form == 0);
  gauss2_fixture fx(y, allocation, plain);
  auto& [members, label2atom, atom2label, free_labels, k, s, stats, log_w, directions, w] = fx;
  const unsigned int ms[] = {0, 1, 2, 20};
  std::string violation = py_violation(k, s, plain ? nullptr : &members, &log_w);
  Rcpp::IntegerVector forms(n_calls);
  Rcpp::NumericVector n_clusters(n_calls);
  for (int c = 0; c < n_calls && violation.empty(); ++c) {
    const int f = plain ? 0 : 1 + static_cast<int>(Rf_runif(0.0, 5.0));
    const unsigned int m = ms[static_cast<int>(Rf_runif(0.0, 4.0))];
    const unsigned int g = static_cast<unsigned int>(Rf_runif(0.0, 3.0));
    forms[c] = f;
    switch (f) {
      case 0: random_scan(k, s, log_w, stats, n_updates); break;
      case 1: random_scan(k, members, s, log_w, stats, n_updates); break;
      case 2: random_scan(k, members, s, stats, n_updates); break;
      case 3: random_scan(k, members, s, directions, stats, refresh_rate, n_updates); break;
      case 4: informed_reversible_scan(k, members, s, w, stats, n_updates, m, g); break;
      default: informed_non_reversible_scan(k, members, s, directions, w, stats, refresh_rate, n_updates, m, g);
    }
    // the Metropolis-Hastings moves do not use the Gibbs buffer
    if (f >= 2) log_w.assign(k.n_atoms + 1, 0.0);
    k.update_hyperpars();
    n_clusters[c] = k.n_atoms;
    violation = py_violation(k, s, plain ? nullptr : &members, &log_w);
    if (!violation.empty()) violation = "call " + std::to_string(c) + " (form " + std::to_string(f) + "): " + violation;
    if (c % 50 == 0) k.check(allocation);
  }
  k.check(allocation);
  return Rcpp::List::create(Rcpp::Named("violation") = violation, Rcpp::Named("forms") = forms,
                            Rcpp::Named("K") = n_clusters, Rcpp::Named("excursion") = stats.excursion_length);
}

// ---------------------------------------------------------------------------
// Split-and-merge proposals
// ---------------------------------------------------------------------------

// A random mix of split-merge proposals (uniform pairs, or pairs from a table of
// random weights; 0 to 5 restricted scans) and every local move, on the Gaussian
// kernel with unknown variance and every hyperparameter sampled. After every call the
// bookkeeping is checked and `check` recomputes log_post (it prints when they
// differ). Returns the first violation, the number of accepted splits and merges, and
// the cluster counts.
// [[Rcpp::export]]
Rcpp::List h_sam_bookkeeping(const arma::vec& y, arma::Col<unsigned int> allocation, const int& n_calls,
                             const unsigned int& n_updates, const double& refresh_rate) {
  const unsigned int n = allocation.n_elem;
  gauss2_fixture fx(y, allocation, false);
  auto& [members, label2atom, atom2label, free_labels, k, s, stats, log_w, directions, w] = fx;
  split_merge_scratch sc(n);
  pair_selection pairs;
  arma::Mat<double> none;
  setup_pair_selection(pairs, allocation, 0.0, nullptr, 0);
  pairs.learnt = false;
  for (arma::uword e = 0; e < pairs.weights.n_elem; ++e) pairs.weights[e] = Rf_rnorm(0.0, 1.5);
  finalise_pair_selection(pairs, 1, none);
  const unsigned int steps[] = {0, 1, 2, 5};
  std::string violation = py_violation(k, s, &members, &log_w);
  Rcpp::NumericVector n_clusters(n_calls);
  for (int c = 0; c < n_calls && violation.empty(); ++c) {
    const int f = static_cast<int>(Rf_runif(0.0, 7.0));
    const unsigned int T = steps[static_cast<int>(Rf_runif(0.0, 4.0))];
    switch (f) {
      case 0:
      case 1: split_and_merge_move(k, members, s, pairs, f == 1, T, sc, stats); break;
      case 2: random_scan(k, members, s, log_w, stats, n_updates); break;
      case 3: random_scan(k, members, s, stats, n_updates); break;
      case 4: random_scan(k, members, s, directions, stats, refresh_rate, n_updates); break;
      case 5: informed_reversible_scan(k, members, s, w, stats, n_updates, 3, T % 3); break;
      default: informed_non_reversible_scan(k, members, s, directions, w, stats, refresh_rate, n_updates, 3, T % 3);
    }
    if (f != 2) log_w.assign(k.n_atoms + 1, 0.0);
    if (!sc.launch_lists[0].empty() || !sc.launch_lists[1].empty() || !sc.launch_members.empty())
      violation = "scratch lists not emptied";
    if (violation.empty()) violation = py_violation(k, s, &members, &log_w);
    if (!violation.empty()) violation = "call " + std::to_string(c) + " (form " + std::to_string(f) + "): " + violation;
    k.check(allocation);
    if (c % 7 == 0) k.update_hyperpars();
    n_clusters[c] = k.n_atoms;
  }
  return Rcpp::List::create(Rcpp::Named("violation") = violation, Rcpp::Named("splits") = stats.accepted_splits,
                            Rcpp::Named("merges") = stats.accepted_merges, Rcpp::Named("K") = n_clusters);
}

namespace {
// Gaussian kernel with known variance, fixed hyperparameters.
inf_Gauss1 known_variance_kernel(member_lists& members, label_map& l2a, label_map& a2l, std::vector<unsigned int>& fl,
                                 const arma::vec& y, arma::Col<unsigned int>& allocation, const Rcpp::NumericVector& par) {
  return inf_Gauss1(members, l2a, a2l, fl, y, par["alpha"], par["delta"], par["sigma2"], par["mu0"], par["lambda0"],
                    allocation, false, false, false, false, 0.1, 5.0, 0.0, 1.0, 0.0, 10.0, 1.0, 1.0, 0.5, 10.0);
}
}  // namespace

// The restricted scans alone from a given launch: j in slot K, i in slot K + 1, the
// other observations placed in the order `order` (i and j first). Split mode returns
// the proposed split (its two launch lists); merge mode forces the present clusters
// of `allocation`. Returns log q.
// [[Rcpp::export]]
Rcpp::List h_restricted_steps(const arma::vec& y, arma::Col<unsigned int> allocation,
                              const std::vector<unsigned int>& order, const unsigned int& n_restricted_steps,
                              const bool& split_mode, const Rcpp::NumericVector& par) {
  const unsigned int n = allocation.n_elem;
  member_lists members(n);
  label_map l2a, a2l;
  std::vector<unsigned int> fl;
  inf_Gauss1 k = known_variance_kernel(members, l2a, a2l, fl, y, allocation, par);
  py_labels s{allocation, l2a, a2l, fl, py_log_table(n)};
  split_merge_scratch sc(n);
  const unsigned int i = order[0], j = order[1];
  open_launch_slots(k, i, j);
  if (split_mode || n_restricted_steps > 0) {
    sc.launch_lists[0].push_back(j);
    sc.launch_lists[1].push_back(i);
  }
  interrupt_poll poll;
  const double log_q = restricted_steps(k, s, sc, order.data(), static_cast<unsigned int>(order.size()),
                                        allocation(j), n_restricted_steps, split_mode, poll);
  return Rcpp::List::create(Rcpp::Named("log_q") = log_q, Rcpp::Named("list0") = sc.launch_lists[0],
                            Rcpp::Named("list1") = sc.launch_lists[1],
                            Rcpp::Named("sizes") = std::vector<double>(k.atom_sizes.end() - 2, k.atom_sizes.end()));
}

// A chain of split-merge proposals alone (they reach every partition), from every
// observation in one cluster, on the Gaussian kernel with known variance. Pairs are
// uniform, or drawn in proportion to exp(log_weights) when those are given (one per
// pair, in pair order). Returns the allocation and log_post after every proposal.
// [[Rcpp::export]]
Rcpp::List h_sam_only_chain(const arma::vec& y, const unsigned int& n_steps, const unsigned int& n_restricted_steps,
                            const arma::vec& log_weights, const Rcpp::NumericVector& par) {
  const unsigned int n = y.n_elem;
  arma::Col<unsigned int> allocation(n, arma::fill::zeros);
  member_lists members(n);
  label_map l2a, a2l;
  std::vector<unsigned int> fl;
  inf_Gauss1 k = known_variance_kernel(members, l2a, a2l, fl, y, allocation, par);
  py_labels s{allocation, l2a, a2l, fl, py_log_table(n)};
  split_merge_scratch sc(n);
  iteration_stats stats;
  pair_selection pairs;
  const bool weighted = pair_table_from_log_weights(pairs, allocation, log_weights);
  arma::Mat<unsigned int> out(n_steps, n);
  arma::vec lp(n_steps);
  for (unsigned int t = 0; t < n_steps; ++t) {
    split_and_merge_move(k, members, s, pairs, weighted, n_restricted_steps, sc, stats);
    out.row(t) = allocation.t();
    lp(t) = k.log_post;
  }
  return Rcpp::List::create(Rcpp::Named("c") = out, Rcpp::Named("log_p") = lp,
                            Rcpp::Named("splits") = stats.accepted_splits, Rcpp::Named("merges") = stats.accepted_merges);
}

// Pair tables from counts (learnt: `counts` co-clustering counts over `burnin`
// iterations, start value s0) or from user log weights loaded against `allocation`
// (matrix `user`). Returns whether the table was built, the loaded log weights, the
// frequencies a fit returns, and `draws` pair draws as (k, l).
// [[Rcpp::export]]
Rcpp::List h_pair_table(const arma::Col<unsigned int>& allocation, const arma::vec& counts, const double& s0,
                        const unsigned int& burnin, const Rcpp::Nullable<Rcpp::NumericMatrix>& user,
                        const unsigned int& draws) {
  const unsigned int n = allocation.n_elem;
  pair_selection ps;
  arma::Mat<double> freq(n, n, arma::fill::zeros);
  if (user.isNotNull()) {
    const Rcpp::NumericMatrix u(user.get());
    setup_pair_selection(ps, allocation, s0, u.begin(), u.nrow());
  } else {
    setup_pair_selection(ps, allocation, s0, nullptr, 0);
    for (arma::uword e = 0; e < counts.n_elem; ++e) ps.alias[e] = static_cast<unsigned int>(counts[e]);
  }
  const arma::vec loaded = ps.weights;
  finalise_pair_selection(ps, burnin, freq);
  Rcpp::IntegerMatrix kl(draws, 2);
  if (ps.ready) {
    for (unsigned int t = 0; t < draws; ++t) {
      unsigned int k, l;
      decode_pair(sample_alias(ps.weights, ps.alias), k, l);
      kl(t, 0) = k;
      kl(t, 1) = l;
    }
  }
  return Rcpp::List::create(Rcpp::Named("ready") = ps.ready, Rcpp::Named("loaded") = loaded,
                            Rcpp::Named("freq") = freq, Rcpp::Named("pairs") = kl);
}

// decode_pair of each index (given as doubles, exact below 2^53).
// [[Rcpp::export]]
Rcpp::NumericMatrix h_decode_pair(const std::vector<double>& e) {
  Rcpp::NumericMatrix out(e.size(), 2);
  for (std::size_t t = 0; t < e.size(); ++t) {
    unsigned int k, l;
    decode_pair(static_cast<std::uint64_t>(e[t]), k, l);
    out(t, 0) = k;
    out(t, 1) = l;
  }
  return out;
}

// The refusal of pair weights larger than `have` bytes: its message, "" when accepted.
// [[Rcpp::export]]
std::string h_check_pair_memory(const unsigned int& n, const bool& return_weights, const double& have) {
  try {
    check_pair_memory(n, return_weights, have);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The decisions of a proposal for each value: the acceptance probability of a log
// ratio, and, for log odds of the second launch slot, the slot drawn (with the
// generator's next uniform) and the log probability q gets for each slot.
// [[Rcpp::export]]
Rcpp::List h_split_merge_decisions(const std::vector<double>& x) {
  using namespace split_merge_detail;
  const std::size_t m = x.size();
  Rcpp::NumericVector accept(m), log_q0(m), log_q1(m);
  Rcpp::IntegerVector slot(m);
  for (std::size_t t = 0; t < m; ++t) {
    accept[t] = acceptance_probability(x[t]);
    slot[t] = static_cast<int>(drawn_slot(x[t]));
    log_q0[t] = log_slot_probability(x[t], 0);
    log_q1[t] = log_slot_probability(x[t], 1);
  }
  return Rcpp::List::create(Rcpp::Named("accept") = accept, Rcpp::Named("slot") = slot,
                            Rcpp::Named("log_q0") = log_q0, Rcpp::Named("log_q1") = log_q1);
}
