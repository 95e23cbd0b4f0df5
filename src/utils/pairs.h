#pragma once
#include <RcppArmadillo.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------
// Pair selection of the Metropolis-Hastings allocation moves, random
// neighbourhoods, and the direction bits of the non-reversible moves.
//
// `directions` holds one bit per unordered pair (std::vector<bool> packs them):
//   finite (K components):  pair (lo, hi) at lo (2K - 1 - lo) / 2 + (hi - lo - 1)
//   Pitman-Yor (n labels):  pair (lo, hi) at hi (hi - 1) / 2 + lo
// Bit 1 means moves go from the lower member to the higher one.
// Positions are 64-bit; `initial_directions` refuses more than 2^33 pairs (1 GiB,
// n = 131072 items).
// ---------------------------------------------------------------------------

typedef std::vector<bool> direction_bits;
typedef std::unordered_map<unsigned int, unsigned int> label_map;

// Position of a finite pair (lo < hi) among K components / of a label pair.
inline std::uint64_t finite_pair_position(const std::uint64_t lo, const std::uint64_t hi,
                                          const std::uint64_t K) {
  return lo * (2 * K - 1 - lo) / 2 + (hi - lo - 1);
}
inline std::uint64_t label_pair_position(const std::uint64_t lo, const std::uint64_t hi) {
  return hi * (hi - 1) / 2 + lo;
}

// The most items whose pairs a chain may hold bits for (2^33 pairs, 1 GiB).
constexpr unsigned int max_direction_items = 131072;

// The initial direction bits of a chain over n items (K components or n
// labels): n (n - 1) / 2 fair coins, in position order, 1 when U < 0.5. Fewer
// than two items give an empty vector. Refuses (before allocating or drawing) more
// than 2^33 pairs, or a vector that cannot be allocated.
direction_bits initial_directions(const unsigned int& n);

// 1. Finite reversible choice: three draws.
void set_directions(unsigned int& from, unsigned int& to,
                    const arma::Col<unsigned int>& allocation, const unsigned int& K);

// 2. Finite non-reversible choice: two draws; the bit orients the pair.
void set_directions(unsigned int& from, unsigned int& to, unsigned char& dir,
                    const direction_bits& directions, std::uint64_t& pos,
                    const unsigned int& n_active, const arma::Col<unsigned int>& active,
                    const unsigned int& K);

// 3. Pitman-Yor reversible choice. True: no move this time.
bool set_directions(unsigned int& label, unsigned int& from, unsigned int& to,
                    const arma::Col<unsigned int>& allocation, const unsigned int& n_atoms,
                    const std::unordered_map<unsigned int, unsigned int>& label2atom,
                    const std::unordered_map<unsigned int, unsigned int>& atom2label);

// 4. Pitman-Yor non-reversible choice. True: no move this time.
bool set_directions(unsigned int& label, unsigned int& from, unsigned int& to,
                    unsigned char& dir, const direction_bits& directions,
                    std::uint64_t& pos, const arma::Col<unsigned int>& allocation,
                    const unsigned int& n_atoms,
                    const std::unordered_map<unsigned int, unsigned int>& label2atom,
                    const std::unordered_map<unsigned int, unsigned int>& atom2label);

// 5. Bits after a birth from label i into the new label j (n_atoms before the
// birth): the pair (i, j) points from i to j, the other pairs of j get coins.
void set_directions(direction_bits& directions, unsigned char& dir,
                    std::uint64_t& pos, const unsigned int& i, const unsigned int& j,
                    const unsigned int& n_atoms,
                    const std::unordered_map<unsigned int, unsigned int>& atom2label);

// Partial shuffle: the first n_sel = min(trunc(n), m) items become a uniform
// ordered sample of the first trunc(n) items. One draw per selected item.
void reshuffle_partition(unsigned int* items, unsigned int& n_sel, const double& n,
                         const unsigned int& m);

// Full shuffle of n items that ends with i first and j second. n draws.
void shuffle_group(unsigned int* items, const unsigned int& n, const unsigned int& i,
                   const unsigned int& j);

// With probability p, redraw the bits of all pairs below n_atoms (0 when
// U < 0.5). Always one draw, plus one per redrawn bit.
void perturb_momentum(direction_bits& directions, const double& p,
                      const unsigned int& n_atoms);

// Pitman-Yor refreshment: with probability p, redraw the bits of every pair of labels
// in use (slots 0 .. n_atoms - 1), in the order of the slot pairs (0,1), (0,2), (1,2),
// (0,3), ..., each 0 when U < 0.5. Always one draw, plus one per redrawn bit. The
// moves read the bits of the clusters in use, whatever their labels, so those are the
// bits a refreshment must reach; bits of free labels are redrawn when a birth takes
// the label again.
void perturb_momentum(direction_bits& directions, const double& p, const unsigned int& n_atoms,
                      const std::unordered_map<unsigned int, unsigned int>& atom2label);
