#pragma once

#include <cstddef>

// Packed lower triangles (Cholesky factors in double, roots in double-double):
// L(i, j), i >= j, sits at j d - j (j - 1) / 2 + (i - j), column by column. Kept
// apart from utils/cholesky.h so that code without Armadillo can index them.
inline std::size_t packed_at(const unsigned int& i, const unsigned int& j, const unsigned int& d) {
  return static_cast<std::size_t>(j) * d - static_cast<std::size_t>(j) * (j - 1) / 2 + (i - j);
}
