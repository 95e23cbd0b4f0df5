#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kernels/normal_wishart/component.h"
#include "kernels/normal_wishart/triangular.h"

// Moves undone exactly. Most moves of an observation are taken back: a Gibbs
// draw of its own component after it was taken out to be scored, a rejected
// proposal, a tentative move of an informed proposal or a leave-one-out score.
// Welford steps and rank-one changes there and back leave a component a few
// roundings away from where it was, and in the rotation form, or after a
// rebuild along the way, much more than that: the statistics and the log
// posterior would wander while the partition stands still. So a move that
// takes back the move just before it restores the component as it was before
// that move, bit for bit: the last few moves keep the state of the component
// they changed (every field of NW_COMPONENT_STATE, its size, and its root in the
// rotation form), and a move that is the inverse of the newest (same
// observation, same component, the other way) restores it. The record holds
// moves in the order they were made, so moves nested inside others (a
// leave-one-out score inside a tentative move) unwind in turn. Anything else
// that changes a slot (copies, merges, deletions, hyperparameter updates)
// clears it.
class nw_undo_log {
 public:
  void init(const unsigned int& D) {
    D_ = D;
    const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
    for (entry& e : entries_) e.state.assign(1 + nw_state_width(D) + 2 * P, 0.0);
    count_ = 0;
  }
  void clear() { count_ = 0; }

  // Whether a move of observation i to (sign +1) or from (-1) slot j takes back the newest move.
  bool takes_back(const unsigned int& j, const unsigned int& i, const double& sign) const {
    if (count_ == 0) return false;
    const entry& e = entries_[(top_ + depth - 1) % depth];
    return e.slot == j && e.obs == i && (e.add != (sign == 1.0));
  }

  // Keeps the state of slot s (index j) before a move of observation i.
  void push(const unsigned int& j, const unsigned int& i, const double& sign, const nw_slot& s) {
    entry& e = entries_[top_];
    top_ = (top_ + 1) % depth;
    count_ = std::min(count_ + 1, depth);
    e.slot = j;
    e.obs = i;
    e.add = sign == 1.0;
    e.rotation_form = *s.rotation_form;
    nw_by_dimension(D_, [&](auto n) { keep<decltype(n)::value, true>(e.state.data(), s, e.rotation_form, D_); });
  }

  // Restores the newest state kept into slot s and drops it.
  void pop_into(const nw_slot& s) {
    top_ = (top_ + depth - 1) % depth;
    --count_;
    const entry& e = entries_[top_];
    nw_by_dimension(D_, [&](auto n) {
      keep<decltype(n)::value, false>(const_cast<double*>(e.state.data()), s, e.rotation_form, D_);
    });
    *s.rotation_form = e.rotation_form;
  }

 private:
  static constexpr unsigned int depth = 4;
  // The state of s into p (`save`) or back: the size, every field in the
  // order of NW_COMPONENT_STATE, and the root in the rotation form. N > 0 fixes
  // D = N at compile time, so that every copy has a constant length and is
  // made inline: a call to memcpy for each of these short arrays costs more
  // than the copy.
  template <unsigned int N, bool save>
  [[gnu::always_inline]] static void keep(double* p, const nw_slot& s, const unsigned char rotation_form,
                                          const unsigned int D_) {
    const std::size_t D = N > 0 ? N : D_, P = N > 0 ? N * (N + 1) / 2 : D * (D + 1) / 2;
    auto copy = [&](double* x, const std::size_t& len) {
      if (save)
        std::memcpy(p, x, len * sizeof(double));
      else
        std::memcpy(x, p, len * sizeof(double));
      p += len;
    };
    copy(s.size, 1);
#define NW_KEEP(member, field, length, empty) copy(s.field, (length));
    NW_COMPONENT_STATE(NW_KEEP)
#undef NW_KEEP
    if (rotation_form) copy(s.root, 2 * P);
  }
  struct entry {
    unsigned int slot = 0, obs = 0;
    bool add = false;
    unsigned char rotation_form = 0;
    std::vector<double> state;
  };
  std::array<entry, depth> entries_;
  unsigned int top_ = 0, count_ = 0, D_ = 0;
};
