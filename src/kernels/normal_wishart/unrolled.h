#pragma once

#include <cmath>
#include <limits>

#include "kernels/normal_wishart/factor.h"
#include "utils/cholesky.h"

// The triangular products and rank-one updates of the dense kernel's moves
// and scores with the dimension fixed at compile time (D up to 12), their
// loops unrolled whole: for D = 5 the loop counters and branches of the
// run-time loops cost more than the 15 products. Unrolling keeps every
// operation and its order, so the results are those of nw_Rx, nw_Lx and
// chol_update_raw bit for bit; other dimensions take those.

// Calls `fixed<N>(args...)` for D = N up to 12, `generic(args..., D)` otherwise.
#define NW_BY_DIMENSION(D, fixed, generic, ...) \
  switch (D) {                                  \
    case 1: fixed<1>(__VA_ARGS__); break;       \
    case 2: fixed<2>(__VA_ARGS__); break;       \
    case 3: fixed<3>(__VA_ARGS__); break;       \
    case 4: fixed<4>(__VA_ARGS__); break;       \
    case 5: fixed<5>(__VA_ARGS__); break;       \
    case 6: fixed<6>(__VA_ARGS__); break;       \
    case 7: fixed<7>(__VA_ARGS__); break;       \
    case 8: fixed<8>(__VA_ARGS__); break;       \
    case 9: fixed<9>(__VA_ARGS__); break;       \
    case 10: fixed<10>(__VA_ARGS__); break;     \
    case 11: fixed<11>(__VA_ARGS__); break;     \
    case 12: fixed<12>(__VA_ARGS__); break;     \
    default: generic(__VA_ARGS__, D);           \
  }

// out = L^T x (nw_Rx), inline for callers that fix D themselves.
template <unsigned int N>
[[gnu::always_inline]] inline void nw_Rx_inline(const double* L, const double* x, double* out) {
  TORVANE_UNROLL
  for (unsigned int a = 0; a < N; ++a) {
    double s = 0.0;
    TORVANE_UNROLL
    for (unsigned int i = a; i < N; ++i) s += L[i - a] * x[i];
    out[a] = s;
    L += N - a;
  }
}

// The same out of line, for the dispatch by dimension.
template <unsigned int N>
[[gnu::noinline]] void nw_Rx_fixed(const double* L, const double* x, double* out) {
  nw_Rx_inline<N>(L, x, out);
}

inline void nw_Rx_unrolled(const double* L, const double* x, double* out, const unsigned int& D) {
  NW_BY_DIMENSION(D, nw_Rx_fixed, nw_Rx, L, x, out)
}

// out = c L x (nw_Lx).
template <unsigned int N>
[[gnu::noinline]] void nw_Lx_fixed(const double* L, const double* x, const double c, double* out) {
  double o[N];
  TORVANE_UNROLL
  for (unsigned int i = 0; i < N; ++i) o[i] = 0.0;
  TORVANE_UNROLL
  for (unsigned int j = 0; j < N; ++j) {
    const double xj = c * x[j];
    TORVANE_UNROLL
    for (unsigned int i = j; i < N; ++i) o[i] += L[i - j] * xj;
    L += N - j;
  }
  TORVANE_UNROLL
  for (unsigned int i = 0; i < N; ++i) out[i] = o[i];
}

inline void nw_Lx_unrolled(const double* L, const double* x, const double& c, double* out, const unsigned int& D) {
  NW_BY_DIMENSION(D, nw_Lx_fixed, nw_Lx, L, x, c, out)
}

// The rank-one update or downdate of a packed factor by x (chol_update_raw;
// x is overwritten).
template <unsigned int N>
[[gnu::noinline]] void nw_chol_update_fixed(double* L, double* x, const bool up, chol_status& status) {
  status = chol_update_steps<N>(L, x, N, up);
}

inline void nw_chol_update_any(double* L, double* x, const bool up, chol_status& status, const unsigned int& D) {
  status = chol_update_raw(L, x, D, up);
}

inline chol_status nw_chol_update_unrolled(double* L, double* x, const unsigned int& D, const bool& up) {
  chol_status status = chol_status::ok;
  NW_BY_DIMENSION(D, nw_chol_update_fixed, nw_chol_update_any, L, x, up, status)
  return status;
}
