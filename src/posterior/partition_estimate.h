#pragma once
#include <RcppArmadillo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The partition estimate: the partition of the items that minimises the posterior
// expected loss over stored draws, the expected loss of given partitions, and the
// credible ball around an estimate.
//
// Both losses share one form. For a candidate e with cluster sizes n_j, a draw p with
// cluster sizes m_l and the contingency counts n_jl of the two,
//   loss(e, p) = scale [ a (sum_l f(m_l) - sum_jl f(n_jl)) + (2 - a) (sum_j f(n_j) - sum_jl f(n_jl)) ]
// with f(c) = c log c and scale = 1 / n for the variation of information (natural
// logs: a H(e | p) + (2 - a) H(p | e)), and f(c) = c (c - 1) / 2 and scale = 1 for
// Binder's loss (a sum over pairs of items: a for each pair together in p and apart in
// e, 2 - a for each pair apart in p and together in e). The first bracket is zero when
// e refines p, the second when p refines e, so the loss of a partition to itself is
// exactly 0.

enum class partition_loss { VI, binder };

// "VI" or "binder"; anything else is refused naming 'loss'.
partition_loss read_partition_loss(const std::string& loss);

// f and its forward difference g(c) = f(c + 1) - f(c), tabulated for counts up to n,
// with the weight a of the loss (0 < a < 2; refused by name otherwise).
struct loss_terms {
  loss_terms(const partition_loss& kind, const double& a, const unsigned int& n);
  partition_loss kind;
  double a;
  double scale;
  std::vector<double> f;  // f(0 .. n)
  std::vector<double> g;  // g(0 .. n - 1), and g(n) = 0
};

// Stored draws of a partition, read from an R matrix (one draw per row, one item per
// column, column-major, labels any whole numbers), merged where two draws are the same
// partition and relabelled. A draw's clusters are numbered in order of first
// appearance and become rows, draw after draw, so that the contingency table of a
// candidate with every draw has one row per (draw, cluster). The rows are laid out one
// after another in a table of cells, each a header followed by room for one cell per
// member: the search keeps its counts there, and item i's row in each draw is found by
// its place in that table.
class partition_draws {
 public:
  // `name` is the argument the matrix came in by, for the messages.
  partition_draws(const double* labels, const std::size_t& n_rows, const std::size_t& n_cols,
                  const char* name);

  unsigned int n_items;
  unsigned int n_stored;
  unsigned int n_distinct;
  std::vector<double> weight;              // stored draws equal to each distinct draw
  std::vector<unsigned int> first;         // first stored draw equal to each distinct draw
  std::vector<unsigned int> distinct_of;   // the distinct draw of each stored draw
  // Item-major: the place of item i's row of distinct draw d, at i * n_distinct + d.
  std::vector<std::uint32_t> place_of;
  // The rows of distinct draw d are row_start[d] .. row_start[d + 1] - 1.
  std::vector<std::uint32_t> row_start;
  // The place of each row, and after the last row the size of the table.
  std::vector<std::uint32_t> place;

  unsigned int n_clusters(const unsigned int& d) const { return row_start[d + 1] - row_start[d]; }
  std::uint32_t row_size(const std::uint32_t& r) const { return place[r + 1] - place[r] - 1; }
  // The position of row r's first member in a listing of the members of every row.
  std::uint32_t member_start(const std::uint32_t& r) const { return place[r] - r; }
  // The clusters of distinct draw d, numbered 0, 1, ... in order of first appearance.
  void labels_of(const unsigned int& d, std::vector<unsigned int>& out) const;
};

// Labels (any numbers below labels.size()) renumbered 0 .. k - 1 in order of first
// appearance; returns k.
unsigned int relabel_by_appearance(std::vector<unsigned int>& labels);
// Labels renumbered 0 .. k - 1 by decreasing cluster size, ties in order of first
// appearance; the sizes in the new order go to `sizes`.
void relabel_by_size(std::vector<unsigned int>& labels, std::vector<unsigned int>& sizes);

// The loss of a candidate (labels 0 .. k - 1 in order of first appearance) to every
// distinct draw, computed from scratch: one value per distinct draw.
void draw_losses(const partition_draws& draws, const loss_terms& terms,
                 const std::vector<unsigned int>& labels, const unsigned int& k,
                 std::vector<double>& out);

// The mean over the stored draws of the per-draw losses.
double mean_loss(const partition_draws& draws, const std::vector<double>& losses);

