#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "utils/cholesky.h"

// Products with packed lower-triangular factors (column j from its diagonal
// down, the layout of `packed_chol_index`), and the choice of the dimension D
// at compile time.
//
// A move's bookkeeping and a score at small D are mostly loop overhead: for
// D = 5 the loop counters and branches of run-time loops cost more than the 15
// products. So every operation of the moves and scores takes D as a template
// parameter N: N in NW_FIXED_DIMENSIONS fixes D at compile time (its loops
// unrolled whole), N = 0 takes D at run time. Unrolling keeps every operation
// and its order, so both give the same results bit for bit. nw_by_dimension
// picks N from D once, where a move or a score starts.

// The dimensions with an instance of their own, X(n) for each: every switch on
// D expands this list (nw_by_dimension here, nw_quad_form in score.h), so that
// they agree on which D are fixed at compile time.
#define NW_FIXED_DIMENSIONS(X) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12)

// The largest of them: TORVANE_UNROLL (utils/cholesky.h) must unroll the loops
// of each whole, or the fixed instances lose what they are for.
#define NW_LIST_ENTRY(n) n,
constexpr unsigned int nw_max_fixed_dimension = std::max({NW_FIXED_DIMENSIONS(NW_LIST_ENTRY)});
#undef NW_LIST_ENTRY
static_assert(nw_max_fixed_dimension <= TORVANE_UNROLL_COUNT,
              "TORVANE_UNROLL must unroll the loops of every fixed dimension whole");

// The default N of an operation whose callers take D at run time: it picks its
// own instance by nw_by_dimension.
constexpr unsigned int nw_dispatch = ~0u;

// f(std::integral_constant<unsigned int, N>{}) with N = D for D in
// NW_FIXED_DIMENSIONS, N = 0 otherwise.
template <class F>
[[gnu::always_inline]] inline void nw_by_dimension(const unsigned int& D, F&& f) {
  switch (D) {
#define NW_DIMENSION_CASE(n)                      \
  case n:                                         \
    f(std::integral_constant<unsigned int, n>{}); \
    break;
    NW_FIXED_DIMENSIONS(NW_DIMENSION_CASE)
#undef NW_DIMENSION_CASE
    default:
      f(std::integral_constant<unsigned int, 0>{});
  }
}

// F(a...) through a call that is never inlined: for a body with D fixed that,
// inlined at a call site, would make it longer than the call costs.
template <auto F, class... A>
[[gnu::noinline]] auto nw_out_of_line(A... a) {
  return F(a...);
}

// out = L^T x.
template <unsigned int N>
[[gnu::always_inline]] inline void nw_Rx(const double* L, const double* x, double* out, const unsigned int D_) {
  const unsigned int D = N > 0 ? N : D_;
  TORVANE_UNROLL
  for (unsigned int a = 0; a < D; ++a) {
    double s = 0.0;
    TORVANE_UNROLL
    for (unsigned int i = a; i < D; ++i) s += L[i - a] * x[i];
    out[a] = s;
    L += D - a;
  }
}

// out = c L x.
template <unsigned int N>
inline void nw_Lx(const double* L, const double* x, const double c, double* out, const unsigned int D_) {
  const unsigned int D = N > 0 ? N : D_;
  double o_fixed[N > 0 ? N : 1];
  double* o = N > 0 ? o_fixed : out;
  TORVANE_UNROLL
  for (unsigned int i = 0; i < D; ++i) o[i] = 0.0;
  TORVANE_UNROLL
  for (unsigned int j = 0; j < D; ++j) {
    const double xj = c * x[j];
    TORVANE_UNROLL
    for (unsigned int i = j; i < D; ++i) o[i] += L[i - j] * xj;
    L += D - j;
  }
  if constexpr (N > 0) {
    TORVANE_UNROLL
    for (unsigned int i = 0; i < D; ++i) out[i] = o[i];
  }
}

// |L^T e|^2.
inline double nw_quad(const double* L, const double* e, const unsigned int& D) {
  double s = 0.0;
  for (unsigned int a = 0; a < D; ++a) {
    double x = 0.0;
    for (unsigned int i = a; i < D; ++i) x += L[i - a] * e[i];
    s += x * x;
    L += D - a;
  }
  return s;
}
