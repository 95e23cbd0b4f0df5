#include <RcppArmadillo.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kernels/gauss2.h"
#include "samplers/py_chains.h"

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

}  // namespace

// form: 0 plain Gibbs only; otherwise a random mix of Gibbs with member lists,
// reversible, non-reversible, informed reversible and informed non-reversible moves
// (m drawn from {0, 1, 2, 20}, g from {0, 1, 2}). Returns the first violation (with
// the call at which it happened), the cluster counts after each call, and the
// largest |log_post - rebuilt log_post|; `check` prints its line if log_post drifts.
// [[Rcpp::export]]
Rcpp::List h_py_bookkeeping(const arma::vec& y, arma::Col<unsigned int> allocation, const int& form,
                            const int& n_calls, const unsigned int& n_updates, const double& refresh_rate) {
  const unsigned int n = allocation.n_elem;
  member_lists members(n);
  label_map label2atom, atom2label;
  std::vector<unsigned int> free_labels;
  const bool plain = (form == 0);
  inf_Gauss2 k(members, label2atom, atom2label, free_labels, y, 0.9, 0.25, 0.0, 0.5, 2.0, 1.0, allocation, plain,
               true, true, true, 0.1, 5.0, 0.0, 0.8, 0.0, 10.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 0.5, 10.0);
  py_labels s{allocation, label2atom, atom2label, free_labels, py_log_table(n)};
  iteration_stats stats;
  std::vector<double> log_w;
  log_w.reserve(n + 1);
  log_w.assign(k.n_atoms + 1, 0.0);
  direction_bits directions = initial_directions(n);
  arma::Col<double> w(20, arma::fill::zeros);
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
