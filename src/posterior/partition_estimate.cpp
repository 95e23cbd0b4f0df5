// The partition estimate, the expected loss of given partitions and the credible ball.
#include "posterior/partition_estimate.h"
#include "config/readers.h"
#include "utils/interrupt.h"
#include "utils/pairs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace {

#if defined(__GNUC__)
inline void prefetch(const void* p) { __builtin_prefetch(p); }
#else
inline void prefetch(const void*) {}
#endif

constexpr std::uint64_t max_entries = 4294967295ULL;  // cells and rows are counted in 32 bits

// Reads one partition from R: n labels `stride` apart, refused unless each is a
// finite whole number, renumbered 0, 1, ... in order of first appearance. The sizes
// of the clusters go to `sizes`. Labels in a short range take a table, others a hash
// map; the scratch is kept between partitions.
class label_reader {
 public:
  // `row` is the 1-based row of a matrix, or 0 for a vector (for the messages).
  unsigned int read(const double* x, const std::size_t& n, const std::size_t& stride,
                    const char* name, const std::size_t& row, std::uint32_t* out,
                    std::vector<std::uint32_t>& sizes) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = x[i * stride];
      if (!std::isfinite(v) || v != std::floor(v)) {
        std::string where = row == 0 ? "entry " + std::to_string(i + 1)
                                     : "row " + std::to_string(row) + ", column " + std::to_string(i + 1);
        Rcpp::stop(std::string("'") + name + "' must hold whole numbers as labels; " + where +
                   " is " + format_number(v) + ".");
      }
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    sizes.clear();
    unsigned int k = 0;
    const double limit = 4503599627370496.0;  // 2^52: differences of labels below it are exact
    if (hi - lo < 4.0 * static_cast<double>(n) + 1024.0 && -limit < lo && hi < limit) {
      const std::size_t range = static_cast<std::size_t>(hi - lo) + 1;
      if (stamp_.size() < range) {
        stamp_.assign(range, 0);
        code_.resize(range);
        generation_ = 0;
      }
      if (++generation_ == 0) {  // wrapped: no stamp may look current
        std::fill(stamp_.begin(), stamp_.end(), 0);
        generation_ = 1;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t v = static_cast<std::size_t>(x[i * stride] - lo);
        if (stamp_[v] != generation_) {
          stamp_[v] = generation_;
          code_[v] = k++;
          sizes.push_back(0);
        }
        out[i] = code_[v];
        ++sizes[out[i]];
      }
    } else {
      codes_.clear();
      for (std::size_t i = 0; i < n; ++i) {
        auto it = codes_.emplace(x[i * stride] + 0.0, k);  // + 0.0: -0 and 0 are one label
        if (it.second) {
          ++k;
          sizes.push_back(0);
        }
        out[i] = it.first->second;
        ++sizes[out[i]];
      }
    }
    return k;
  }

 private:
  std::vector<std::uint32_t> stamp_, code_;
  std::uint32_t generation_ = 0;
  std::unordered_map<double, std::uint32_t> codes_;
};

