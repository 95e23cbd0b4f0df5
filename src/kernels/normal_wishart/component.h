#pragma once
#include <RcppArmadillo.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels/normal_wishart/statistics.h"

// One component of the Normal-Wishart kernel, and where its state is kept.
//
// A component keeps its size n_k, the sample mean ybar_k and the scatter S_k
// about it (packed lower triangle), kappa_k = lambda0 + n_k, nu_k = alpha0 + n_k
// and the posterior mean m_k (both means relative to the component's origin
// o_k, see statistics.h). Its scale matrix is
//   B_k = A_k + c_k w_k w_k^T,  A_k = B0 + S_k,  w_k = ybar_k - mu0,
// c_k = lambda0 n_k / kappa_k, and the component holds the two parts apart:
// the packed lower factor L_k with L_k L_k^T = A_k^-1 (hld_a = sum log diag L_k
// = -0.5 log det A_k) and the prior-mean term whitened by it,
// v_k = sqrt(c_k) L_k^T w_k, as its direction and two scalars. Far from mu0 on
// the scale of B0 (rows 1e10 and more from it) c_k w_k w_k^T outweighs A_k by
// 1e20 and more, and a factor of B_k itself would keep nothing of A_k's weaker
// directions: the scores and the rank-one moves of such a factor would be off
// by up to hundreds of nats. Whitened by A_k's factor alone, with e = y - m_k =
// f + b w_k (f = y - ybar_k, b = lambda0 / kappa_k), f_loc = L_k^T f and
// a = f_loc . v_k / |v_k|,
//   e^T B_k^-1 e = |f_loc - a v_k / |v_k||^2 + (a + b |v_k| / sqrt(c_k))^2 / (1 + |v_k|^2),
//   log det B_k = log det A_k + log(1 + |v_k|^2):
// nothing large is subtracted from anything at any distance from mu0.
//
// Moving one observation changes L_k by one rank-one update, O(D^2), and v_k
// by one triangular product (moves.h). The centred statistics are the
// reference: they never hold raw sums of outer products (which lose every
// digit for data far from zero), a factor is rebuilt from them when a rank-one
// change would lose precision or fails, and a component that loses its last
// member returns exactly to its prior values (terms.h). Each component also
// logs which observations it holds: where a removal cancels most of its
// scatter (a row far from the others leaves), the statistics are recomputed
// from the members, and where B0 + S_k formed in double precision would lose
// its weak directions, the component is held by a factor built from B0 and the
// centred rows without forming the sum (rotation_form.h).

