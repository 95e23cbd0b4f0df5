#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <vector>

#include "kernels/mgauss_shared.h"
#include "kernels/normal_wishart/component.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "kernels/normal_wishart/terms.h"
#include "kernels/normal_wishart/units.h"
#include "utils/cholesky.h"
#include "utils/dd_matrix.h"
#include "utils/random.h"
#include "utils/interrupt.h"
#include "utils/utils.h"

// Component parameters drawn from their full conditionals given the
// allocation: the parameter draws a fit returns and, with a sampled baseline,
// the auxiliary draws of the baseline update.

// With a sampled baseline the component parameters are drawn from what each
// component holds, in double-double (the auxiliary draws of the baseline update
// and the draws a fit returns alike): the factor L of A^-1 (A = B0 + S), in the
// rotation form from its root, and the whitened prior-mean term v = |v| u,
// gain g = 1 / sqrt(1 + |v|^2), of B^-1 = L (I - (1 - g^2) u u^T) L^T. So
// F = L G, G = I - (1 - g) u u^T (G^2 is the middle factor), F F^T = B^-1, is
// a factor of B^-1 that keeps its weak direction (g^2 of L's, along L^-T u)
// however far the component lies from mu0 or however ill-conditioned the
// drawn B0, where forming B0 + S in double precision failed outright or a
// dense factor of B^-1 kept that direction only to eps |v|. The draws are
// Prec = M M^T with M = F A (A the Bartlett matrix, as rWish draws it), and
// mu = m + M^-T z / sqrt(kappa), kept as mu - mu0 apart from mu0.
struct nw_aux_draw {
  dd_matrix M;           // Prec = M M^T
  std::vector<dd> dmu;   // mu - mu0
  arma::Mat<double> A;   // the random numbers drawn: the Bartlett matrix
  arma::Col<double> z;   // and the normals of mu
};
// The parts L, u and g of the factor F = L G of B^-1 that a component holds.
struct nw_factor_parts {
  dd_matrix L;           // lower, L L^T = A^-1
  std::vector<dd> u;     // unit direction of v (empty where v = 0)
  dd one_minus_g, gain_inverse_less_one;  // 1 - g and 1 / g - 1
};

// The parts of slot s's factor, read from L_k (or its root in the rotation
// form) and its statistics.
template <class K>
inline nw_factor_parts nw_factor_parts_of(const K& k, const nw_slot& s) {
  const unsigned int D = k.D;
  nw_factor_parts h;
  double hld = 0.0;
  if (*s.rotation_form) {
    if (!nw_inverse_from_root_dd(s.root, D, h.L, hld)) nw_build_error(nw_build::out_of_range);
  } else {
    h.L = dd_unpack_lower(s.chol, D);
  }
  const double n = *s.size;
  if (!(n > 0.0)) return h;
  // v = sqrt(c) L^T w, w = ybar - mu0, taken afresh in double-double from the L
  // just read: the scores' direction of v, rounded to doubles, lies some eps
  // off this L's, and F F^T would then be off by eps |v| of itself across the
  // weak direction (1e-5 at |v| = 1e11).
  std::vector<dd> x(D);
  double top = 0.0;
  for (unsigned int j = 0; j < D; ++j) {
    dd t;
    for (unsigned int i = j; i < D; ++i)
      t = t + h.L(i, j) * (dd_two_sum(s.origin[i], -k.mu0[i]) + dd{s.ybar[i], s.ybar_lo[i]});
    x[j] = t;
    top = std::max(top, std::fabs(t.hi));
  }
  if (!(top > 0.0) || !std::isfinite(top)) return h;
  const double scale = std::ldexp(1.0, -std::ilogb(top));  // exact: |x| without overflow
  dd xx;
  for (unsigned int j = 0; j < D; ++j) xx = xx + dd_square(x[j] * scale);
  const dd norm_scaled = dd_sqrt(xx);
  h.u.resize(D);
  for (unsigned int j = 0; j < D; ++j) h.u[j] = (x[j] * scale) / norm_scaled;
  // |v| = sqrt(lambda0 n / kappa) |x|; g = 1 / sqrt(1 + |v|^2)
  const dd v = dd_sqrt(dd_from(k.lambda0) * dd_from(n) / dd_from(*s.lambda)) * norm_scaled * (1.0 / scale);
  const dd one = dd_from(1.0);
  if (v.hi < 1e100) {
    const dd root = dd_sqrt(one + v * v);
    h.one_minus_g = one - one / root;
    h.gain_inverse_less_one = root - one;
  } else {
    h.one_minus_g = one - one / v;
    h.gain_inverse_less_one = v - one;
  }
  return h;
}