std::uint64_t hash_labels(const std::uint32_t* z, const std::size_t& n) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (std::size_t i = 0; i < n; ++i) {
    h ^= z[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// The stored draws' mean of sum_l f(m_l), the term of the loss that no candidate moves.
double draws_own_term(const partition_draws& draws, const loss_terms& terms) {
  double total = 0.0;
  for (unsigned int d = 0; d < draws.n_distinct; ++d) {
    double t = 0.0;
    for (std::uint32_t r = draws.row_start[d]; r < draws.row_start[d + 1]; ++r) t += terms.f[draws.row_size(r)];
    total += draws.weight[d] * t;
  }
  return total / draws.n_stored;
}

}  // namespace

partition_loss read_partition_loss(const std::string& loss) {
  if (loss == "VI") return partition_loss::VI;
  if (loss == "binder") return partition_loss::binder;
  Rcpp::stop("'loss' must be \"VI\" or \"binder\"; it is \"" + loss + "\".");
}

loss_terms::loss_terms(const partition_loss& kind, const double& a, const unsigned int& n)
    : kind(kind), a(a), f(static_cast<std::size_t>(n) + 1, 0.0), g(static_cast<std::size_t>(n) + 1, 0.0) {
  // At a = 0 or 2 one kind of mistake costs nothing: every item alone, or all items in
  // one cluster, would be optimal whatever the draws say.
  if (!(a > 0.0 && a < 2.0))
    Rcpp::stop("'a' must lie in (0, 2), where the loss weighs both kinds of mistake; it is " +
               format_number(a) + ".");
  if (kind == partition_loss::VI) {
    scale = 1.0 / static_cast<double>(n);
    for (unsigned int c = 1; c <= n; ++c) {
      const double dc = static_cast<double>(c);
      f[c] = dc * std::log(dc);
      // (c + 1) log(c + 1) - c log c, without the cancellation of the difference
      if (c < n) g[c] = std::log(dc + 1.0) + dc * std::log1p(1.0 / dc);
    }
  } else {
    scale = 1.0;
    for (unsigned int c = 0; c <= n; ++c) {
      const double dc = static_cast<double>(c);
      f[c] = dc * (dc - 1.0) / 2.0;
      if (c < n) g[c] = dc;
    }
  }
}

partition_draws::partition_draws(const double* labels, const std::size_t& n_rows,
                                 const std::size_t& n_cols, const char* name) {
  if (n_rows == 0) Rcpp::stop(std::string("'") + name + "' holds no partitions: it has no rows.");
  if (n_cols == 0) Rcpp::stop(std::string("'") + name + "' has no items: it has no columns.");
  if (static_cast<std::uint64_t>(n_rows) * n_cols > max_entries)
    Rcpp::stop(std::string("'") + name + "' has " + std::to_string(n_rows) + " x " +
               std::to_string(n_cols) + " labels, more than 4294967295; use fewer stored partitions.");
  n_items = static_cast<unsigned int>(n_cols);
  n_stored = static_cast<unsigned int>(n_rows);
  n_distinct = 0;
  const std::size_t n = n_cols;
  // Canonical labels of the distinct draws, column d of an n x n_rows item-major
  // table until the number of distinct draws is known.
  place_of.assign(n * n_rows, 0);
  row_start.assign(1, 0);
  distinct_of.resize(n_rows);
  std::vector<std::uint32_t> z(n), sizes, cluster_sizes;
  std::vector<unsigned int> same_hash;  // the next distinct draw with the same hash
  const unsigned int none = 0xFFFFFFFFu;
  std::unordered_map<std::uint64_t, unsigned int> by_hash;
  label_reader reader;
  interrupt_poll poll;
  for (std::size_t s = 0; s < n_rows; ++s) {
    const unsigned int k = reader.read(labels + s, n, n_rows, name, s + 1, z.data(), sizes);
    const std::uint64_t h = hash_labels(z.data(), n);
    auto it = by_hash.find(h);
    unsigned int d = (it == by_hash.end()) ? none : it->second;
    for (; d != none; d = same_hash[d]) {
      std::size_t i = 0;
      while (i < n && place_of[i * n_rows + d] == z[i]) ++i;
      if (i == n) break;
    }
    if (d != none) {
      weight[d] += 1.0;
      distinct_of[s] = d;
    } else {
      d = n_distinct++;
      for (std::size_t i = 0; i < n; ++i) place_of[i * n_rows + d] = z[i];
      weight.push_back(1.0);
      first.push_back(static_cast<unsigned int>(s));
      same_hash.push_back(it == by_hash.end() ? none : it->second);
      by_hash[h] = d;
      distinct_of[s] = d;
      row_start.push_back(row_start.back() + k);
      cluster_sizes.insert(cluster_sizes.end(), sizes.begin(), sizes.end());
    }
    poll.tick(static_cast<unsigned int>(std::min<std::size_t>(n / 64 + 1, interrupt_poll::period)));
  }
  // Close up the table to n x n_distinct (each item's entries move left, so no entry
  // is overwritten before it is moved), then turn labels into places.
  const std::size_t S = n_distinct;
  if (S < n_rows) {
    for (std::size_t i = 1; i < n; ++i)
      std::memmove(&place_of[i * S], &place_of[i * n_rows], S * sizeof(std::uint32_t));
    place_of.resize(n * S);
    place_of.shrink_to_fit();
  }
  const std::size_t n_rows_all = cluster_sizes.size();
  if (static_cast<std::uint64_t>(n) * S + n_rows_all > max_entries)
    Rcpp::stop(std::string("'") + name + "' has " + std::to_string(S) + " distinct partitions of " +
               std::to_string(n) + " items, more than can be held; use fewer stored partitions.");
  place.resize(n_rows_all + 1);
  place[0] = 0;
  for (std::size_t r = 0; r < n_rows_all; ++r) place[r + 1] = place[r] + 1 + cluster_sizes[r];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < S; ++d) place_of[i * S + d] = place[row_start[d] + place_of[i * S + d]];
}

void partition_draws::labels_of(const unsigned int& d, std::vector<unsigned int>& out) const {
  const std::uint32_t p0 = place[row_start[d]];
  std::vector<unsigned int> code(place[row_start[d + 1]] - p0);
  for (std::uint32_t r = row_start[d]; r < row_start[d + 1]; ++r) code[place[r] - p0] = r - row_start[d];
  out.resize(n_items);
  for (std::size_t i = 0; i < n_items; ++i) out[i] = code[place_of[i * n_distinct + d] - p0];
}

