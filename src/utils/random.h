#pragma once
#include <RcppArmadillo.h>

#include <vector>

// ---------------------------------------------------------------------------
// Urns, Dirichlet, multivariate normal and Wishart draws from R's generator.
// ---------------------------------------------------------------------------

// Component sizes of n items under a Pitman-Yor urn, in order of creation.
// n = 0 gives the empty partition (no component, no draw).
arma::Col<unsigned int> urn(const unsigned int& n, const double& alpha, const double& delta);

// Counts of the categories drawn for n items with Gamma(alpha_k, 1) weights,
// in order of first appearance.
arma::Col<unsigned int> urn(const unsigned int& n, const arma::Col<double>& alpha);

// Dirichlet(alpha) draw.
arma::Col<double> rdirichlet(const arma::Col<double>& alpha);

// Pitman-Yor weights: K occupied components, then the unoccupied rest.
arma::Col<double> rdirichlet(const std::vector<double>& sizes, const double& alpha,
                             const double& delta);

// Normal draw N(mu, Q^-1) given the precision Q.
arma::Col<double> rmvnorm(const arma::Col<double>& mu, const arma::Mat<double>& Q);

// The same draw given an upper-triangular factor R of the precision (R^T R = Q,
// positive diagonal), for callers that hold the factor but not a Q that could be
// factorised again.
arma::Col<double> rmvnorm_upper(const arma::Col<double>& mu, const arma::Mat<double>& R);

// Normal draw in canonical form N(Q^-1 b, Q^-1).
arma::Col<double> rmvnorm2(const arma::Col<double>& b, const arma::Mat<double>& Q);

// The same draw given an upper-triangular factor R of Q (R^T R = Q, positive
// diagonal).
arma::Col<double> rmvnorm2_upper(const arma::Col<double>& b, const arma::Mat<double>& R);

// The lower-triangular Bartlett matrix A of a Wishart(nu, I) draw A A^T of
// order d (column by column: the chi-square diagonal, then the normals below
// it), for callers that apply their own factor of the scale matrix.
arma::Mat<double> bartlett_draw(const double& nu, const unsigned int& d);

// n standard normal draws.
arma::Col<double> standard_normal_draws(const unsigned int& n);

// Wishart(nu, L L^T) from a packed lower factor L of order d (Bartlett).
arma::Mat<double> rWish(const double& nu, const arma::Col<double>& L, const unsigned int& d);

// The same draw as its lower-triangular factor M (the draw is M M^T, with the
// same random numbers): for callers that need the draw's factor accurately
// where M M^T is too ill-conditioned to factorise again.
arma::Mat<double> rWish_factor(const double& nu, const arma::Col<double>& L, const unsigned int& d);

// Wishart(nu, S^-1) from an inverse scale S. When `factor` is given it receives the
// draw's lower-triangular factor M (the draw is M M^T), for callers that need an
// accurate factor of a draw too ill-conditioned to factorise again.
arma::Mat<double> rWish(const double& nu, const arma::Mat<double>& S, arma::Mat<double>* factor = nullptr);
