// Co-clustering frequencies of stored partitions.
#include "posterior/posterior.h"
#include "utils/interrupt.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// The labels of one observation across all partitions are compared with those of
// another, so they are stored observation by observation. Within a partition the
// labels are renumbered 0, 1, ... in order of first appearance; since at most 65535
// observations fit the result, they fit 16 bits, and eight of them fit one vector.
using label16 = std::uint16_t;

// Number of rows where two label columns agree, for at most 65535 rows: one 16-bit
// counter per vector lane cannot overflow then, since each lane sees m / 8 rows.
#if defined(__GNUC__)
typedef std::uint16_t lanes16 __attribute__((vector_size(16)));

inline unsigned int count_equal(const label16* a, const label16* b, const std::size_t m) {
  lanes16 acc = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t r = 0;
  for (; r + 8 <= m; r += 8) {
    lanes16 va, vb;
    std::memcpy(&va, a + r, sizeof va);
    std::memcpy(&vb, b + r, sizeof vb);
    acc -= (lanes16)(va == vb);  // an equal lane compares as all ones, i.e. -1
  }
  unsigned int c = 0;
  for (int l = 0; l < 8; ++l) c += acc[l];
  for (; r < m; ++r) c += (a[r] == b[r]);
  return c;
}
#else
inline unsigned int count_equal(const label16* a, const label16* b, const std::size_t m) {
  unsigned int c = 0;
  for (std::size_t r = 0; r < m; ++r) c += (a[r] == b[r]);
  return c;
}
#endif

constexpr std::size_t rows_per_pass = 65535;

}  // namespace

void check_similarity_size(const std::uint64_t& rows, const std::uint64_t& cols) {
  const std::uint64_t limit = 4294967295ULL;  // elements of one matrix
  if (cols * cols > limit)
    Rcpp::stop("'partitions' has " + std::to_string(cols) +
               " columns (observations): the " + std::to_string(cols) + " x " +
               std::to_string(cols) + " similarity matrix is larger than can be held; at most 65535 "
               "observations are supported.");
  if (rows * cols > limit)
    Rcpp::stop("'partitions' has " + std::to_string(rows) + " x " + std::to_string(cols) +
               " entries, more than can be held; use fewer stored partitions.");
}

void compute_similarity_matrix(const arma::Mat<unsigned int>& partitions, double* out) {
  const arma::uword m = partitions.n_rows;
  const arma::uword n = partitions.n_cols;
  check_similarity_size(m, n);
  if (n == 0) return;
  if (m == 0)
    Rcpp::stop("'partitions' has no rows: at least one stored partition is needed.");

  // Renumbered labels, observation by observation: column j of the partitions
  // becomes the m entries z[j m .. j m + m - 1].
  std::vector<label16> z(static_cast<std::size_t>(n) * m);
  const unsigned int max_label = partitions.max();
  const bool direct = static_cast<std::uint64_t>(max_label) < 4ULL * n + 1024ULL;
  std::vector<std::uint32_t> seen_in(direct ? static_cast<std::size_t>(max_label) + 1 : 0, 0);
  std::vector<label16> code(seen_in.size());
  std::unordered_map<unsigned int, label16> codes;
  for (arma::uword r = 0; r < m; ++r) {
    label16 next = 0;
    codes.clear();
    for (arma::uword j = 0; j < n; ++j) {
      const unsigned int lab = partitions.at(r, j);
      label16 c;
      if (direct) {
        // seen_in holds r + 1 for labels met in row r, so it needs no clearing
        if (seen_in[lab] != r + 1) {
          seen_in[lab] = static_cast<std::uint32_t>(r + 1);
          code[lab] = next++;
        }
        c = code[lab];
      } else {
        auto it = codes.emplace(lab, next);
        if (it.second) ++next;
        c = it.first->second;
      }
      z[static_cast<std::size_t>(j) * m + r] = c;
    }
  }

  // The lower triangle first, column by column (entry (j, i), j > i, at out[i n + j]),
  // with the columns j in blocks that stay in cache while every i < j meets them.
  const std::size_t nn = n;
  const double dm = static_cast<double>(m);
  interrupt_poll poll;
  const arma::uword block = 32;
  for (arma::uword i = 0; i < n; ++i) out[i * nn + i] = 0.0;
  for (arma::uword j0 = 1; j0 < n; j0 += block) {
    const arma::uword j1 = std::min<arma::uword>(j0 + block, n);
    for (arma::uword i = 0; i + 1 < j1; ++i) {
      const label16* zi = z.data() + static_cast<std::size_t>(i) * m;
      const arma::uword jstart = std::max<arma::uword>(j0, i + 1);
      double* col = out + i * nn;
      for (arma::uword j = jstart; j < j1; ++j) {
        const label16* zj = z.data() + static_cast<std::size_t>(j) * m;
        unsigned int c = 0;
        for (std::size_t r0 = 0; r0 < m; r0 += rows_per_pass)
          c += count_equal(zi + r0, zj + r0, std::min<std::size_t>(rows_per_pass, m - r0));
        col[j] = static_cast<double>(c) / dm;
      }
      poll.tick(static_cast<unsigned int>((j1 - jstart) * (m / 256 + 1)));
    }
  }
  // then the upper triangle as its mirror image, tile by tile
  const std::size_t tile = 64;
  for (std::size_t j0 = 0; j0 < nn; j0 += tile) {
    for (std::size_t i0 = 0; i0 <= j0; i0 += tile) {
      const std::size_t j1 = std::min(j0 + tile, nn), i1 = std::min(i0 + tile, nn);
      for (std::size_t j = j0; j < j1; ++j)
        for (std::size_t i = i0; i < std::min(i1, j); ++i) out[j * nn + i] = out[i * nn + j];
    }
  }
}

arma::Mat<double> compute_similarity_matrix(const arma::Mat<unsigned int>& partitions) {
  arma::Mat<double> S(partitions.n_cols, partitions.n_cols);
  compute_similarity_matrix(partitions, S.memptr());
  return S;
}