unsigned int relabel_by_appearance(std::vector<unsigned int>& labels) {
  const unsigned int none = 0xFFFFFFFFu;
  std::vector<unsigned int> code(labels.size(), none);
  unsigned int k = 0;
  for (auto& l : labels) {
    if (code[l] == none) code[l] = k++;
    l = code[l];
  }
  return k;
}

void relabel_by_size(std::vector<unsigned int>& labels, std::vector<unsigned int>& sizes) {
  const unsigned int k = relabel_by_appearance(labels);
  std::vector<unsigned int> count(k, 0), order(k), code(k);
  for (const auto& l : labels) ++count[l];
  for (unsigned int j = 0; j < k; ++j) order[j] = j;
  // first appearance is the label's own order, so a stable sort keeps it on ties
  std::stable_sort(order.begin(), order.end(),
                   [&count](const unsigned int& x, const unsigned int& y) { return count[x] > count[y]; });
  sizes.resize(k);
  for (unsigned int j = 0; j < k; ++j) {
    code[order[j]] = j;
    sizes[j] = count[order[j]];
  }
  for (auto& l : labels) l = code[l];
}

void draw_losses(const partition_draws& draws, const loss_terms& terms,
                 const std::vector<unsigned int>& labels, const unsigned int& k,
                 std::vector<double>& out) {
  const std::size_t n = draws.n_items, S = draws.n_distinct;
  const std::vector<double>& f = terms.f;
  out.assign(S, 0.0);
  std::vector<unsigned int> n_j(k, 0);
  for (const auto& l : labels) ++n_j[l];
  // The members of each draw's clusters, listed for a block of draws at a time: the
  // item-major table is read a few entries per item, not one draw across all items.
  const std::size_t block = 16;
  std::vector<std::uint32_t> members(block * n), cursor;
  std::vector<unsigned int> count(k, 0), touched;
  touched.reserve(k);
  std::vector<double> column(k, 0.0);
  interrupt_poll poll;
  for (std::size_t d0 = 0; d0 < S; d0 += block) {
    const std::size_t d1 = std::min(d0 + block, S);
    const std::uint32_t r0 = draws.row_start[d0], r1 = draws.row_start[d1];
    const std::uint32_t p0 = draws.place[r0], base = draws.member_start(r0);
    // where the next member of each row of the block goes, by the row's place
    cursor.resize(draws.place[r1] - p0);
    for (std::uint32_t r = r0; r < r1; ++r) cursor[draws.place[r] - p0] = draws.member_start(r) - base;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* places = &draws.place_of[i * S + d0];
      for (std::size_t b = 0; b < d1 - d0; ++b) members[cursor[places[b] - p0]++] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t d = d0; d < d1; ++d) {
      // a (sum_l f(m_l) - sum_jl f(n_jl)) row by row, (2 - a) (...) column by column
      double row_term = 0.0;
      for (std::uint32_t r = draws.row_start[d]; r < draws.row_start[d + 1]; ++r) {
        const std::uint32_t* m = &members[draws.member_start(r) - base];
        const std::uint32_t size = draws.row_size(r);
        for (std::uint32_t t = 0; t < size; ++t) {
          const unsigned int j = labels[m[t]];
          if (count[j]++ == 0) touched.push_back(j);
        }
        double inner = 0.0;
        for (const auto& j : touched) {
          const double fc = f[count[j]];
          inner += fc;
          column[j] += fc;
          count[j] = 0;
        }
        touched.clear();
        row_term += f[size] - inner;
      }
      double column_term = 0.0;
      for (unsigned int j = 0; j < k; ++j) {
        column_term += f[n_j[j]] - column[j];
        column[j] = 0.0;
      }
      const double v = terms.a * row_term + (2.0 - terms.a) * column_term;
      out[d] = v > 0.0 ? terms.scale * v : 0.0;  // rounding must not make a loss negative
      poll.tick(static_cast<unsigned int>(std::min<std::size_t>(n / 64 + 1, interrupt_poll::period)));
    }
  }
}

double mean_loss(const partition_draws& draws, const std::vector<double>& losses) {
  double total = 0.0;
  for (unsigned int d = 0; d < draws.n_distinct; ++d) total += draws.weight[d] * losses[d];
  return total / draws.n_stored;
}

// ---- the search state -------------------------------------------------------------

partition_search::partition_search(const partition_draws& draws, const loss_terms& terms)
    : label(draws.n_items, unplaced),
      size(draws.n_items, 0),
      score(draws.n_items, 0.0),
      running(0.0),
      draws_(draws),
      terms_(terms),
      S_(draws.n_distinct),
      weight_(draws.weight),
      base_(2.0 - terms.a),
      draw_coef_(2.0 / draws.n_stored),
      draw_term_(draws_own_term(draws, terms)),
      small_floor_(-terms.a * terms.g[std::min<unsigned int>(small_cluster, draws.n_items - 1)]),
      cells_(draws.place.back()),
      acc_(draws.n_items, 0.0),
      where_(draws.n_items, 0) {
  active.reserve(draws.n_items);
  free_.reserve(draws.n_items);
  clear();
}