// F = L G as a full matrix.
inline dd_matrix nw_factor_matrix(const nw_factor_parts& h) {
  dd_matrix F = h.L;
  if (h.u.empty()) return F;
  const unsigned int D = F.rows;
  std::vector<dd> Lu(D);
  for (unsigned int i = 0; i < D; ++i) {
    dd t;
    for (unsigned int j = 0; j <= i; ++j) t = t + h.L(i, j) * h.u[j];
    Lu[i] = t * h.one_minus_g;
  }
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = 0; i < D; ++i) F(i, j) = F(i, j) - Lu[i] * h.u[j];
  return F;
}

// The draws of one component from the parts of its factor (see
// nw_factor_parts): the Bartlett matrix, then D standard normals, as rWish and
// rmvnorm take them.
template <class K>
inline void nw_draw_from_factor_parts(const K& k, const nw_slot& s, nw_aux_draw& out) {
  const unsigned int D = k.D;
  const nw_factor_parts h = nw_factor_parts_of(k, s);
  out.A = bartlett_draw(*s.dof, D);
  const arma::Mat<double>& A = out.A;
  const dd_matrix F = nw_factor_matrix(h);
  // M = F A, A lower triangular
  out.M = dd_matrix(D, D);
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = 0; i < D; ++i) {
      dd t;
      for (unsigned int q = j; q < D; ++q) t = t + F(i, q) * A(q, j);
      out.M(i, j) = t;
    }
  out.z = standard_normal_draws(D);
  const arma::Col<double>& z = out.z;
  // M^-T z = L^-T G^-1 A^-T z, G^-1 = I + (1 / g - 1) u u^T
  std::vector<dd> e(D);
  for (unsigned int i = 0; i < D; ++i) e[i] = dd_from(z[i]);
  dd_solve_lower_transposed(A.memptr(), D, e);
  if (!h.u.empty()) {
    dd a;
    for (unsigned int i = 0; i < D; ++i) a = a + h.u[i] * e[i];
    a = a * h.gain_inverse_less_one;
    for (unsigned int i = 0; i < D; ++i) e[i] = e[i] + a * h.u[i];
  }
  dd_triangular_solve(h.L, true, true, e);
  // mu - mu0 = (n / kappa) (ybar - mu0) + M^-T z / sqrt(kappa)
  const dd kappa = dd_from(*s.lambda);
  const dd pull = dd_from(*s.size) / kappa, spread = dd_sqrt(dd_from(1.0) / kappa);
  out.dmu.resize(D);
  for (unsigned int i = 0; i < D; ++i) {
    const dd w = dd_two_sum(s.origin[i], -k.mu0[i]) + dd{s.ybar[i], s.ybar_lo[i]};
    out.dmu[i] = pull * w + spread * e[i];
  }
}

// A draw kept by factors (nw_draw_from_factor_parts) as slot j of the
// parameter draw: mu and Prec = M M^T rounded to doubles.
template <class K>
inline void nw_store_draw(const K& k, const nw_aux_draw& d, const unsigned int& j, arma::Cube<double>& Prec,
                          arma::Mat<double>& mu) {
  const unsigned int D = k.D;
  for (unsigned int i = 0; i < D; ++i) mu(i, j) = (dd_from(k.mu0[i]) + d.dmu[i]).hi;
  for (unsigned int c = 0; c < D; ++c)
    for (unsigned int i = c; i < D; ++i) {
      dd t;
      for (unsigned int q = 0; q < D; ++q) t = t + d.M(i, q) * d.M(c, q);
      Prec(i, c, j) = Prec(c, i, j) = t.hi + t.lo;
    }
}