// A component's state, declared once: each field is a run of doubles (1, D or
// P = D (D + 1) / 2 of them) in a flat vector of its own, `member`, component j
// at [j length, (j + 1) length), and `field` of the slot points at it. The
// size n_k lives apart, in the kernel's `atom_sizes` (the samplers read it);
// so do the root (2 P doubles, used in the rotation form only), the member log
// and the rotation-form flag. Everything that stores, copies, appends, drops,
// takes back or empties a component follows from this list.
//
// `empty` is the field's value in an empty component (nw_reset), an expression
// in the kernel k where the list is expanded: one number for every entry, a
// pointer to `length` values to copy, or nw_derived{} for a value that follows
// from the others and is set once they are (nw_set_inverse_trace and
// nw_set_pred_const, with the gate). An entry without it does not compile.
#define NW_COMPONENT_STATE(X)                                                                                    \
  X(atom_lambdas, lambda, 1, k.lambda0)                 /* kappa_k = lambda0 + n_k */                            \
  X(atom_dfs, dof, 1, k.alpha0)                         /* nu_k = alpha0 + n_k */                                \
  X(atom_hld, hld, 1, k.prior_hld)                      /* -0.5 log det B_k */                                   \
  X(atom_hld_a, hld_a, 1, k.prior_hld)                  /* sum log diag(L_k) = -0.5 log det A_k */               \
  X(atom_pred_const, pred_const, 1, nw_derived{})       /* lgamma((nu+1)/2) - lgamma((nu-D+1)/2) + hld +         \
                                                           (D/2) log(kappa/(kappa+1)) */                         \
  X(atom_error_growth, error_growth, 1, 0.0)            /* out of the rotation form: log of the bound on the     \
                                                           growth of L_k's relative error since L_k was built    \
                                                           (see nw_error_growth_limit) */                        \
  X(atom_error_bound, error_bound, 1, k.held.B0_error)  /* out of the rotation form: bound on L_k's relative     \
                                                           error, in any direction (see nw_own_score_holds) */   \
  X(atom_loss_bound, loss_bound, 1, k.held.B0_loss)     /* out of the rotation form: bound on A_k's precision    \
                                                           loss as the updates since error_bound was set may     \
                                                           have grown it (see nw_update_error_of_loss) */        \
  X(atom_root_moves, root_moves, 1, 0.0)                /* in the rotation form: the moves of the root since     \
                                                           it was built (see nw_root_move_limit) */              \
  X(atom_mean_err, mean_err, 1, 0.0)                    /* bound on the rounding the sample mean took since      \
                                                           it was last taken from the rows */                    \
  X(atom_scatter_err, scatter_err, D, 0.0)              /* per coordinate, a bound r on the rounding removals    \
                                                           left in the scatter since it was last taken from the  \
                                                           rows: entry (i, j) off by at most sqrt(r_i r_j) */    \
  X(atom_pm_shift, pm_shift, 1, 0.0)                    /* b |v_k| / sqrt(c_k) */                                \
  X(atom_pm_gain, pm_gain, 1, 1.0)                      /* 1 / sqrt(1 + |v_k|^2) */                              \
  X(atom_inverse_trace, inverse_trace, 1, nw_derived{}) /* trace(A_k^-1), the squares of L_k summed: the         \
                                                           scale of the scores' digits check */                  \
  X(atom_gate, gate, 1, nw_derived{})                   /* rows with |y - centre|_inf up to this need no         \
                                                           digits check (see nw_set_gate) */                     \
  X(atom_origin, origin, D, k.mu0.memptr())             /* o_k: the first member's row */                        \
  X(atom_means, mean, D, 0.0)                           /* m_k - o_k, the posterior mean from the origin */      \
  X(atom_ybar, ybar, D, 0.0)                            /* sample mean - o_k */                                  \
  X(atom_ybar_lo, ybar_lo, D, 0.0)                      /* in the rotation form, the low parts of ybar in        \
                                                           double-double (zeros otherwise) */                    \
  X(atom_pm_dir, pm_dir, D, 0.0)                        /* v_k / |v_k| (zeros where v_k = 0) */                  \
  X(atom_scatter, scatter, P, 0.0)                      /* S_k, the centred scatter, packed */                   \
  X(atom_chols, chol, P, k.prior_chol.memptr())         /* L_k, packed, a factor of the inverse:                 \
                                                           L_k L_k^T = A_k^-1 */

// The members of a kernel class that store every component (in the class body).
#define NW_COMPONENT_MEMBER(member, field, length, empty) std::vector<double> member;
#define NW_COMPONENT_STORAGE                                                                          \
  NW_COMPONENT_STATE(NW_COMPONENT_MEMBER)                                                              \
  std::vector<double> atom_root;              /* 2 P per component: the root C of flip(B0 + S_k)      \
                                                 (rotation_form.h), high then low parts */            \
  std::vector<nw_members> atom_members;       /* who each component holds (statistics.h) */           \
  std::vector<unsigned char> atom_rotation_form; /* whether it is held by its root */

// The storage of one component, so that the finite class and the Pitman-Yor
// class share every formula.
struct nw_slot {
  double* size;
#define NW_SLOT_FIELD(member, field, length, empty) double* field;
  NW_COMPONENT_STATE(NW_SLOT_FIELD)
#undef NW_SLOT_FIELD
  double* root;
  nw_members* members;
  unsigned char* rotation_form;
};

// The doubles of one component's state that a copy takes (the root counted
// apart): sum of the lengths above.
inline std::size_t nw_state_width(const unsigned int& D) {
  const std::size_t P = static_cast<std::size_t>(D) * (D + 1) / 2;
  std::size_t w = 0;
#define NW_WIDTH(member, field, length, empty) w += (length);
  NW_COMPONENT_STATE(NW_WIDTH)
#undef NW_WIDTH
  return w;
}

// Slot j of kernel k, with its size at `size`.
template <class K>
[[gnu::always_inline]] inline nw_slot nw_slot_at(K& k, const unsigned int& j, double* size) {
  const std::size_t D = k.D, P = k.n_packed;
  nw_slot s;
  s.size = size;
#define NW_SLOT_POINTER(member, field, length, empty) \
  s.field = k.member.data() + static_cast<std::size_t>(j) * (length);
  NW_COMPONENT_STATE(NW_SLOT_POINTER)
#undef NW_SLOT_POINTER
  s.root = k.atom_root.data() + static_cast<std::size_t>(j) * 2 * P;
  s.members = &k.atom_members[j];
  s.rotation_form = &k.atom_rotation_form[j];
  return s;
}