void partition_search::clear() {
  for (std::size_t r = 0; r + 1 < draws_.place.size(); ++r) *row_cells(draws_.place[r]) = {0, 0};
  std::fill(label.begin(), label.end(), unplaced);
  std::fill(size.begin(), size.end(), 0);
  active.clear();
  free_.clear();
  for (unsigned int j = draws_.n_items; j-- > 0;) free_.push_back(j);
  running = 0.0;
}

template <typename F>
void partition_search::for_each_row_of(const unsigned int& j, F&& f) {
  // each row of the cluster is met once per member in it
  for (unsigned int m = 0; m < draws_.n_items; ++m) {
    if (label[m] != j) continue;
    const std::uint32_t* rows = &draws_.place_of[static_cast<std::size_t>(m) * S_];
    for (std::size_t s = 0; s < S_; ++s) f(row_cells(rows[s]));
  }
}

void partition_search::promote(const unsigned int& j) {
  // the first meeting of a row moves its cell; later ones find it moved
  for_each_row_of(j, [&](cell* h) {
    cell* c = h + 1;
    const std::uint32_t end = h->cluster + h->count;
    std::uint32_t t = h->cluster;
    while (t < end && c[t].cluster != j) ++t;
    if (t == end) return;
    std::swap(c[t], c[h->cluster]);
    ++h->cluster;
    --h->count;
  });
}

void partition_search::demote(const unsigned int& j) {
  for_each_row_of(j, [&](cell* h) {
    cell* c = h + 1;
    std::uint32_t t = 0;
    while (t < h->cluster && c[t].cluster != j) ++t;
    if (t == h->cluster) return;
    --h->cluster;
    ++h->count;
    std::swap(c[t], c[h->cluster]);
  });
}

double partition_search::add(const unsigned int& i, const unsigned int& j) {
  const std::uint32_t* rows = &draws_.place_of[static_cast<std::size_t>(i) * S_];
  const double* g = terms_.g.data();
  if (size[j] == 0) {
    // the cluster opens: take its number off the free stack
    auto it = std::find(free_.rbegin(), free_.rend(), j);
    if (it == free_.rend()) Rcpp::stop("Cluster " + std::to_string(j) + " is neither open nor free.");
    free_.erase(std::next(it).base());
    where_[j] = static_cast<unsigned int>(active.size());
    active.push_back(j);
  } else if (size[j] == small_cluster) {
    promote(j);
  }
  const bool large = size[j] >= small_cluster;  // after the item joins
  double acc = 0.0;
  for (std::size_t s = 0; s < S_; ++s) {
    cell* h = row_cells(rows[s]);
    cell* c = h + 1;
    const std::uint32_t big = h->cluster, small = h->count;
    std::uint32_t t = large ? 0 : big;
    const std::uint32_t end = large ? big : big + small;
    while (t < end && c[t].cluster != j) ++t;
    if (t < end) {
      acc += weight_[s] * g[c[t].count];
      ++c[t].count;
    } else if (large) {
      // the first small cell moves to the end to make room
      if (small > 0) c[big + small] = c[big];
      c[big] = {j, 1};
      ++h->cluster;
    } else {
      c[big + small] = {j, 1};
      ++h->count;
    }
  }
  const double delta = base_ * g[size[j]] - draw_coef_ * acc;
  ++size[j];
  label[i] = j;
  running += delta;
  return delta;
}

double partition_search::remove(const unsigned int& i) {
  const unsigned int j = label[i];
  const std::uint32_t* rows = &draws_.place_of[static_cast<std::size_t>(i) * S_];
  const double* g = terms_.g.data();
  const bool large = size[j] > small_cluster;
  double acc = 0.0;
  for (std::size_t s = 0; s < S_; ++s) {
    cell* h = row_cells(rows[s]);
    cell* c = h + 1;
    std::uint32_t t = large ? 0 : h->cluster;
    while (c[t].cluster != j) ++t;  // the item's own cell is there
    acc += weight_[s] * g[c[t].count - 1];
    if (--c[t].count > 0) continue;
    if (large) {
      // the last large cell fills the hole, the last small cell fills its place
      const std::uint32_t last = h->cluster - 1;
      c[t] = c[last];
      if (h->count > 0) c[last] = c[last + h->count];
      --h->cluster;
    } else {
      c[t] = c[h->cluster + h->count - 1];
      --h->count;
    }
  }
  const double delta = -(base_ * g[size[j] - 1] - draw_coef_ * acc);
  --size[j];
  label[i] = unplaced;
  if (size[j] == small_cluster) {
    demote(j);
  } else if (size[j] == 0) {
    const unsigned int pos = where_[j], last = active.back();
    active[pos] = last;
    where_[last] = pos;
    active.pop_back();
    free_.push_back(j);
  }
  running += delta;
  return delta;
}

