#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "samplers/fit_state.h"

// Cluster bookkeeping of a Pitman-Yor fit, shared by every Pitman-Yor move.
//
// `allocation` holds cluster labels; a label keeps its value for as long as its
// cluster exists. The kernel's statistics live in dense slots 0 .. n_atoms - 1, and
// the two maps translate between labels and slots. Unused labels wait on the
// `free_labels` stack (top = back), so the label freed last is the next one used.
// `cluster_members` (when a sampler keeps it) is indexed by label.
//
// After every move: the maps are inverse bijections between the labels in use and
// the slots; `free_labels` holds every other label in 0 .. n - 1 once; every slot has
// size >= 1; the member lists, when kept, hold exactly the observations of their
// label.

typedef std::vector<std::vector<unsigned int>> member_lists;

// Logarithms of whole numbers the moves need again and again: log(s - delta) (the
// Pitman-Yor weight of joining a cluster of s members) and log(s) (proposal ratios),
// for s = 0 .. n. They are computed on first use and the first table is dropped when
// delta changes, so a move takes table look-ups instead of logarithms; the values are
// bit for bit those of the direct formula.
class py_log_table {
 public:
  explicit py_log_table(const unsigned int& n = 0)
      : join_(static_cast<std::size_t>(n) + 1, std::numeric_limits<double>::quiet_NaN()), count_(join_) {}

  double join(const double& size, const double& delta) {
    if (!(delta == delta_)) {
      std::fill(join_.begin(), join_.end(), std::numeric_limits<double>::quiet_NaN());
      delta_ = delta;
    }
    if (!(size >= 0.0 && size < static_cast<double>(join_.size()))) return std::log(size - delta);
    double& v = join_[static_cast<std::size_t>(size)];
    if (std::isnan(v)) v = std::log(size - delta);
    return v;
  }
  double log_count(const double& size) {
    if (!(size >= 0.0 && size < static_cast<double>(count_.size()))) return std::log(size);
    double& v = count_[static_cast<std::size_t>(size)];
    if (std::isnan(v)) v = std::log(size);
    return v;
  }

 private:
  std::vector<double> join_, count_;
  double delta_ = std::numeric_limits<double>::quiet_NaN();
};

// The label side of a Pitman-Yor fit (containers owned by the driver) and the
// chain's table of logarithms.
struct py_labels {
  arma::Col<unsigned int>& allocation;
  std::unordered_map<unsigned int, unsigned int>& label2atom;
  std::unordered_map<unsigned int, unsigned int>& atom2label;
  std::vector<unsigned int>& free_labels;
  py_log_table logs;
};

inline py_labels labels_of(chain_context& ctx) {
  return py_labels{ctx.allocation, ctx.label2atom, ctx.atom2label, ctx.free_labels,
                   py_log_table(ctx.allocation.n_elem)};
}

// Opens an empty cluster in a new last slot under the label on top of the free
// stack, and returns that label. The caller then adds members with update_par.
template <class K>
unsigned int open_cluster(K& kernel, py_labels& s) {
  const unsigned int slot = kernel.n_atoms;
  const unsigned int label = s.free_labels.back();
  s.free_labels.pop_back();
  kernel.add_new_atom();
  s.label2atom[label] = slot;
  s.atom2label[slot] = label;
  kernel.n_atoms = slot + 1;
  return label;
}

// Closes the cluster in `slot`: the last slot's component moves into it (copy, then
// the last slot is dropped), the moved label is re-pointed, and the closed label goes
// back on the free stack. Only the last slot ever changes place, so a caller holding
// the last slot's index must read it as `slot` afterwards.
template <class K>
void close_cluster(K& kernel, py_labels& s, const unsigned int& slot) {
  const unsigned int last = kernel.n_atoms - 1;
  kernel.n_atoms = last;
  kernel.copy_atom(slot, last);
  kernel.delete_last_atom();
  const unsigned int closed = s.atom2label[slot];
  const unsigned int moved = s.atom2label[last];
  s.atom2label[slot] = moved;
  s.atom2label.erase(last);
  s.label2atom[moved] = slot;
  s.label2atom.erase(closed);
  s.free_labels.push_back(closed);
}

// Moves the member at position `pos` of list `from` to the end of list `to`; the
// former last member of `from` takes position `pos`.
inline void move_member(member_lists& members, const unsigned int& from, const std::size_t& pos,
                        const unsigned int& to) {
  std::vector<unsigned int>& src = members[from];
  const unsigned int x = src[pos];
  src[pos] = src.back();
  src.pop_back();
  members[to].push_back(x);
}

// Moves observation i (at position `pos` of list `from`, already out of its
// component) into a newly opened cluster, whose slot is the old n_atoms; returns
// the new label.
template <class K>
unsigned int move_to_new_cluster(K& kernel, py_labels& s, member_lists& members, const unsigned int& i,
                                 const unsigned int& from, const std::size_t& pos) {
  const unsigned int slot = kernel.n_atoms;
  const unsigned int l = open_cluster(kernel, s);
  s.allocation(i) = l;
  move_member(members, from, pos, l);
  kernel.update_par(slot, 1.0);
  return l;
}

// Pitman-Yor prior weight of joining a cluster of `size` others (size - delta), or of
// opening a cluster beside `others` existing ones (others delta + alpha), as logs.
template <class K>
inline double log_join_weight(const K& kernel, py_labels& s, const double& size) {
  return s.logs.join(size, kernel.delta);
}
template <class K>
inline double log_open_weight(const K& kernel, const double& others) {
  return std::log(others * kernel.delta + kernel.alpha);
}

