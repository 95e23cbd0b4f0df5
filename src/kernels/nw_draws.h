#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <vector>

#include "kernels/mgauss_shared.h"
#include "kernels/nw_component.h"
#include "utils/cholesky.h"
#include "utils/interrupt.h"
#include "utils/utils.h"

// Component parameters drawn from their full conditionals given the
// allocation: the auxiliary draws of the baseline update and the parameter
// draws a fit returns.

// Prec_s ~ Wishart(nu_s, B_s^-1) and mu_s ~ N(m_s, (kappa_s Prec_s)^-1) for
// slots 0..S-1 in order: the component parameters given the allocation. A
// precision can have directions far weaker than others: a prior mean far from
// the data, or a sampled B0 on the data's scale in some directions and near
// its prior in others, leave some 1e12 to 1e16 and more between them. The
// formed matrix cannot keep such a direction, and factorising it again fails
// or loses it. So mu_s is drawn with the Wishart draw's own factor: Prec_s =
// M M^T with M lower triangular and a positive diagonal, so M^T is the
// Cholesky factor of Prec_s. M is kept in `factor[s]` for quadratic forms in
// Prec_s.
// `slot_of(s)` gives the storage of slot s of the kernel k.
template <class K, class Slots>
inline void nw_draw_components(const K& k, Slots&& slot_of, const unsigned int& S, arma::Cube<double>& Prec,
                               arma::Mat<double>& mu, std::vector<arma::Mat<double>>& factor) {
  const unsigned int D = k.D;
  Prec.set_size(D, D, S);
  mu.set_size(D, S);
  factor.assign(S, arma::Mat<double>());
  interrupt_poll poll;
  for (unsigned int s = 0; s < S; ++s) {
    const nw_slot sl = slot_of(s);
    arma::Col<double> L(k.n_packed);
    nw_posterior_factor(k, sl, L.memptr());
    arma::Col<double> m(D);
    for (unsigned int i = 0; i < D; ++i) m[i] = sl.origin[i] + sl.mean[i];
    factor[s] = rWish_factor(*sl.dof, L, D);
    const arma::Mat<double>& M = factor[s];
    Prec.slice(s) = lower_outer(M);
    mu.col(s) = rmvnorm_upper(m, arma::Mat<double>(std::sqrt(*sl.lambda) * M.t()));
    poll.tick(D * D);
  }
}

template <class K, class Slots>
inline void nw_save_parameters(const K& k, Slots&& slot_of, Rcpp::List& draw, Rcpp::List& out,
                               const unsigned int& S) {
  arma::Cube<double> Prec;
  arma::Mat<double> mu;
  std::vector<arma::Mat<double>> factor;
  nw_draw_components(k, slot_of, S, Prec, mu, factor);
  draw.push_back(Rcpp::wrap(mu), "mu");
  draw.push_back(Rcpp::wrap(Prec), "Prec");
  finish_mgauss_draw(k, draw, out, {{"lambda0", k.lambda0}, {"alpha0", k.alpha0}}, {{"B0", Rcpp::wrap(k.B0)}});
}