void partition_search::score_clusters(const unsigned int& i, const bool& all) {
  const std::uint32_t* rows = &draws_.place_of[static_cast<std::size_t>(i) * S_];
  const double* g = terms_.g.data();
  double* acc = acc_.data();
  const unsigned int own = label[i];
  for (const auto& j : active) acc[j] = 0.0;
  // the rows lie far apart: ask for them a few draws ahead
  constexpr std::size_t ahead = 8;
  for (std::size_t s = 0; s < std::min(ahead, S_); ++s) prefetch(row_cells(rows[s]));
  for (std::size_t s = 0; s < S_; ++s) {
    if (s + ahead < S_) prefetch(row_cells(rows[s + ahead]));
    const cell* h = row_cells(rows[s]);
    const cell* c = h + 1;
    const double w = weight_[s];
    for (std::uint32_t t = 0; t < h->cluster; ++t)
      acc[c[t].cluster] += w * g[c[t].count - (c[t].cluster == own)];
  }
  double low = std::numeric_limits<double>::infinity();
  for (const auto& j : active) {
    if (size[j] <= small_cluster) continue;
    score[j] = base_ * g[size[j] - (j == own)] - draw_coef_ * acc[j];
    low = std::min(low, score[j]);
  }
  const bool small = all || (own != unplaced && size[own] <= small_cluster) || !(low <= small_floor_);
  if (small) {
    for (std::size_t s = 0; s < S_; ++s) {
      const cell* h = row_cells(rows[s]);
      const cell* c = h + 1;
      const double w = weight_[s];
      for (std::uint32_t t = h->cluster; t < h->cluster + h->count; ++t)
        acc[c[t].cluster] += w * g[c[t].count - (c[t].cluster == own)];
    }
  }
  for (const auto& j : active) {
    if (size[j] > small_cluster) continue;
    score[j] = small ? base_ * g[size[j] - (j == own)] - draw_coef_ * acc[j]
                     : std::numeric_limits<double>::infinity();
  }
}

double partition_search::loss_from_counts() const {
  const std::vector<double>& f = terms_.f;
  std::vector<double> column(draws_.n_items, 0.0);
  double total = 0.0;
  for (unsigned int d = 0; d < draws_.n_distinct; ++d) {
    double row_term = 0.0;
    for (std::uint32_t r = draws_.row_start[d]; r < draws_.row_start[d + 1]; ++r) {
      const cell* h = row_cells(draws_.place[r]);
      const cell* c = h + 1;
      double inner = 0.0;
      for (std::uint32_t t = 0; t < h->cluster + h->count; ++t) {
        const double fc = f[c[t].count];
        inner += fc;
        column[c[t].cluster] += fc;
      }
      row_term += f[draws_.row_size(r)] - inner;
    }
    double column_term = 0.0;
    for (const auto& j : active) {
      column_term += f[size[j]] - column[j];
      column[j] = 0.0;
    }
    const double v = terms_.a * row_term + base_ * column_term;
    total += weight_[d] * (v > 0.0 ? terms_.scale * v : 0.0);
  }
  return total / draws_.n_stored;
}

// ---- the search -------------------------------------------------------------------

namespace {

// The m items in a uniformly random order, one draw per item from R's generator.
void shuffle(unsigned int* items, const unsigned int& m) {
  unsigned int n_sel;
  reshuffle_partition(items, n_sel, static_cast<double>(m), m);
}

class search_runner {
 public:
  search_runner(partition_search& state, const unsigned int& n, const unsigned int& S,
                const unsigned int& max_clusters)
      : st_(state), n_(n), S_(S), max_clusters_(max_clusters), order_(n) {
    for (unsigned int i = 0; i < n; ++i) order_[i] = i;
    members_.reserve(n);
    snapshot_.reserve(n);
  }

  // Every item placed in turn, in a random order, among the items placed before it.
  void sequential_allocation() {
    shuffle(order_.data(), n_);
    for (const auto& i : order_) st_.add(i, best(i));
  }

  // Every item in the clusters of distinct draw d.
  void start_from_draw(const partition_draws& draws, const unsigned int& d) {
    draws.labels_of(d, members_);
    std::vector<unsigned int> code(draws.n_clusters(d), partition_search::unplaced);
    for (unsigned int i = 0; i < n_; ++i) {
      const unsigned int l = members_[i];
      if (code[l] == partition_search::unplaced) code[l] = st_.fresh();
      st_.add(i, code[l]);
    }
  }
  void start_together() {
    const unsigned int j = st_.fresh();
    for (unsigned int i = 0; i < n_; ++i) st_.add(i, j);
  }