// The state of the search: the items placed so far, their clusters, and for every
// distinct draw the contingency counts of the placed items, one row per cluster of the
// draw. A row is a short list of (cluster, count) cells with room for the row's size:
// first the cells of large clusters (more than `small_cluster` items), then those of
// small ones. Moving one item reads and writes one row per draw. Scoring it reads the
// first part of those rows, and the second only where a small cluster could be its
// best: a cluster of m items never lowers the loss by more than a g(m), so an item with
// a better place among the large clusters skips them. Estimates of uncertain items are
// often full of small clusters, which would otherwise fill every row. Cluster numbers
// are kept dense by a stack of free numbers, whose top is the smallest free one at the
// start.
//
// `running` is the loss of the placed items in search units: (2 - a) sum_j f(n_j) less
// (2 / stored draws) sum_d weight_d sum_jl f(n^d_jl). With every item placed, the
// expected loss is scale (a F + running), F the draws' weighted mean of sum_l f(m_l).
class partition_search {
 public:
  static constexpr unsigned int unplaced = 0xFFFFFFFFu;
  static constexpr unsigned int small_cluster = 8;

  partition_search(const partition_draws& draws, const loss_terms& terms);

  // Every item unplaced, no cluster.
  void clear();
  // The cluster number a new cluster would take.
  unsigned int fresh() const { return free_.back(); }
  // Places unplaced item i in cluster j (an active cluster, or fresh()); returns the
  // change of `running`.
  double add(const unsigned int& i, const unsigned int& j);
  // Takes placed item i out of its cluster; returns the change of `running`.
  double remove(const unsigned int& i);
  // score[j] for every active cluster j: the change of `running` from item i taken out
  // to item i in j (for i's own cluster, put back; a new cluster scores 0). With
  // `all` false, small clusters other than i's own are scored only where no large one
  // scores -a g(small_cluster) or less, and are given +inf otherwise.
  void score_clusters(const unsigned int& i, const bool& all = true);
  // The expected loss of the current allocation (every item placed), from the counts.
  double loss_from_counts() const;
  // scale (a F + running), with every item placed.
  double expected_loss() const { return terms_.scale * (terms_.a * draw_term_ + running); }

  std::vector<unsigned int> label;   // cluster of each item, or `unplaced`
  std::vector<unsigned int> size;    // items in each cluster number
  std::vector<unsigned int> active;  // the non-empty clusters
  std::vector<double> score;         // filled by score_clusters
  double running;

 private:
  struct cell {
    std::uint32_t cluster;
    std::uint32_t count;
  };
  // A row's first cell is its header: `cluster` counts the cells of large clusters,
  // `count` those of small ones; the cells follow.
  cell* row_cells(const std::uint32_t& place) { return &cells_[place]; }
  const cell* row_cells(const std::uint32_t& place) const { return &cells_[place]; }
  // Calls f on the header of each row of cluster j's members (a row once per member).
  template <typename F>
  void for_each_row_of(const unsigned int& j, F&& f);
  // Cluster j's cells move to the large part of its rows, or back.
  void promote(const unsigned int& j);
  void demote(const unsigned int& j);

  const partition_draws& draws_;
  const loss_terms& terms_;
  const std::size_t S_;
  std::vector<double> weight_;        // per distinct draw
  double base_;                       // 2 - a
  double draw_coef_;                  // 2 / stored draws
  double draw_term_;                  // F: weighted mean of sum_l f(m_l)
  double small_floor_;                // -a g(small_cluster): no small cluster scores lower
  std::vector<cell> cells_;
  std::vector<double> acc_;           // per cluster, scratch of score_clusters
  std::vector<unsigned int> free_;    // free cluster numbers, smallest on top at the start
  std::vector<unsigned int> where_;   // position of each active cluster in `active`
};

struct partition_estimate_result {
  std::vector<unsigned int> labels;  // 0 .. k - 1 by decreasing cluster size
  std::vector<unsigned int> sizes;
  double expected_loss;
};

// The search: `runs` starts, in turn a sequential allocation of the items in a random
// order, a stored draw, all items in one cluster and another stored draw; from each, sweeps
// that move single items to their best cluster and updates that take a whole cluster
// apart and allocate its items again, until neither lowers the loss. The result is the
// best allocation reached over all starts (the first, on ties). `max_clusters` > 0
// stops new clusters beyond that many. Random orders and draws from R's generator.
partition_estimate_result partition_estimate(const partition_draws& draws,
                                             const loss_terms& terms,
                                             const unsigned int& max_clusters,
                                             const unsigned int& runs);

// The R-facing calls: the matrix of draws, then the arguments of the R functions.
Rcpp::List partition_estimate(const Rcpp::NumericMatrix& x, const std::string& loss,
                              const double& a, const unsigned int& max_clusters,
                              const unsigned int& runs);
Rcpp::NumericVector expected_loss(const Rcpp::NumericMatrix& x,
                                  const Rcpp::NumericMatrix& partitions,
                                  const std::string& loss, const double& a);
Rcpp::List credible_ball(const Rcpp::NumericMatrix& x, const Rcpp::NumericVector& estimate,
                         const double& level, const std::string& loss);
