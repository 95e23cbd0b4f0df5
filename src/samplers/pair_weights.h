#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "utils/memory.h"
#include "utils/utils.h"

// Non-uniform choice of the pair of observations that launches a split-and-merge
// proposal ("NUSAMS").
//
// Pairs (k, l), l < k, are indexed k (k - 1) / 2 + l (label_pair_position, the
// order of the direction bits), so index order is k = 1 .. n-1 and, within k,
// l = 0 .. k-1. One weight per pair is held in that order: either log
// weights loaded from a user matrix for the pairs that share a cluster at chain entry
// (the other pairs keep the start value s0), or, learnt, the frequency
// f = (s0 + count) / burnin of the warm-up iterations that ended with the pair
// together, turned into the log weight log sqrt(f (1 - f)) (pairs together about half
// of the time are drawn most often). The column then becomes a Walker alias table, so
// that a draw costs two uniforms.
//
// Any fixed distribution over pairs leaves the posterior invariant: given its pair a
// proposal is reversible, and the pair does not depend on the state. Until the table
// exists (the warm-up, a fit without warm-up whose weights were to be learnt, a
// warm-up in which every pair was always or never together) pairs are uniform.
//
// Memory: 12 bytes per pair (a double and a 32-bit alias), n (n - 1) / 2 pairs, and
// 16 more bytes per pair while the alias table is built.

// Pairs of n observations, in 64-bit arithmetic.
// (The pairs below row n are those of n observations.)
inline std::uint64_t pair_count(const std::uint64_t n) { return n < 2 ? 0 : label_pair_position(0, n); }

// The largest number of observations whose pairs fit one table (32-bit indices):
// 92682 observations, 4294930221 pairs.
constexpr unsigned int max_pair_table_items = 92682;

// (k, l), l < k, of pair index e; exact for every index a 64-bit count can hold.
inline void decode_pair(const std::uint64_t e, unsigned int& k, unsigned int& l) {
  std::uint64_t kk = static_cast<std::uint64_t>((std::sqrt(8.0 * static_cast<double>(e) + 1.0) + 1.0) * 0.5);
  // the square root is rounded: step to the row whose first index is at most e
  while (kk > 1 && label_pair_position(0, kk) > e) --kk;
  while (label_pair_position(0, kk + 1) <= e) ++kk;
  k = static_cast<unsigned int>(kk);
  l = static_cast<unsigned int>(e - label_pair_position(0, kk));
}

struct pair_selection {
  arma::Col<double> weights;       // see above; the probability column once `ready`
  arma::Col<unsigned int> alias;
  bool used = false;               // "NUSAMS": the sampling phase draws from the table
  bool learnt = false;             // weights counted in the warm-up (no user matrix)
  bool ready = false;              // the alias table exists
  double s0 = 0.0;
};

// Refuses a table that cannot be indexed, before anything is allocated or drawn.
inline void check_pair_table(const unsigned int& n) {
  if (n > max_pair_table_items)
    Rcpp::stop("Non-uniform split-and-merge pairs (NUSAMS = TRUE) keep one weight per pair of observations, which "
               "serves at most " + std::to_string(max_pair_table_items) + " observations; this fit has " +
               std::to_string(n) + ". Use NUSAMS = FALSE (uniform pairs), whose memory grows linearly with the "
               "number of observations.");
}

// Refuses, at fit entry, pair weights (28 bytes per pair at their peak, while the
// alias table is built) and a returned n x n matrix of frequencies (16 bytes per
// entry with its copy for R) that the machine's physical memory cannot hold: an
// allocation the system grants anyway would only fail later, when it is filled, and
// take the R session down with it.
// `have`: the bytes available (the physical memory; 0 when unknown, which refuses
// nothing).
inline void check_pair_memory(const unsigned int& n, const bool& return_weights,
                              const double& have = physical_memory_bytes()) {
  const double nd = static_cast<double>(n);
  const double need = 28.0 * static_cast<double>(pair_count(n)) + (return_weights ? 16.0 * nd * nd : 0.0);
  if (have > 0.0 && need > have)
    Rcpp::stop("Non-uniform split-and-merge pairs (NUSAMS = TRUE) of " + std::to_string(n) + " observations need " +
               "about " + std::to_string(static_cast<long long>(std::ceil(need / 1073741824.0))) +
               " GiB (28 bytes per pair of observations" + (return_weights ? ", and 16 per entry of the n x n "
               "matrix of return_weights" : "") + "), more than this machine's " +
               std::to_string(static_cast<long long>(have / 1073741824.0)) +
               " GiB. Use NUSAMS = FALSE (uniform pairs), whose memory grows linearly with the number of "
               "observations.");
}