  // Sweeps moving single items, then updates taking whole clusters apart, until a
  // sweep moves nothing and no update is kept.
  void improve() {
    for (unsigned int round = 0; round < max_rounds; ++round) {
      for (unsigned int sweep = 0; sweep < max_rounds; ++sweep)
        if (!sweeten()) break;
      if (!zealous()) break;
    }
  }

 private:
  static constexpr unsigned int max_rounds = 1000;  // a guard: each step lowers the loss

  bool may_open() const { return max_clusters_ == 0 || st_.active.size() < max_clusters_; }

  // The cluster that lowers the loss most for unplaced item i: an active one (the
  // first on ties) or, where allowed and strictly better, a new one (which scores 0).
  unsigned int best(const unsigned int& i) {
    st_.score_clusters(i, false);
    poll_.tick(S_);
    unsigned int b = partition_search::unplaced;
    double bs = std::numeric_limits<double>::infinity();
    for (const auto& j : st_.active)
      if (st_.score[j] < bs) {
        bs = st_.score[j];
        b = j;
      }
    if (may_open() && (b == partition_search::unplaced || bs > 0.0)) b = st_.fresh();
    return b;
  }

  // One sweep over the items in a random order, each moved to the cluster, existing or
  // new, that lowers the loss most, where it lowers it by more than rounding. Returns
  // whether an item moved.
  bool sweeten() {
    shuffle(order_.data(), n_);
    bool moved = false;
    for (const auto& i : order_) {
      const unsigned int own = st_.label[i];
      st_.score_clusters(i, false);
      poll_.tick(S_);
      const double stay = st_.score[own];
      unsigned int b = own;
      double bs = stay;
      for (const auto& j : st_.active)
        if (j != own && st_.score[j] < bs) {
          bs = st_.score[j];
          b = j;
        }
      // a new cluster (score 0) is no move for an item alone
      const bool open = st_.size[own] > 1 && may_open() && 0.0 < bs;
      if (open) bs = 0.0;
      if (bs < stay - 1e-12 * (1.0 + std::fabs(stay))) {
        st_.remove(i);
        st_.add(i, open ? st_.fresh() : b);
        moved = true;
      }
    }
    return moved;
  }

  // Each cluster in a random order is taken apart and its items, in a random order,
  // allocated again among all the others; kept only where the loss falls.
  bool zealous() {
    snapshot_ = st_.active;
    shuffle(snapshot_.data(), static_cast<unsigned int>(snapshot_.size()));
    bool kept = false;
    for (const auto& c : snapshot_) {
      // emptied by an update before it, or a single item, which the sweep has placed
      if (st_.size[c] < 2) continue;
      members_.clear();
      for (unsigned int i = 0; i < n_; ++i)
        if (st_.label[i] == c) members_.push_back(i);
      shuffle(members_.data(), static_cast<unsigned int>(members_.size()));
      const double before = st_.running;
      double change = 0.0, magnitude = 0.0;
      for (const auto& i : members_) {
        const double d = st_.remove(i);
        change += d;
        magnitude += std::fabs(d);
      }
      opened_.clear();
      for (const auto& i : members_) {
        const unsigned int j = best(i);
        if (st_.size[j] == 0) opened_.push_back(j);
        const double d = st_.add(i, j);
        change += d;
        magnitude += std::fabs(d);
      }
      if (change < -1e-12 * (1.0 + magnitude)) {
        kept = true;
        continue;
      }
      // Back as it was: the new cluster that took most of the items (it holds nothing
      // else) takes the others back, which is often few of them.
      unsigned int home = partition_search::unplaced;
      for (const auto& j : opened_)
        if (home == partition_search::unplaced || st_.size[j] > st_.size[home]) home = j;
      if (home == partition_search::unplaced) {
        for (const auto& i : members_) st_.remove(i);
        home = st_.fresh();
      } else {
        for (const auto& i : members_)
          if (st_.label[i] != home) st_.remove(i);
      }
      for (const auto& i : members_)
        if (st_.label[i] == partition_search::unplaced) st_.add(i, home);
      st_.running = before;
    }
    return kept;
  }

  partition_search& st_;
  const unsigned int n_, S_, max_clusters_;
  std::vector<unsigned int> order_, members_, snapshot_, opened_;
  interrupt_poll poll_;
};

// The distinct draws in order of first appearance in a random order of the stored
// draws: one uniform per stored draw.
std::vector<unsigned int> random_draw_order(const partition_draws& draws) {
  std::vector<unsigned int> stored(draws.n_stored), order;
  for (unsigned int t = 0; t < draws.n_stored; ++t) stored[t] = t;
  shuffle(stored.data(), draws.n_stored);
  std::vector<char> seen(draws.n_distinct, 0);
  order.reserve(draws.n_distinct);
  for (const auto& t : stored) {
    const unsigned int d = draws.distinct_of[t];
    if (!seen[d]) {
      seen[d] = 1;
      order.push_back(d);
    }
  }
  return order;
}

}  // namespace

