/*
 * Chooses the two components or cluster slots of a Metropolis-Hastings allocation move and keeps
 * the per-pair direction bits of the non-reversible moves: coins for a new chain, new bits after a
 * birth, and random refreshment. Choosers return their picks through reference parameters, the
 * non-reversible ones also the bit read and its position. Every position is checked against the
 * vector before a bit is touched, and the number and order of R uniform draws in each function fix
 * a chain's random stream.
 */
#include "utils/pairs.h"
#include "utils/categorical.h"
#include "utils/interrupt.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace {

// The largest number of pairs a chain may hold: 2^33 bits (1 GiB) serve n = 131072
// items and take about a minute of initial draws. A larger vector would be filled
// before the first move and could exhaust the memory of the R session.
constexpr std::uint64_t max_direction_bits = std::uint64_t(1) << 33;

// std::vector<bool>::operator[] does not check its index, so an out-of-range position stops with
// an R error instead.
inline void check_position(const std::uint64_t pos, const direction_bits& directions) {
  if (pos >= directions.size())
    Rcpp::stop("Direction bit position " + std::to_string(pos) + " is outside the " +
               std::to_string(directions.size()) + " direction bits.");
}

// With K below 2 there is no second component, and uniform_index(K - 1) would receive 0 or a
// wrapped value.
inline void check_two_components(const unsigned int& K) {
  if (K < 2) Rcpp::stop("Moves between components need at least two components.");
}

}  // namespace

direction_bits initial_directions(const unsigned int& n) {
  const std::uint64_t nn = n;
  // Counted in 64 bits: n = 131072 gives 8589869056 pairs, just under 2^33, while n = 131073 gives
  // 8590000128 and is refused.
  const std::uint64_t count = (nn < 2) ? 0 : nn * (nn - 1) / 2;
  if (count > max_direction_bits)
    Rcpp::stop("Too many direction bits: " + std::to_string(n) + " items have " +
               std::to_string(count) + " pairs, more than the " +
               std::to_string(max_direction_bits) + " (1 GiB) a chain may hold (at most " +
               std::to_string(max_direction_items) + " items).");
  direction_bits bits;
  // resize can throw std::bad_alloc or std::length_error; either becomes an R error.
  try {
    bits.resize(static_cast<std::size_t>(count));
  } catch (const std::exception&) {
    Rcpp::stop("Cannot allocate the " + std::to_string(count) + " direction bits of " +
               std::to_string(n) + " items.");
  }
  // Half a minute of draws at n = 1e5: the user must be able to stop it like a sweep.
  interrupt_poll poll;
  for (std::size_t p = 0; p < bits.size(); ++p) {
    bits[p] = Rf_runif(0.0, 1.0) < 0.5;
    poll.tick();
  }
  return bits;
}

void set_directions(unsigned int& from, unsigned int& to,
                    const arma::Col<unsigned int>& allocation, const unsigned int& K) {
  check_two_components(K);
  // The item is uniform, so from is weighted by occupancy; a value at or above from is shifted up
  // one, so to never equals from.
  const unsigned int i = uniform_index(allocation.n_elem);
  from = allocation(i);
  const unsigned int a = uniform_index(K - 1);
  to = (a >= from) ? a + 1 : a;
  // The coin makes each ordered pair as likely as its reverse.
  if (Rf_runif(0.0, 1.0) < 0.5) std::swap(from, to);
}

void set_directions(unsigned int& from, unsigned int& to, unsigned char& dir,
                    const direction_bits& directions, std::uint64_t& pos,
                    const unsigned int& n_active, const arma::Col<unsigned int>& active,
                    const unsigned int& K) {
  check_two_components(K);
  // Here the first component is uniform over the n_active entries of active, not weighted by
  // occupancy.
  const unsigned int i = uniform_index(n_active);
  const unsigned int a = active(i);
  unsigned int b = uniform_index(K - 1);
  if (b >= a) ++b;
  const unsigned int lo = std::min(a, b), hi = std::max(a, b);
  // With K = 4 the pairs (0,1), (0,2), (0,3), (1,2), (1,3), (2,3) sit at 0 to 5; (1,2) gives 1 * 6
  // / 2 + 0 = 3.
  const std::uint64_t p = finite_pair_position(lo, hi, K);
  check_position(p, directions);
  pos = p;
  dir = directions[p];
  if (dir == 1) { from = lo; to = hi; }
  else { from = hi; to = lo; }
}