// Slot j of kernel k, unchecked: for the rare paths handed j by a move or a
// score that took the slot already (passing the index keeps the slot out of
// memory on the common path).
template <class K>
inline nw_slot nw_slot_at(const K& k, const unsigned int& j) {
  K& m = const_cast<K&>(k);
  return nw_slot_at(m, j, &m.atom_sizes[j]);
}

// Storage for `count` components, every value 0 (the constructors then build
// each component).
template <class K>
inline void nw_size_components(K& k, const std::size_t& count) {
  const std::size_t D = k.D, P = k.n_packed;
#define NW_SIZE(member, field, length, empty) k.member.assign(count * (length), 0.0);
  NW_COMPONENT_STATE(NW_SIZE)
#undef NW_SIZE
  k.atom_root.assign(count * 2 * P, 0.0);
  k.atom_members.assign(count, nw_members());
  k.atom_rotation_form.assign(count, 0);
}

// One more component at the end, every value 0.
template <class K>
inline void nw_append_component(K& k) {
  const std::size_t D = k.D, P = k.n_packed;
#define NW_APPEND(member, field, length, empty) k.member.resize(k.member.size() + (length), 0.0);
  NW_COMPONENT_STATE(NW_APPEND)
#undef NW_APPEND
  k.atom_root.resize(k.atom_root.size() + 2 * P, 0.0);
  k.atom_members.emplace_back();
  k.atom_rotation_form.push_back(0);
}

// The last component dropped.
template <class K>
inline void nw_drop_last_component(K& k) {
  const std::size_t D = k.D, P = k.n_packed;
#define NW_DROP(member, field, length, empty) k.member.resize(k.member.size() - (length));
  NW_COMPONENT_STATE(NW_DROP)
#undef NW_DROP
  k.atom_root.resize(k.atom_root.size() - 2 * P);
  k.atom_members.pop_back();
  k.atom_rotation_form.pop_back();
}

// Component `from`'s state written over component `to`'s. The samplers copy the
// last slot and then drop it, so its member log moves rather than being copied
// (a copy would cost a pass over the members of every closed cluster); the
// slot copied from keeps its statistics only.
template <class K>
inline void nw_copy_component(K& k, const unsigned int& to, const unsigned int& from) {
  const std::size_t D = k.D, P = k.n_packed;
#define NW_COPY(member, field, length, empty) \
  std::copy_n(k.member.begin() + from * (length), (length), k.member.begin() + to * (length));
  NW_COMPONENT_STATE(NW_COPY)
#undef NW_COPY
  std::copy_n(k.atom_root.begin() + from * 2 * P, 2 * P, k.atom_root.begin() + to * 2 * P);
  k.atom_rotation_form[to] = k.atom_rotation_form[from];
  k.atom_members[to] = std::move(k.atom_members[from]);
  k.atom_members[from].in.clear();
  k.atom_members[from].out.clear();
  k.atom_members[from].known = false;
}

// The value of a field that follows from the others in an empty component
// (see NW_COMPONENT_STATE).
struct nw_derived {};

// A field of `length` doubles at x set to its empty value: one number for
// every entry, `length` values copied, or left for later where it is derived.
inline void nw_write_empty(double* x, const std::size_t& length, const double& empty) {
  std::fill_n(x, length, empty);
}
inline void nw_write_empty(double* x, const std::size_t& length, const double* empty) {
  std::copy_n(empty, length, x);
}
inline void nw_write_empty(double*, const std::size_t&, nw_derived) {}

// Every field of slot s at its empty value in kernel k, the derived ones
// left to be set from the others.
template <class K>
inline void nw_write_empty_fields(const K& k, const nw_slot& s) {
  const std::size_t D = k.D, P = k.n_packed;
#define NW_EMPTY(member, field, length, empty) nw_write_empty(s.field, (length), (empty));
  NW_COMPONENT_STATE(NW_EMPTY)
#undef NW_EMPTY
}

// A component's data statistics as the factor builders read them: size n,
// origin, sample mean relative to it and centred scatter.
struct nw_moments {
  double n;
  const double* origin;
  const double* ybar;
  const double* scatter;
};
inline nw_moments nw_moments_of(const nw_slot& s) { return nw_moments{*s.size, s.origin, s.ybar, s.scatter}; }