partition_estimate_result partition_estimate(const partition_draws& draws,
                                             const loss_terms& terms,
                                             const unsigned int& max_clusters,
                                             const unsigned int& runs) {
  partition_search state(draws, terms);
  search_runner runner(state, draws.n_items, draws.n_distinct, max_clusters);
  partition_estimate_result result;
  double best = std::numeric_limits<double>::infinity();
  std::vector<unsigned int> labels, sizes;
  // Starts from stored draws take the distinct draws in order of first appearance in
  // a random order of the stored draws (so more frequent ones tend to come first and
  // none comes twice before all have come), drawn at the first such start.
  std::vector<unsigned int> draw_order;
  unsigned int next_draw = 0;
  for (unsigned int r = 0; r < runs; ++r) {
    state.clear();
    // Starts cycle through sequential allocation, a stored draw, all items in one
    // cluster and another stored draw. Single-item moves cannot cross some ridges of
    // these losses (a cluster that pays only once three items are in it, items that
    // pay only once several leave together); on small problems each kind of start
    // reaches minima that the others miss.
    const unsigned int kind = r % 4;
    if (kind == 1 || kind == 3) {
      if (draw_order.empty()) draw_order = random_draw_order(draws);
      const unsigned int d = draw_order[next_draw++ % draws.n_distinct];
      // a draw with more clusters than allowed is no start: sequential allocation
      // takes its place
      if (max_clusters == 0 || draws.n_clusters(d) <= max_clusters)
        runner.start_from_draw(draws, d);
      else
        runner.sequential_allocation();
    } else if (kind == 2) {
      runner.start_together();
    } else {
      runner.sequential_allocation();
    }
    runner.improve();
    const double loss = state.loss_from_counts();
    if (loss < best) {
      best = loss;
      result.labels = state.label;
    }
  }
  relabel_by_size(result.labels, result.sizes);
  // reported from scratch, as expected_loss() computes it for these labels
  labels = result.labels;
  const unsigned int k = relabel_by_appearance(labels);
  std::vector<double> losses;
  draw_losses(draws, terms, labels, k, losses);
  result.expected_loss = mean_loss(draws, losses);
  return result;
}

// ---- the R-facing calls -----------------------------------------------------------

namespace {

Rcpp::IntegerVector one_based(const std::vector<unsigned int>& v) {
  Rcpp::IntegerVector out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<int>(v[i]) + 1;
  return out;
}

Rcpp::IntegerVector as_integers(const std::vector<unsigned int>& v) {
  Rcpp::IntegerVector out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<int>(v[i]);
  return out;
}

void check_items(const std::size_t& given, const unsigned int& n, const char* name, const char* what) {
  if (given != n)
    Rcpp::stop(std::string("'") + name + "' has " + std::to_string(given) + " " + what + "; the partitions in 'x' have " +
               std::to_string(n) + " items.");
}

}  // namespace

Rcpp::List partition_estimate(const Rcpp::NumericMatrix& x, const std::string& loss,
                              const double& a, const unsigned int& max_clusters,
                              const unsigned int& runs) {
  const partition_draws draws(x.begin(), x.nrow(), x.ncol(), "x");
  const partition_loss kind = read_partition_loss(loss);
  const loss_terms terms(kind, a, draws.n_items);
  if (runs < 1) Rcpp::stop("'runs' must be at least 1; it is 0.");
  const partition_estimate_result r = partition_estimate(draws, terms, max_clusters, runs);
  return Rcpp::List::create(Rcpp::Named("labels") = one_based(r.labels),
                            Rcpp::Named("expected_loss") = r.expected_loss,
                            Rcpp::Named("loss") = loss, Rcpp::Named("a") = a,
                            Rcpp::Named("sizes") = as_integers(r.sizes));
}

Rcpp::NumericVector expected_loss(const Rcpp::NumericMatrix& x,
                                  const Rcpp::NumericMatrix& partitions,
                                  const std::string& loss, const double& a) {
  const partition_draws draws(x.begin(), x.nrow(), x.ncol(), "x");
  check_items(partitions.ncol(), draws.n_items, "partitions", "columns (items)");
  const partition_loss kind = read_partition_loss(loss);
  const loss_terms terms(kind, a, draws.n_items);
  const std::size_t m = partitions.nrow(), n = draws.n_items;
  Rcpp::NumericVector out(m);
  label_reader reader;
  std::vector<std::uint32_t> z(n), sizes;
  std::vector<unsigned int> labels(n);
  std::vector<double> losses;
  for (std::size_t p = 0; p < m; ++p) {
    const unsigned int k = reader.read(partitions.begin() + p, n, m, "partitions", p + 1, z.data(), sizes);
    labels.assign(z.begin(), z.end());
    draw_losses(draws, terms, labels, k, losses);
    out[p] = mean_loss(draws, losses);
  }
  return out;
}