namespace {

// Steps 1-4 shared by both Pitman-Yor choices. Returns true when the first
// test calls the move off; otherwise label, from and to hold the choice (to =
// from: a birth proposal).
inline bool choose_clusters(unsigned int& label, unsigned int& from, unsigned int& to,
                            const arma::Col<unsigned int>& allocation, const unsigned int& n_atoms,
                            const label_map& label2atom) {
  const double K = static_cast<double>(n_atoms);
  const unsigned int n = allocation.n_elem;
  // q is the chance of calling the move off: 1/12 with K = 3; when every item has its own atom it
  // also takes 1/(K + 1), the share a birth would otherwise have.
  double q = 1.0 / ((K + 1.0) * K);
  if (n_atoms == n) q += 1.0 / (K + 1.0);
  if (Rf_runif(0.0, 1.0) <= q) return true;
  const unsigned int i = uniform_index(n);
  label = allocation(i);
  from = label2atom.at(label);
  const double u2 = Rf_runif(0.0, 1.0);
  // A birth's overall probability is (1 - q) / ((1 - q)(K + 1)) = 1/(K + 1); with K = 3 and q =
  // 1/12 the threshold is 3/11.
  if (u2 <= 1.0 / ((1.0 - q) * (K + 1.0)) && n_atoms < n) {
    to = from;
  } else {
    const unsigned int a = uniform_index(n_atoms - 1);
    to = (a >= from) ? a + 1 : a;
  }
  return false;
}

}  // namespace

bool set_directions(unsigned int& label, unsigned int& from, unsigned int& to,
                    const arma::Col<unsigned int>& allocation, const unsigned int& n_atoms,
                    const std::unordered_map<unsigned int, unsigned int>& label2atom,
                    const std::unordered_map<unsigned int, unsigned int>& atom2label) {
  // A reversed birth calls the move off, so births survive half the coin; otherwise from and to
  // trade places and label follows the new from.
  if (choose_clusters(label, from, to, allocation, n_atoms, label2atom)) return true;
  if (Rf_runif(0.0, 1.0) < 0.5) {
    if (to == from) return true;
    std::swap(from, to);
    label = atom2label.at(from);
  }
  return false;
}

bool set_directions(unsigned int& label, unsigned int& from, unsigned int& to,
                    unsigned char& dir, const direction_bits& directions,
                    std::uint64_t& pos, const arma::Col<unsigned int>& allocation,
                    const unsigned int& n_atoms,
                    const std::unordered_map<unsigned int, unsigned int>& label2atom,
                    const std::unordered_map<unsigned int, unsigned int>& atom2label) {
  if (choose_clusters(label, from, to, allocation, n_atoms, label2atom)) return true;
  // A birth has no pair bit; a fair coin calls it off half the time instead.
  if (to == from) return Rf_runif(0.0, 1.0) < 0.5;
  const unsigned int L = label;
  const unsigned int M = atom2label.at(to);
  const unsigned int lo = std::min(L, M), hi = std::max(L, M);
  // The bit is indexed by the two cluster labels, not their slots: labels (0,1), (0,2), (1,2),
  // (0,3) sit at 0, 1, 2, 3.
  const std::uint64_t p = label_pair_position(lo, hi);
  check_position(p, directions);
  pos = p;
  dir = directions[p];
  // the bit points from M to L: move the other way round
  if ((dir == 1 && M < L) || (dir == 0 && M > L)) {
    std::swap(from, to);
    label = atom2label.at(from);
  }
  return false;
}