// Set-up at chain entry. User weights (a column-major matrix with `rows` rows, checked
// by the fit entry to cover every pair) are loaded for the pairs that share a label
// in `allocation`, the others get s0; learnt weights start with zero counts. Draws
// nothing.
inline void setup_pair_selection(pair_selection& ps, const arma::Col<unsigned int>& allocation, const double& s0,
                                 const double* user, const std::size_t& rows) {
  const unsigned int n = allocation.n_elem;
  check_pair_table(n);
  const std::uint64_t N = pair_count(n);
  ps.used = true;
  ps.learnt = (user == nullptr);
  ps.ready = false;
  ps.s0 = s0;
  try {
    ps.weights.set_size(static_cast<arma::uword>(N));
    ps.alias.zeros(static_cast<arma::uword>(N));
  } catch (const std::bad_alloc&) {
    Rcpp::stop("Cannot allocate the non-uniform split-and-merge pair weights of " + std::to_string(n) +
               " observations (" + std::to_string(N) + " pairs, 12 bytes each).");
  }
  if (user == nullptr) return;  // counts go to the alias column until the table is built
  ps.weights.fill(s0);
  double* w = ps.weights.memptr();
  const unsigned int* a = allocation.memptr();
  std::uint64_t e = 0;
  for (unsigned int k = 1; k < n; ++k) {
    for (unsigned int l = 0; l < k; ++l, ++e) {
      if (a[k] == a[l]) w[e] = user[k + rows * static_cast<std::size_t>(l)];
    }
  }
}

// After a warm-up iteration: one more count for every pair that shares a label. The
// counts are whole numbers below 2^32 and the alias column is not used before the
// table is built, so they are kept there: the pass over every pair, the cost of a
// warm-up iteration at large n, then moves 4-byte counters instead of doubles.
inline void count_pairs_together(pair_selection& ps, const arma::Col<unsigned int>& allocation) {
  const unsigned int n = allocation.n_elem;
  unsigned int* c = ps.alias.memptr();
  const unsigned int* a = allocation.memptr();
  for (unsigned int k = 1; k < n; ++k) {
    const unsigned int ak = a[k];
    for (unsigned int l = 0; l < k; ++l) c[l] += (a[l] == ak);
    c += k;
  }
}

// End of the warm-up (burnin > 0), or chain entry without warm-up for user weights:
// learnt counts become frequencies (copied below the diagonal of `frequencies` when it
// is n x n) and log weights; then the alias table is built, unless no pair has a
// weight (every pair together in all or none of the warm-up, with s0 = 0), in which
// case pairs stay uniform.
//
// A pair together at the end of every warm-up iteration has (s0 + burnin) / burnin,
// above 1 when s0 > 0, where log sqrt(f (1 - f)) is not a number; one such pair would
// make the whole table meaningless. Its frequency is kept at 1 - s0 / burnin, which
// weighs it like a pair never together (s0 / burnin).
inline void finalise_pair_selection(pair_selection& ps, const unsigned int& burnin, arma::Mat<double>& frequencies) {
  if (!ps.used) return;
  const arma::uword N = ps.weights.n_elem;
  double* w = ps.weights.memptr();
  if (ps.learnt) {
    if (burnin == 0) return;
    const double b = static_cast<double>(burnin);
    const double top = 1.0 - ps.s0 / b;
    auto frequency = [&](const unsigned int& t) { return std::min((ps.s0 + static_cast<double>(t)) / b, top); };
    auto log_weight = [](const double& f) { return 0.5 * (std::log(f) + std::log1p(-f)); };
    // A pair's frequency and log weight depend on its count alone: one table of each,
    // unless the warm-up is longer than the list of pairs.
    std::vector<double> freq_of, log_weight_of;
    if (static_cast<std::uint64_t>(burnin) < N) {
      freq_of.resize(static_cast<std::size_t>(burnin) + 1);
      log_weight_of.resize(freq_of.size());
      for (unsigned int t = 0; t <= burnin; ++t) {
        freq_of[t] = frequency(t);
        log_weight_of[t] = log_weight(freq_of[t]);
      }
    }
    const bool tabulated = !freq_of.empty();
    unsigned int* counts = ps.alias.memptr();
    const arma::uword n = frequencies.n_rows;
    if (n > 1 && frequencies.n_cols == n && pair_count(n) == N) {
      arma::uword e = 0;
      for (arma::uword k = 1; k < n; ++k)
        for (arma::uword l = 0; l < k; ++l, ++e)
          frequencies(k, l) = tabulated ? freq_of[counts[e]] : frequency(counts[e]);
    }
    for (arma::uword e = 0; e < N; ++e) {
      w[e] = tabulated ? log_weight_of[counts[e]] : log_weight(frequency(counts[e]));
      counts[e] = 0;
    }
  }
  bool any_weight = false;
  for (arma::uword e = 0; e < N && !any_weight; ++e) any_weight = std::isfinite(w[e]);
  if (!any_weight) return;
  try {
    create_aliasing_table(ps.weights, ps.alias);
  } catch (const std::bad_alloc&) {
    Rcpp::stop("Cannot allocate the alias table of the non-uniform split-and-merge pairs (" + std::to_string(N) +
               " pairs, 16 more bytes each while it is built).");
  }
  ps.ready = true;
}
