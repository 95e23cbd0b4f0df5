/*
 * Reduces a byte block to a 64-bit digest: blocks of 32 bytes or more feed four accumulators, one
 * per word of each 32-byte stripe, which are rotated, summed and merged; then the length, leftover
 * words and single bytes are folded in and a shift-multiply cascade mixes the bits.
 */
#include "utils/digest.h"

#include <cstring>

namespace {

constexpr std::uint64_t p1 = 11400714785074694791ULL, p2 = 14029467366897019727ULL,
                        p3 = 1609587929392839161ULL, p4 = 9650029242287828579ULL,
                        p5 = 2870177450012600261ULL;

// Every call passes r from 1 to 31, so neither shift reaches 64 bits.
inline std::uint64_t rotl(const std::uint64_t& x, const int& r) { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t round(std::uint64_t acc, const std::uint64_t& input) {
  acc += input * p2;
  acc = rotl(acc, 31);
  return acc * p1;
}

inline std::uint64_t merge(std::uint64_t acc, const std::uint64_t& lane) {
  acc ^= round(0, lane);
  return acc * p1 + p4;
}

inline std::uint64_t word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

std::uint64_t digest64(const unsigned char* data, const std::size_t& bytes) {
  const unsigned char* p = data;
  const unsigned char* const end = data + bytes;
  std::uint64_t h;
  if (bytes >= 32) {
    std::uint64_t v1 = p1 + p2, v2 = p2, v3 = 0, v4 = 0 - p1;
    const unsigned char* const limit = end - 32;
    // Runs while 32 bytes remain: with 70 bytes the stripes start at 0 and 32, leaving 6 single
    // bytes for the byte loop.
    do {
      v1 = round(v1, word(p));
      v2 = round(v2, word(p + 8));
      v3 = round(v3, word(p + 16));
      v4 = round(v4, word(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge(merge(merge(merge(h, v1), v2), v3), v4);
  } else {
    h = p5;
  }
  h += static_cast<std::uint64_t>(bytes);
  for (; p + 8 <= end; p += 8) h = rotl(h ^ round(0, word(p)), 27) * p1 + p4;
  for (; p < end; ++p) h = rotl(h ^ (static_cast<std::uint64_t>(*p) * p5), 11) * p1;
  h ^= h >> 33;
  h *= p2;
  h ^= h >> 29;
  h *= p3;
  h ^= h >> 32;
  return h;
}