// Whether a component's draws take the parts of the factor it holds
// (nw_draw_from_factor_parts): every one under a sampled baseline (whose B0 is
// held only by its root); with fixed hyperparameters, one in the rotation form
// (an empty one among them where B0 alone takes it), or one whose whitened
// offset from mu0 |v| = sqrt(1 / g^2 - 1) exceeds 1e4 (its gain g below
// nw_dense_draw_min_gain), where a dense factor of B^-1 keeps its weak
// direction only to some 1e-14 |v| of itself (5e-5 at 1e13 from mu0).
// Elsewhere the dense factor is exact to a few eps, and the draws take it
// (rWish_factor, rmvnorm_upper): kept so that the recorded fits repeat.
constexpr double nw_dense_draw_min_gain = 1e-4;
template <class K>
inline bool nw_draws_take_factor_parts(const K& k, const nw_slot& s) {
  return k.hyperpar_baseline || *s.rotation_form || *s.pm_gain < nw_dense_draw_min_gain;
}

// Prec_j ~ Wishart(nu_j, B_j^-1) and mu_j ~ N(m_j, (kappa_j Prec_j)^-1) for
// slots 0..S-1 in order: from the lower factor of B_j^-1 that
// nw_posterior_factor builds, and mu_j with the Wishart draw's own factor
// (Prec_j = M M^T, M lower triangular with a positive diagonal, so M^T is the
// Cholesky factor of Prec_j), which keeps a weak direction of Prec_j that the
// formed matrix, factorised again, would lose; from the parts of the factor
// the component holds where nw_draws_take_factor_parts says so.
// `slot_of(j)` gives the storage of slot j of the kernel k.
template <class K, class Slots>
inline void nw_draw_components(const K& k, Slots&& slot_of, const unsigned int& S, arma::Cube<double>& Prec,
                               arma::Mat<double>& mu) {
  const unsigned int D = k.D;
  Prec.set_size(D, D, S);
  mu.set_size(D, S);
  interrupt_poll poll;
  nw_aux_draw d;
  for (unsigned int j = 0; j < S; ++j) {
    const nw_slot s = slot_of(j);
    if (nw_draws_take_factor_parts(k, s)) {
      nw_draw_from_factor_parts(k, s, d);
      nw_store_draw(k, d, j, Prec, mu);
      poll.tick(D * D);
      continue;
    }
    arma::Col<double> L(k.n_packed);
    nw_posterior_factor(k, s, L.memptr());
    arma::Col<double> m(D);
    for (unsigned int i = 0; i < D; ++i) m[i] = s.origin[i] + s.mean[i];
    const arma::Mat<double> M = rWish_factor(*s.dof, L, D);
    Prec.slice(j) = lower_outer(M);
    mu.col(j) = rmvnorm_upper(m, arma::Mat<double>(std::sqrt(*s.lambda) * M.t()));
    poll.tick(D * D);
  }
}

// The draws in the data's own units (units.h): mu and a sampled mu0 by T^-1,
// Prec by T on both sides, a sampled B0 by T^-1 on both sides, all exact.
template <class K, class Slots>
inline void nw_save_parameters(const K& k, Slots&& slot_of, Rcpp::List& draw, Rcpp::List& out,
                               const unsigned int& S) {
  arma::Cube<double> Prec;
  arma::Mat<double> mu;
  nw_draw_components(k, slot_of, S, Prec, mu);
  const nw_units& u = k.units;
  if (u.active)
    for (unsigned int j = 0; j < S; ++j) {
      mu.col(j) = u.point_out(mu.col(j));
      Prec.slice(j) = u.precision_out(Prec.slice(j));
    }
  draw.push_back(Rcpp::wrap(mu), "mu");
  draw.push_back(Rcpp::wrap(Prec), "Prec");
  finish_mgauss_draw(k, u.point_out(k.mu0), draw, out, {{"lambda0", k.lambda0}, {"alpha0", k.alpha0}},
                     {{"B0", Rcpp::wrap(u.scale_out(k.B0))}});
}