Rcpp::List credible_ball(const Rcpp::NumericMatrix& x, const Rcpp::NumericVector& estimate,
                         const double& level, const std::string& loss) {
  const partition_draws draws(x.begin(), x.nrow(), x.ncol(), "x");
  const std::size_t n = draws.n_items;
  check_items(estimate.size(), draws.n_items, "estimate", "labels");
  label_reader reader;
  std::vector<std::uint32_t> z(n), sizes;
  const unsigned int k = reader.read(estimate.begin(), n, 1, "estimate", 0, z.data(), sizes);
  if (!(level > 0.0 && level < 1.0))
    Rcpp::stop("'level' must lie in (0, 1); it is " + format_number(level) + ".");
  const partition_loss kind = read_partition_loss(loss);
  const loss_terms terms(kind, 1.0, draws.n_items);
  std::vector<unsigned int> labels(z.begin(), z.end());
  std::vector<double> dist;
  draw_losses(draws, terms, labels, k, dist);

  // The radius: the smallest distance within which at least `level` of the stored
  // draws lie, i.e. the c-th smallest distance for the least c with c / S >= level.
  const unsigned int S = draws.n_stored, D = draws.n_distinct;
  const double dS = static_cast<double>(S);
  double c = std::ceil(level * dS);
  while (c > 1.0 && (c - 1.0) / dS >= level) c -= 1.0;
  while (c < dS && c / dS < level) c += 1.0;
  std::vector<unsigned int> by_distance(D);
  for (unsigned int d = 0; d < D; ++d) by_distance[d] = d;
  std::stable_sort(by_distance.begin(), by_distance.end(),
                   [&dist](const unsigned int& u, const unsigned int& v) { return dist[u] < dist[v]; });
  double seen = 0.0, radius = 0.0;
  for (const auto& d : by_distance) {
    seen += draws.weight[d];
    if (seen >= c) {
      radius = dist[d];
      break;
    }
  }

  // The bounds among the draws in the ball: the farthest; the farthest of those with
  // the fewest clusters (towards the one-cluster partition: "upper"); the farthest of
  // those with the most.
  double far = 0.0;
  unsigned int fewest = 0xFFFFFFFFu, most = 0;
  for (unsigned int d = 0; d < D; ++d) {
    if (!(dist[d] <= radius)) continue;
    far = std::max(far, dist[d]);
    fewest = std::min(fewest, draws.n_clusters(d));
    most = std::max(most, draws.n_clusters(d));
  }
  double far_fewest = 0.0, far_most = 0.0;
  for (unsigned int d = 0; d < D; ++d) {
    if (!(dist[d] <= radius)) continue;
    if (draws.n_clusters(d) == fewest) far_fewest = std::max(far_fewest, dist[d]);
    if (draws.n_clusters(d) == most) far_most = std::max(far_most, dist[d]);
  }
  // The distinct draws of one bound, in order of first appearance among the stored
  // draws, labelled by decreasing cluster size.
  auto bound = [&](const double& distance, const unsigned int& clusters, const bool& any_size) {
    std::vector<unsigned int> which;
    for (unsigned int d = 0; d < D; ++d)
      if (dist[d] <= radius && dist[d] == distance && (any_size || draws.n_clusters(d) == clusters))
        which.push_back(d);
    Rcpp::IntegerMatrix parts(which.size(), n);
    Rcpp::IntegerVector rows(which.size()), n_clusters(which.size());
    std::vector<unsigned int> lab(n), sz;
    for (std::size_t w = 0; w < which.size(); ++w) {
      const unsigned int d = which[w];
      draws.labels_of(d, lab);
      relabel_by_size(lab, sz);
      for (std::size_t i = 0; i < n; ++i) parts(w, i) = static_cast<int>(lab[i]) + 1;
      rows[w] = static_cast<int>(draws.first[d]) + 1;
      n_clusters[w] = static_cast<int>(draws.n_clusters(d));
    }
    return Rcpp::List::create(Rcpp::Named("partitions") = parts, Rcpp::Named("draws") = rows,
                              Rcpp::Named("distance") = distance,
                              Rcpp::Named("n_clusters") = n_clusters);
  };
  Rcpp::NumericVector distances(S);
  for (unsigned int s = 0; s < S; ++s) distances[s] = dist[draws.distinct_of[s]];
  return Rcpp::List::create(Rcpp::Named("radius") = radius, Rcpp::Named("level") = level,
                            Rcpp::Named("loss") = loss,
                            Rcpp::Named("horizontal") = bound(far, 0, true),
                            Rcpp::Named("upper") = bound(far_fewest, fewest, false),
                            Rcpp::Named("lower") = bound(far_most, most, false),
                            Rcpp::Named("distances") = distances);
}
