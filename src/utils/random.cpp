#include "utils/random.h"
#include "utils/categorical.h"
#include "utils/cholesky.h"

#include <cmath>

arma::Col<unsigned int> urn(const unsigned int& n, const double& alpha, const double& delta) {
  // No items, no components: the empty partition.
  if (n == 0) return arma::Col<unsigned int>();
  std::vector<unsigned int> sizes;
  std::vector<double> w;
  sizes.reserve(n);
  w.reserve(static_cast<std::size_t>(n) + 1);
  sizes.push_back(1);
  unsigned int K = 1;
  w.push_back(std::log(1.0 - delta));
  w.push_back(std::log(alpha + delta));
  for (unsigned int item = 1; item < n; ++item) {
    const unsigned int e = gumbel_max(w, K);
    if (e == K) {
      ++K;
      sizes.push_back(1);
      w[e] = std::log(1.0 - delta);
      w.push_back(std::log(alpha + static_cast<double>(K) * delta));
    } else {
      ++sizes[e];
      w[e] = std::log(static_cast<double>(sizes[e]) - delta);
    }
  }
  return arma::Col<unsigned int>(sizes);
}

arma::Col<unsigned int> urn(const unsigned int& n, const arma::Col<double>& alpha) {
  const arma::uword K = alpha.n_elem;
  arma::Col<double> w(K);
  for (arma::uword k = 0; k < K; ++k) w[k] = std::log(Rf_rgamma(alpha[k], 1.0));
  // category -> position in order of first appearance (-1: not seen yet)
  std::vector<long long> position(K, -1);
  std::vector<unsigned int> counts;
  for (unsigned int item = 0; item < n; ++item) {
    const unsigned int e = gumbel_max(w);
    if (position[e] < 0) {
      position[e] = static_cast<long long>(counts.size());
      counts.push_back(0);
    }
    ++counts[static_cast<std::size_t>(position[e])];
  }
  return arma::Col<unsigned int>(counts);
}

arma::Col<double> rdirichlet(const arma::Col<double>& alpha) {
  const arma::uword n = alpha.n_elem;
  arma::Col<double> g(n);
  double total = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    g[i] = Rf_rgamma(alpha[i], 1.0);
    total += g[i];
  }
  g /= total;
  return g;
}

arma::Col<double> rdirichlet(const std::vector<double>& sizes, const double& alpha,
                             const double& delta) {
  const std::size_t K = sizes.size();
  arma::Col<double> g(K + 1);
  double total = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    g[k] = Rf_rgamma(sizes[k] - delta, 1.0);
    total += g[k];
  }
  g[K] = Rf_rgamma(alpha + static_cast<double>(K) * delta, 1.0);
  total += g[K];
  g /= total;
  return g;
}

namespace {

// Upper factor R of Q (R^T R = Q), computed before any draw so that a failing
// factorisation consumes no random number.
inline arma::Mat<double> upper_factor(const arma::Mat<double>& Q) {
  return arma::chol(Q);
}

inline arma::Col<double> standard_normals(const arma::uword n) {
  arma::Col<double> z(n);
  for (arma::uword i = 0; i < n; ++i) z[i] = Rf_rnorm(0.0, 1.0);
  return z;
}

// Lower-triangular Bartlett matrix: column by column, the chi-square diagonal
// (nu - i degrees of freedom in column i) first, then the normals below it.
arma::Mat<double> bartlett(const double& nu, const arma::uword d) {
  // Degrees of freedom at or below d - 1 give a zero or NaN diagonal, i.e. a
  // singular or meaningless draw; refuse them before drawing anything.
  if (!(nu > static_cast<double>(d) - 1.0))
    Rcpp::stop("Wishart degrees of freedom must exceed the dimension minus one.");
  arma::Mat<double> A(d, d, arma::fill::zeros);
  for (arma::uword i = 0; i < d; ++i) {
    A(i, i) = std::sqrt(Rf_rchisq(nu - static_cast<double>(i)));
    for (arma::uword j = i + 1; j < d; ++j) A(j, i) = Rf_rnorm(0.0, 1.0);
  }
  return A;
}

}  // namespace

namespace {
// Triangular solves with a factor that has a positive diagonal: back substitution
// is exact enough however ill-conditioned the factor (a precision whose scales
// differ by 1e100 across coordinates, say), so the condition estimate, its console
// warning and its least-squares fallback are skipped. Well-conditioned factors get
// the same numbers either way.
template <class T>
arma::Col<double> triangular_solve(const T& R, const arma::Col<double>& b) {
  return arma::solve(R, b, arma::solve_opts::fast);
}
}  // namespace

arma::Mat<double> bartlett_draw(const double& nu, const unsigned int& d) { return bartlett(nu, d); }

arma::Col<double> standard_normal_draws(const unsigned int& n) { return standard_normals(n); }

arma::Col<double> rmvnorm_upper(const arma::Col<double>& mu, const arma::Mat<double>& R) {
  return mu + upper_solve(R, standard_normals(R.n_rows));
}

arma::Col<double> rmvnorm(const arma::Col<double>& mu, const arma::Mat<double>& Q) {
  return rmvnorm_upper(mu, upper_factor(Q));
}

arma::Col<double> rmvnorm2(const arma::Col<double>& b, const arma::Mat<double>& Q) {
  return rmvnorm2_upper(b, upper_factor(Q));
}

arma::Col<double> rmvnorm2_upper(const arma::Col<double>& b, const arma::Mat<double>& R) {
  const arma::Col<double> z = standard_normals(R.n_rows);
  const arma::Col<double> u = triangular_solve(arma::trimatl(R.t()), b);
  const arma::Col<double> m = triangular_solve(arma::trimatu(R), u);
  const arma::Col<double> v = triangular_solve(arma::trimatu(R), z);
  return m + v;
}

arma::Mat<double> rWish_factor(const double& nu, const arma::Col<double>& L, const unsigned int& d) {
  const arma::Mat<double> Lm = unvec(L, d);
  const arma::Mat<double> A = bartlett(nu, d);
  return lower_product(Lm, A);
}

arma::Mat<double> rWish(const double& nu, const arma::Col<double>& L, const unsigned int& d) {
  return lower_outer(rWish_factor(nu, L, d));
}

arma::Mat<double> rWish(const double& nu, const arma::Mat<double>& S, arma::Mat<double>* factor) {
  // L = the lower factor of S^-1, before any draw. The general inverse of a symmetric
  // S is symmetric only up to rounding; the lower factorisation reads the lower
  // triangle alone, so mirroring it gives the same factor without the library's
  // asymmetry warning. (A non-finite inverse is not factorised: the library's
  // symmetry test reads Inf - Inf as asymmetric.)
  arma::Mat<double> Sinv, L;
  const bool direct = arma::inv(Sinv, S) && Sinv.is_finite() && arma::chol(L, arma::symmatl(Sinv), "lower");
  // An S too ill-conditioned for its computed inverse to be positive definite (or
  // finite) is factorised itself.
  if (!direct && !lower_factor_of_inverse(S, L))
    Rcpp::stop("The inverse scale matrix of a Wishart draw must be symmetric positive definite with an inverse "
               "within double range; it is singular or too close to it.");
  const arma::Mat<double> A = bartlett(nu, S.n_cols);
  const arma::Mat<double> M = L * A;
  if (factor != nullptr) *factor = M;
  return M * M.t();
}
