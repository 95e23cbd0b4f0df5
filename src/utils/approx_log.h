#pragma once
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// A logarithm with a proven error bound, for decisions that only need to know which
// of several numbers is the largest (certified_argmax in categorical.h). Inline,
// without branches, divisions or calls, so that loops over components vectorise.
//
// For a positive normal x = 2^k m with m in [sqrt(1/2), sqrt(2)) and f = m - 1,
//   log x = k log 2 + f Q(f),
// where Q is the minimax cubic for log1p(f) / f on [sqrt(1/2) - 1, sqrt(2) - 1] in
// relative error (Remez exchange). The error ratio Q(f) f / log1p(f) - 1 was
// evaluated in long double on a grid of spacing 3.6e-9 over the whole interval: at
// most 3.5075e-4 in size, with slopes below 0.02, so between grid points it cannot
// exceed 3.508e-4. m - 1 is exact (Sterbenz), so near x = 1 the error stays relative
// to log x; for k != 0, |log m| <= log(2) / 2 <= |log x|. With the roundings of the
// evaluation (below 1e-15 relative) this gives, for every positive normal x,
//   |approx_log(x) - log(x)| <= approx_log_rel_error * min(|log x|, log(2) / 2)
//                               + 2^-50 |log x|,
// the last term covering the product k log 2 and the final sum. A cubic is crude
// on purpose: the certified draws only need the error to be known, and a cruder
// approximation only makes their exact fallback slightly more frequent.
//
// Not for zero, subnormal, infinite or NaN arguments: callers screen them out.
// ---------------------------------------------------------------------------

// Loops meant to be vectorised carry OpenMP's simd directive, honoured where the
// compiler supports OpenMP (src/Makevars passes R's OpenMP flag; no thread is started);
// elsewhere they stay plain loops.
#if defined(_OPENMP)
#define TORVANE_PRAGMA(x) _Pragma(#x)
#define TORVANE_SIMD_LOOP(...) TORVANE_PRAGMA(omp simd __VA_ARGS__)
#else
#define TORVANE_SIMD_LOOP(...)
#endif

constexpr double approx_log_rel_error = 3.6e-4;

inline double approx_log(const double& x) {
  std::uint64_t ix;
  std::memcpy(&ix, &x, sizeof ix);
  // t holds k + 1023 in its exponent field (0x3fe6a09e667f3bcd is sqrt(1/2)); m keeps
  // x's mantissa with the exponent that puts it in [sqrt(1/2), sqrt(2)); k becomes a
  // double without an integer conversion, from the low bits of 2^52 + k + 1023.
  // Unsigned, wrapping arithmetic only.
  const std::uint64_t t = ix + (0x3ff0000000000000ULL - 0x3fe6a09e667f3bcdULL);
  const std::uint64_t mbits = ix - (t & 0xfff0000000000000ULL) + 0x3ff0000000000000ULL;
  const std::uint64_t ebits = (t >> 52) | 0x4330000000000000ULL;
  double m, e;
  std::memcpy(&m, &mbits, sizeof m);
  std::memcpy(&e, &ebits, sizeof e);
  const double k = e - 4503599627371519.0;  // 2^52 + 1023
  const double f = m - 1.0;
  const double f2 = f * f;
  const double q = (0.99970568370231927 + -0.50204439099520115 * f) +
                   f2 * (0.35438725843765118 + -0.22719338559182989 * f);
  return k * 0.6931471805599453 + f * q;
}
