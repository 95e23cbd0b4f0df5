#pragma once

#include <cmath>

// Double-double numbers: an unevaluated sum hi + lo of two doubles with
// |lo| <= ulp(hi) / 2, some 32 significant digits. Used where a computation in
// double precision loses first-order digits that the data hold: the rows of a
// component that mixes groups 1e11 apart differ by 1e11 in some directions and
// by 1 in others, and each rounding of such a row to a double moves its weak
// directions by 1e-5 of their size.
//
// The error-free product uses a fused multiply-add where the target has one in
// hardware (FP_FAST_FMA), and Dekker's splitting otherwise: both give the
// product's rounding error exactly, so results agree across builds wherever
// the compiler does not contract the other expressions.

struct dd {
  double hi = 0.0, lo = 0.0;
};

inline dd dd_two_sum(const double& a, const double& b) {
  const double s = a + b;
  const double bb = s - a;
  return dd{s, (a - (s - bb)) + (b - bb)};
}

inline dd dd_quick_two_sum(const double& a, const double& b) {
  const double s = a + b;
  return dd{s, b - (s - a)};
}

inline dd dd_two_prod(const double& a, const double& b) {
  const double p = a * b;
#ifdef FP_FAST_FMA
  return dd{p, std::fma(a, b, -p)};
#else
  constexpr double split = 134217729.0;  // 2^27 + 1
  const double ca = split * a, cb = split * b;
  const double ah = ca - (ca - a), al = a - ah;
  const double bh = cb - (cb - b), bl = b - bh;
  return dd{p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
#endif
}

inline dd dd_from(const double& a) { return dd{a, 0.0}; }

// a rounded to a double.
inline double dd_value(const dd& a) { return a.hi + a.lo; }

inline dd operator+(const dd& a, const dd& b) {
  dd s = dd_two_sum(a.hi, b.hi);
  const dd t = dd_two_sum(a.lo, b.lo);
  s.lo += t.hi;
  s = dd_quick_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return dd_quick_two_sum(s.hi, s.lo);
}

inline dd operator-(const dd& a) { return dd{-a.hi, -a.lo}; }
inline dd operator-(const dd& a, const dd& b) { return a + (-b); }

inline dd operator*(const dd& a, const dd& b) {
  dd p = dd_two_prod(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return dd_quick_two_sum(p.hi, p.lo);
}

inline dd operator*(const dd& a, const double& b) {
  dd p = dd_two_prod(a.hi, b);
  p.lo += a.lo * b;
  return dd_quick_two_sum(p.hi, p.lo);
}

inline dd operator/(const dd& a, const dd& b) {
  const double q1 = a.hi / b.hi;
  dd r = a - b * q1;
  const double q2 = r.hi / b.hi;
  r = r - b * q2;
  const double q3 = r.hi / b.hi;
  return dd_quick_two_sum(q1, q2) + dd_from(q3);
}

// Square root of a >= 0 (one Newton step from the double root).
inline dd dd_sqrt(const dd& a) {
  if (!(a.hi > 0.0)) return dd{a.hi == 0.0 ? 0.0 : std::sqrt(a.hi), 0.0};
  const double x = 1.0 / std::sqrt(a.hi);
  const double ax = a.hi * x;
  const dd sq = dd_two_prod(ax, ax);
  const double corr = ((a - sq).hi) * (x * 0.5);
  return dd_two_sum(ax, corr);
}

// log(a) of a > 0, to double precision.
inline double dd_log(const dd& a) { return std::log(a.hi) + std::log1p(a.lo / a.hi); }

inline bool dd_finite(const dd& a) { return std::isfinite(a.hi) && std::isfinite(a.lo); }