void set_directions(direction_bits& directions, unsigned char& dir,
                    std::uint64_t& pos, const unsigned int& i, const unsigned int& j,
                    const unsigned int& n_atoms,
                    const std::unordered_map<unsigned int, unsigned int>& atom2label) {
  // Slots are visited in order: the slot labelled i writes the bit of (i, j), a slot labelled j is
  // skipped, and every other slot draws one coin for its pair with j.
  for (unsigned int s = 0; s < n_atoms; ++s) {
    const unsigned int b = atom2label.at(s);
    if (b == i) {
      std::uint64_t p;
      // Bit 1 sends lower to higher, so true for i < j and false for i > j both point the pair
      // from i to j; dir receives the opposite of the stored bit.
      if (i < j) {
        p = label_pair_position(i, j);
        check_position(p, directions);
        directions[p] = true;
        dir = 0;
      } else {
        p = label_pair_position(j, i);
        check_position(p, directions);
        directions[p] = false;
        dir = 1;
      }
      pos = p;
    } else if (b < j) {
      const std::uint64_t p = label_pair_position(b, j);
      check_position(p, directions);
      directions[p] = Rf_runif(0.0, 1.0) < 0.5;
    } else if (b > j) {
      const std::uint64_t p = label_pair_position(j, b);
      check_position(p, directions);
      directions[p] = Rf_runif(0.0, 1.0) < 0.5;
    }
  }
}

void reshuffle_partition(unsigned int* items, unsigned int& n_sel, const double& n,
                         const unsigned int& m) {
  // n is a component size held as a double: take its whole part, checked, so
  // that neither a NaN nor a fraction can send an index past the list.
  double whole = (n > 0.0) ? std::floor(n) : 0.0;  // NaN -> 0
  if (whole > 4294967295.0) whole = 4294967295.0;
  const unsigned int count = static_cast<unsigned int>(whole);
  n_sel = std::min(count, m);
  // When count is 0 the loop never runs, so count - 1 below cannot wrap.
  for (unsigned int i = 0; i < n_sel; ++i) {
    const double u = Rf_runif(0.0, 1.0);
    // Partial Fisher-Yates: r falls in i .. count - 1, the cap catching a product that rounds up;
    // with n = 5.7 and m = 3, r ranges over 0..4, 1..4, 2..4.
    unsigned int r = i + static_cast<unsigned int>(u * (whole - i));
    if (r >= count) r = count - 1;
    std::swap(items[i], items[r]);
  }
}

void shuffle_group(unsigned int* items, const unsigned int& n, const unsigned int& i,
                   const unsigned int& j) {
  for (unsigned int k = 0; k < n; ++k) {
    const double u = Rf_runif(0.0, 1.0);
    // One Fisher-Yates swap per position, n draws in all; an item equal to i or j that lands at k
    // is then traded into slot 0 or 1.
    unsigned int r = k + static_cast<unsigned int>(static_cast<double>(n - k) * u);
    if (r >= n) r = n - 1;
    std::swap(items[k], items[r]);
    const unsigned int a = items[k];
    if (a == i) {
      items[k] = items[0];
      items[0] = a;
    } else if (a == j) {
      items[k] = items[1];
      items[1] = a;
    }
  }
}

void perturb_momentum(direction_bits& directions, const double& p,
                      const unsigned int& n_atoms) {
  const std::uint64_t na = n_atoms;
  const std::uint64_t t = (na < 2) ? 0 : na * (na - 1) / 2;
  if (t > directions.size())
    Rcpp::stop("Direction bits of " + std::to_string(n_atoms) + " items requested from a vector of " +
               std::to_string(directions.size()) + ".");
  const double u = Rf_runif(0.0, 1.0);
  // u is drawn whatever p is; p >= 1 always redraws, while p <= 0 and a NaN p never do.
  if (p > u) {
    for (std::uint64_t k = 0; k < t; ++k) directions[k] = !(Rf_runif(0.0, 1.0) < 0.5);
  }
}

void perturb_momentum(direction_bits& directions, const double& p, const unsigned int& n_atoms,
                      const std::unordered_map<unsigned int, unsigned int>& atom2label) {
  const double u = Rf_runif(0.0, 1.0);
  if (!(p > u)) return;
  // Slot pairs are walked as (0,1), (0,2), (1,2), ..., and each bit's position comes from the two
  // labels in ascending order.
  for (unsigned int t = 1; t < n_atoms; ++t) {
    const unsigned int lt = atom2label.at(t);
    for (unsigned int s = 0; s < t; ++s) {
      const unsigned int ls = atom2label.at(s);
      const std::uint64_t pos = ls < lt ? label_pair_position(ls, lt) : label_pair_position(lt, ls);
      check_position(pos, directions);
      directions[pos] = !(Rf_runif(0.0, 1.0) < 0.5);
    }
  }
}
