// Data sets simulated from the mixture models the package fits, with their true
// groups. Every random number comes from R's generator, in a fixed order:
// concentration, discount, partition, baseline hyperparameters, then block by block
// the group's parameters followed by its observations.
#include "posterior/posterior.h"
#include "posterior/common.h"
#include "config/readers.h"
#include "config/specification.h"
#include "utils/cholesky.h"
#include "utils/random.h"
#include "utils/warning.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string num(const double& x) { return format_number(x); }

// Three significant digits: enough to show which drawn value is extreme.
std::string drawn_num(const double& x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", x);
  return buf;
}

// A D-vector setting: at least D finite entries (exactly D when `exact`).
void require_vector(const arma::Col<double>& v, const unsigned int& D, const bool& exact, const char* key,
                    const char* what) {
  if (v.n_elem < D || (exact && v.n_elem != D))
    Rcpp::stop(std::string("'") + key + "' (" + what + ") must hold " + (exact ? "" : "at least ") +
               std::to_string(D) + " entries (D); it has " + std::to_string(v.n_elem) + ".");
  for (unsigned int j = 0; j < D; ++j) require_finite(v[j], key, what);
}

// A D x D scale matrix: finite, symmetric and positive definite (refused as a
// fit refuses one that is not).
void require_scale_matrix(const arma::Mat<double>& S, const unsigned int& D, const char* key,
                          const char* what) {
  const std::string head = std::string("'") + key + "' (" + what + ") must be a symmetric positive definite " +
                           std::to_string(D) + " x " + std::to_string(D) + " matrix";
  if (S.n_rows != D || S.n_cols != D)
    Rcpp::stop(head + "; it is " + std::to_string(S.n_rows) + " x " + std::to_string(S.n_cols) + ".");
  if (!S.is_finite()) Rcpp::stop(head + "; it holds values that are not finite.");
  const double tol = 1e-10 * arma::abs(S).max();
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j + 1; i < D; ++i)
      if (std::fabs(S(i, j) - S(j, i)) > tol) Rcpp::stop(head + "; it is not symmetric.");
  // The upper factorisation reads the upper triangle alone; mirroring it keeps a
  // matrix that is symmetric within the tolerance above from drawing the library's
  // asymmetry warning.
  arma::Mat<double> R;
  if (!arma::chol(R, arma::symmatu(S))) nw_refuse_not_positive_definite(key);
}

// A count drawn by R's generator as a double, kept only when 32 bits hold it.
unsigned int drawn_count(const double& v, const char* what, const char* remedy) {
  if (!(v >= 0.0 && v < 4294967296.0))
    Rcpp::stop(std::string("A simulated ") + what + " is " + num(v) + ", which an unsigned 32-bit count cannot hold; " +
               remedy);
  return static_cast<unsigned int>(v);
}

// x solving U x = z for an upper-triangular U, by back substitution.
void back_substitute(const arma::Mat<double>& U, arma::Col<double>& x) {
  const arma::uword D = U.n_rows;
  for (arma::uword jj = D; jj-- > 0;) {
    double s = x[jj];
    for (arma::uword l = jj + 1; l < D; ++l) s -= U.at(jj, l) * x[l];
    x[jj] = s / U.at(jj, jj);
  }
}

void standard_normals(arma::Col<double>& z) {
  for (arma::uword j = 0; j < z.n_elem; ++j) z[j] = Rf_rnorm(0.0, 1.0);
}

// Walks the observations block by block: the parameters of a block are drawn when it
// begins (block 1 before the first observation, also when there is none), then each
// observation of it. Labels are the block numbers 1, 2, ...
template <class Block, class Obs>
arma::Col<unsigned int> simulate_blocks(const arma::Col<unsigned int>& sizes, const unsigned int& n,
                                        Block new_block, Obs observe) {
  arma::Col<unsigned int> groups(n);
  unsigned int b = 0;  // 0-based block
  std::uint64_t end = sizes.n_elem > 0 ? sizes[0] : 0;
  new_block();
  for (unsigned int i = 0; i < n; ++i) {
    if (i == end) {
      ++b;
      end += sizes[b];
      new_block();
    }
    observe(i);
    groups[i] = b + 1;
  }
  return groups;
}

// Labels of the blocks alone, for the kernels without data.
arma::Col<unsigned int> block_labels(const arma::Col<unsigned int>& sizes, const unsigned int& n) {
  return simulate_blocks(sizes, n, [] {}, [](unsigned int) {});
}

const char* const fixed_baseline_remedy =
    "; use a larger 'alpha0' or 'lambda0' (or hyperpriors that keep them away from 0).";

// `remedy` completes the message: what to change, which depends on whether the
// baseline was given or drawn from its hyperpriors.
void require_finite_data(const double* y, const std::size_t len, const unsigned int& n,
                         const std::string& remedy = fixed_baseline_remedy) {
  for (std::size_t i = 0; i < len; ++i) {
    if (!std::isfinite(y[i]))
      Rcpp::stop("The simulated observation " + std::to_string(i % n + 1) + " is not finite (" + num(y[i]) +
                 "): the priors of the component parameters are too diffuse for double precision" + remedy);
  }
}

// With a sampled baseline the values the user gave were replaced by draws, so the
// remedy lies in the hyperpriors' arguments: the message names them, with the values
// drawn, and says which way to move them. Gamma shapes below 1 pile the draws up at 0,
// where a precision factor lambda0 or the shape alpha0 of the component precisions
// makes the component parameters too diffuse.
const char* const gamma_shape_note = "shapes of 1 or more keep the draws away from 0";

std::string drawn_baseline(const std::string& values, const std::string& advice) {
  return ". The baseline was drawn from its hyperpriors (" + values + "); " + advice;
}

std::string drawn_lambda0(const double& lambda0) { return "lambda0 = " + drawn_num(lambda0) + " from Gamma(L1, L2)"; }

// Known variances: only the precision factor of the means was drawn.
std::string drawn_lambda0_remedy(const double& lambda0) {
  return drawn_baseline(drawn_lambda0(lambda0), "a lambda0 near 0 makes them so: use a larger 'L1' or a smaller 'L2' (" +
                                                    std::string(gamma_shape_note) + ").");
}

// Unknown variances, with precisions ~ Gamma(alpha0, beta0): a large beta0 also spreads them.
std::string drawn_gamma_remedy(const double& alpha0, const double& beta0, const double& lambda0) {
  return drawn_baseline("alpha0 = " + drawn_num(alpha0) + " from Gamma(A1, A2), beta0 = " + drawn_num(beta0) +
                            " from Gamma(B1, B2), " + drawn_lambda0(lambda0),
                        "an alpha0 or lambda0 near 0, or a large beta0, makes them so: use a larger 'A1' or 'L1', or "
                        "a smaller 'A2' or 'L2' (" + std::string(gamma_shape_note) + "), or a larger 'B2'.");
}

// Unstructured covariances: precisions ~ Wishart(alpha0, inv(B0)), inv(B0) ~ Wishart(nu0, inv(Psi0)).
std::string drawn_wishart_remedy(const double& lambda0, const double& alpha0_minus_D) {
  return drawn_baseline(drawn_lambda0(lambda0) + ", alpha0 - D = " + drawn_num(alpha0_minus_D) +
                            " from Gamma(A1, A2), inv(B0) from Wishart(nu0, inv(Psi0))",
                        "a lambda0 near 0, or a nearly singular inv(B0) (large covariances), makes them so: use a "
                        "larger 'L1' or a smaller 'L2' (" + std::string(gamma_shape_note) +
                            "), or a larger 'nu0' (well above D - 1) or a smaller 'Psi0'.");
}

}  // namespace

Rcpp::List generate_data(const unsigned int& n, const unsigned int& K,
                         const Rcpp::Nullable<Rcpp::List>& model_in, const unsigned int& D,
                         const double& mean_trials) {
  const Rcpp::List model = model_in.isNull() ? default_model_spec() : Rcpp::List(model_in.get());

  // ---- common settings
  std::string kernel;
  assign_str(kernel, model, "kernel", "Gaussian");
  bool ha = false, hd = false, hb = false;
  assign_bool(ha, model, "hyperpar_alpha", false);
  assign_bool(hd, model, "hyperpar_delta", false);
  assign_bool(hb, model, "hyperpar_baseline", false);
  arma::Col<double> alpha_vec;
  double alpha = 1.0, delta = 0.0;
  if (K > 0)
    assign_vec(alpha_vec, model, "alpha", arma::Col<double>(K, arma::fill::ones));
  else
    assign_double(alpha, model, "alpha", 1.0);
  assign_double(delta, model, "delta", 0.0);
  double a0 = 0.0, b0 = 0.0, lwr_bound = 0.0, upr_bound = 1.0;
  if (ha) {
    assign_double(a0, model, "a0", K > 0 ? 0.1 : 0.01);
    assign_double(b0, model, "b0", K > 0 ? 0.1 : 15.0);
  }
  if (hd) {
    assign_double(lwr_bound, model, "lwr_bound", 0.0);
    assign_double(upr_bound, model, "upr_bound", 1.0);
  }

  // ---- the kernel's settings
  enum class kind { none, gauss_known, gauss_unknown, poisson, binomial, mbernoulli, dense, spherical, diagonal };
  kind kd = kind::none;
  double mu0 = 0.1, lambda0 = 0.1, sigma2 = 1.0, alpha0 = 0.01, beta0 = 0.01;
  double m0 = 0.0, V0 = 100.0, L1 = 0.1, L2 = 0.1, A1 = 0.1, A2 = 0.1, B1 = 0.1, B2 = 0.1, nu0 = 0.1;
  arma::Col<double> mu0_vec, m0_vec;
  arma::Mat<double> B0, Psi0;
  const double dD = static_cast<double>(D);
  if (kernel == "Gaussian") {
    assign_double(mu0, model, "mu0", 0.1);
    assign_double(lambda0, model, "lambda0", 0.1);
    // the name alone decides, a NULL "sigma2" included
    if (model.containsElementNamed("sigma2")) {
      kd = kind::gauss_known;
      assign_double(sigma2, model, "sigma2", 1.0);
    } else {
      kd = kind::gauss_unknown;
      assign_double(alpha0, model, "alpha0", 0.01);
      assign_double(beta0, model, "beta0", 0.01);
    }
    if (hb) {
      assign_double(m0, model, "m0", 0.0);
      assign_double(V0, model, "V0", 100.0);
      assign_double(L1, model, "L1", 0.1);
      assign_double(L2, model, "L2", 0.1);
      if (kd == kind::gauss_unknown) {
        assign_double(A1, model, "A1", 0.1);
        assign_double(A2, model, "A2", 0.1);
        assign_double(B1, model, "B1", 0.1);
        assign_double(B2, model, "B2", 0.1);
      }
    }
  } else if (kernel == "MGaussian") {
    assign_vec(mu0_vec, model, "mu0", arma::Col<double>(D, arma::fill::zeros));
    assign_double(lambda0, model, "lambda0", 0.01);
    bool dense = true;
    assign_bool(dense, model, "dense", true);
    if (dense) {
      kd = kind::dense;
      assign_double(alpha0, model, "alpha0", dD + 0.01);
      if (dD > alpha0) {
        r_warning("'alpha0' cannot be lower than the data dimension. Added " + std::to_string(D) +
                  " to the value provided");
        alpha0 += dD;
      }
      assign_mat(B0, model, "B0", arma::Mat<double>(D, D, arma::fill::eye));
    } else if (model.containsElementNamed("sigma2")) {
      kd = kind::spherical;
      assign_double(sigma2, model, "sigma2", 1.0);
    } else {
      kd = kind::diagonal;
      assign_double(alpha0, model, "alpha0", 0.01);
      assign_double(beta0, model, "beta0", 0.01);
    }
    if (hb) {
      assign_vec(m0_vec, model, "m0", arma::Col<double>(D, arma::fill::zeros));
      assign_double(V0, model, "V0", 100.0);
      assign_double(L1, model, "L1", 0.1);
      assign_double(L2, model, "L2", 0.1);
      if (kd != kind::spherical) {
        assign_double(A1, model, "A1", 0.1);
        assign_double(A2, model, "A2", 0.1);
      }
      if (kd == kind::dense) {
        assign_double(nu0, model, "nu0", 0.1);
        assign_mat(Psi0, model, "Psi0", arma::Mat<double>(D, D, arma::fill::eye));
      } else if (kd == kind::diagonal) {
        assign_double(B1, model, "B1", 0.1);
        assign_double(B2, model, "B2", 0.1);
      }
    }
  } else if (kernel == "Poisson" || kernel == "Binomial" || kernel == "MBernoulli") {
    kd = (kernel == "Poisson") ? kind::poisson : (kernel == "Binomial") ? kind::binomial : kind::mbernoulli;
    assign_double(alpha0, model, "alpha0", 0.01);
    assign_double(beta0, model, "beta0", 0.01);
    if (hb) {
      assign_double(A1, model, "A1", 0.1);
      assign_double(A2, model, "A2", 0.1);
      assign_double(B1, model, "B1", 0.1);
      assign_double(B2, model, "B2", 0.1);
    }
  }

  // ---- domains, checked before anything is drawn: R's generators return NaN (or
  // worse, values that become garbage counts) outside them.
  if (K > 0) {
    if (ha) {
      require_positive(a0, "a0", "shape of the Gamma hyperprior of alpha");
      require_positive(b0, "b0", "rate of the Gamma hyperprior of alpha");
    } else {
      if (alpha_vec.n_elem == 0) Rcpp::stop("'alpha' (Dirichlet parameters) must hold at least one entry.");
      for (arma::uword k = 0; k < alpha_vec.n_elem; ++k)
        require_positive(alpha_vec[k], "alpha", "Dirichlet parameter");
    }
  } else {
    if (hd) {
      if (!(lwr_bound >= 0.0 && lwr_bound < upr_bound && upr_bound <= 1.0))
        Rcpp::stop("'lwr_bound' and 'upr_bound' must satisfy 0 <= lwr_bound < upr_bound <= 1; they are (" +
                   num(lwr_bound) + ", " + num(upr_bound) + ").");
    } else if (!(delta >= 0.0 && delta < 1.0)) {
      Rcpp::stop("'delta' (Pitman-Yor discount) must satisfy 0 <= delta < 1; it is " + num(delta) + ".");
    }
    // alpha + delta > 0 wherever the two can fall
    const double delta_min = hd ? lwr_bound : delta;
    if (ha) {
      if (!(a0 >= -delta_min && a0 < b0 && std::isfinite(b0)))
        Rcpp::stop("'a0' and 'b0' (bounds of the uniform prior of alpha) must satisfy -" +
                   std::string(hd ? "lwr_bound" : "delta") + " <= a0 < b0 < Inf; they are (" + num(a0) + ", " +
                   num(b0) + ").");
    } else if (!(alpha > -delta_min) || !std::isfinite(alpha)) {
      Rcpp::stop("'alpha' (Pitman-Yor concentration) must be finite and greater than -" +
                 std::string(hd ? "lwr_bound" : "delta") + " = " + num(0.0 - delta_min) + "; it is " + num(alpha) +
                 ".");
    }
  }
  auto require_mean_hyperprior = [&] {
    require_positive(V0, "V0", "prior variance of mu0");
    require_positive(L1, "L1", "shape of the prior of lambda0");
    require_positive(L2, "L2", "rate of the prior of lambda0");
  };
  auto require_shape_rate = [&] {
    if (hb) {
      require_positive(A1, "A1", "shape of the prior of alpha0");
      require_positive(A2, "A2", "rate of the prior of alpha0");
      require_positive(B1, "B1", "shape of the prior of beta0");
      require_positive(B2, "B2", "rate of the prior of beta0");
    } else {
      require_positive(alpha0, "alpha0", "baseline shape");
      require_positive(beta0, "beta0", "baseline rate");
    }
  };
  switch (kd) {
    case kind::gauss_known:
    case kind::gauss_unknown:
      if (hb) {
        require_finite(m0, "m0", "prior mean of mu0");
        require_mean_hyperprior();
      } else {
        require_finite(mu0, "mu0", "baseline mean");
        require_positive(lambda0, "lambda0", "baseline precision factor");
      }
      if (kd == kind::gauss_known)
        require_positive(sigma2, "sigma2", "known variance");
      else
        require_shape_rate();
      break;
    case kind::binomial:
      if (!(mean_trials >= 0.0) || !std::isfinite(mean_trials))
        Rcpp::stop("'mean_trials' (mean number of trials) must be a finite number >= 0; it is " + num(mean_trials) +
                   ".");
      require_shape_rate();
      break;
    case kind::poisson:
    case kind::mbernoulli:
      require_shape_rate();
      break;
    case kind::dense:
    case kind::spherical:
    case kind::diagonal:
      if (D == 0) Rcpp::stop("'D' (dimension of the data) must be at least 1 for the MGaussian kernel.");
      if (hb) {
        require_vector(m0_vec, D, false, "m0", "prior mean of mu0");
        require_mean_hyperprior();
      } else {
        require_vector(mu0_vec, D, kd == kind::dense, "mu0", "baseline mean");
        require_positive(lambda0, "lambda0", "baseline precision factor");
      }
      if (kd == kind::spherical) {
        require_positive(sigma2, "sigma2", "known variance");
      } else if (kd == kind::diagonal) {
        require_shape_rate();
      } else if (hb) {
        require_positive(A1, "A1", "shape of the prior of alpha0 - D");
        require_positive(A2, "A2", "rate of the prior of alpha0 - D");
        if (!(nu0 > dD - 1.0) || !std::isfinite(nu0))
          Rcpp::stop("'nu0' (degrees of freedom of the Wishart hyperprior of B0) must be finite and exceed D - 1 = " +
                     num(dD - 1.0) + "; it is " + num(nu0) + ".");
        require_scale_matrix(Psi0, D, "Psi0", "scale of the Wishart hyperprior of B0");
      } else {
        require_finite(alpha0, "alpha0", "Wishart degrees of freedom");
        if (dD >= alpha0) Rcpp::stop("'alpha0' cannot be lower than the data dimension!");
        require_scale_matrix(B0, D, "B0", "baseline scale matrix");
      }
      break;
    case kind::none:
      break;
  }

  // ---- concentration, discount and partition
  if (ha) {
    if (K > 0) {
      const double g = Rf_rgamma(a0, 1.0 / b0);
      alpha_vec = arma::Col<double>(K);
      alpha_vec.fill(g);
    } else {
      alpha = a0 + (b0 - a0) * Rf_runif(0.0, 1.0);
    }
  }
  // drawn for finite mixtures too, where the discount plays no part
  if (hd) delta = lwr_bound + (upr_bound - lwr_bound) * Rf_runif(0.0, 1.0);
  const arma::Col<unsigned int> sizes = (K == 0) ? urn(n, alpha, delta) : urn(n, alpha_vec);

  Rcpp::List out;
  arma::Col<unsigned int> groups;
  switch (kd) {
    case kind::gauss_known:
    case kind::gauss_unknown: {
      if (hb) {
        mu0 = Rf_rnorm(m0, std::sqrt(V0));
        lambda0 = Rf_rgamma(L1, 1.0 / L2);
        if (kd == kind::gauss_unknown) {
          alpha0 = Rf_rgamma(A1, 1.0 / A2);
          beta0 = Rf_rgamma(B1, 1.0 / B2);
        }
      }
      arma::Col<double> y(n, arma::fill::zeros);
      double mu = 0.0, s2 = sigma2;
      if (kd == kind::gauss_known) {
        const double sd_mean = std::sqrt(sigma2) / std::sqrt(lambda0);
        groups = simulate_blocks(sizes, n, [&] { mu = Rf_rnorm(mu0, sd_mean); },
                                 [&](unsigned int i) { y[i] = Rf_rnorm(mu, std::sqrt(sigma2)); });
      } else {
        groups = simulate_blocks(
            sizes, n,
            [&] {
              const double tau = Rf_rgamma(alpha0, 1.0 / beta0);
              s2 = 1.0 / tau;
              mu = Rf_rnorm(mu0, std::sqrt(s2 / lambda0));
            },
            [&](unsigned int i) { y[i] = Rf_rnorm(mu, std::sqrt(s2)); });
      }
      if (!hb)
        require_finite_data(y.memptr(), y.n_elem, n);
      else
        require_finite_data(y.memptr(), y.n_elem, n,
                            kd == kind::gauss_known ? drawn_lambda0_remedy(lambda0)
                                                    : drawn_gamma_remedy(alpha0, beta0, lambda0));
      out["y"] = y;
      break;
    }
    case kind::poisson:
    case kind::binomial:
    case kind::mbernoulli: {
      // The same Gamma(A1, A2) and Gamma(B1, B2) hyperpriors as the fitted models.
      if (hb) {
        alpha0 = Rf_rgamma(A1, 1.0 / A2);
        beta0 = Rf_rgamma(B1, 1.0 / B2);
      }
      if (kd == kind::poisson) {
        arma::Col<unsigned int> y(n, arma::fill::zeros);
        double lambda = 0.0;
        const std::string remedy =
            !hb ? std::string("the Gamma(alpha0, beta0) prior of the rates reaches rates too large; use a smaller "
                              "'alpha0' or a larger 'beta0'.")
                : "the Gamma(alpha0, beta0) prior of the rates reaches rates too large. Its alpha0 = " +
                      drawn_num(alpha0) + " and beta0 = " + drawn_num(beta0) +
                      " were drawn from their hyperpriors Gamma(A1, A2) and Gamma(B1, B2); a beta0 near 0, or a "
                      "large alpha0, makes them so: use a larger 'B1' or a smaller 'B2' (" +
                      gamma_shape_note + "), or a smaller 'A1' or a larger 'A2'.";
        groups = simulate_blocks(sizes, n, [&] { lambda = Rf_rgamma(alpha0, 1.0 / beta0); },
                                 [&](unsigned int i) {
                                   y[i] = drawn_count(Rf_rpois(lambda), "Poisson count", remedy.c_str());
                                 });
        out["y"] = y;
      } else if (kd == kind::binomial) {
        arma::Mat<unsigned int> y(n, 2, arma::fill::zeros);
        double theta = 0.0;
        groups = simulate_blocks(sizes, n, [&] { theta = Rf_rbeta(alpha0, beta0); },
                                 [&](unsigned int i) {
                                   const unsigned int N = drawn_count(Rf_rpois(mean_trials), "number of trials",
                                                                      "use a smaller 'mean_trials'.");
                                   y(i, 1) = N;
                                   y(i, 0) = drawn_count(Rf_rbinom(static_cast<double>(N), theta),
                                                         "number of successes",
                                                         hb ? "check 'A1', 'A2', 'B1' and 'B2', the hyperpriors "
                                                              "of alpha0 and beta0."
                                                            : "check 'alpha0' and 'beta0'.");
                                 });
        out["y"] = y;
      } else {
        arma::Mat<unsigned int> y(n, D, arma::fill::zeros);
        arma::Col<double> theta(D, arma::fill::zeros);
        groups = simulate_blocks(
            sizes, n,
            [&] {
              for (unsigned int j = 0; j < D; ++j) theta[j] = Rf_rbeta(alpha0, beta0);
            },
            [&](unsigned int i) {
              for (unsigned int j = 0; j < D; ++j) y(i, j) = (theta[j] > Rf_runif(0.0, 1.0)) ? 1u : 0u;
            });
        out["y"] = y;
      }
      break;
    }
    case kind::dense:
    case kind::spherical:
    case kind::diagonal: {
      arma::Mat<double> W;   // the inverse of B0
      arma::Mat<double> Wf;  // the drawn W's own lower factor (dense hyperprior)
      double alpha0_minus_D = 0.0;
      if (hb) {
        mu0_vec.set_size(D);
        for (unsigned int j = 0; j < D; ++j) mu0_vec[j] = Rf_rnorm(m0_vec[j], std::sqrt(V0));
        lambda0 = Rf_rgamma(L1, 1.0 / L2);
        if (kd == kind::dense) {
          alpha0_minus_D = Rf_rgamma(A1, 1.0 / A2);  // kept: D + it may round to D
          alpha0 = dD + alpha0_minus_D;
          W = rWish(nu0, Psi0, &Wf);  // inv(B0) ~ Wishart(nu0, inv(Psi0))
        } else if (kd == kind::diagonal) {
          alpha0 = Rf_rgamma(A1, 1.0 / A2);
          beta0 = Rf_rgamma(B1, 1.0 / B2);
        }
      }
      arma::Mat<double> y(n, D, arma::fill::zeros);
      arma::Col<double> mu(D, arma::fill::zeros), z(D);
      if (kd == kind::spherical) {
        const double sd_mean = std::sqrt(sigma2) / std::sqrt(lambda0), sd = std::sqrt(sigma2);
        groups = simulate_blocks(
            sizes, n,
            [&] {
              for (unsigned int j = 0; j < D; ++j) mu[j] = Rf_rnorm(mu0_vec[j], sd_mean);
            },
            [&](unsigned int i) {
              for (unsigned int j = 0; j < D; ++j) y(i, j) = Rf_rnorm(mu[j], sd);
            });
      } else if (kd == kind::diagonal) {
        arma::Col<double> s2(D, arma::fill::zeros);
        groups = simulate_blocks(
            sizes, n,
            [&] {
              for (unsigned int j = 0; j < D; ++j) {
                const double tau = Rf_rgamma(alpha0, 1.0 / beta0);
                s2[j] = 1.0 / tau;
                mu[j] = Rf_rnorm(mu0_vec[j], std::sqrt(s2[j] / lambda0));
              }
            },
            [&](unsigned int i) {
              for (unsigned int j = 0; j < D; ++j) y(i, j) = Rf_rnorm(mu[j], std::sqrt(s2[j]));
            });
      } else {
        // A given alpha0 was checked against D above. A drawn one is D + g with g > 0,
        // a valid degrees of freedom even where D + g rounds to D (the Bartlett shapes
        // (alpha0 - i) / 2, i < D, stay positive), so it is not refused.
        // Lambda ~ Wishart(alpha0, inv(B0)) and mean ~ N(mu0, inv(lambda0 Lambda)), by the
        // Bartlett construction Lambda = U' U with U = (L A)' upper triangular.
        // L is the lower factor of inv(B0), from inv(B0) itself where that factorises
        // (a non-finite matrix is not tried: the library reads Inf - Inf as asymmetry);
        // where it does not, a drawn inv(B0) is too close to singular to factorise
        // again and its Bartlett factor is exact, and a given B0 is factorised itself.
        arma::Mat<double> L;
        const bool direct = (hb || arma::inv(W, B0)) && W.is_finite() && arma::chol(L, arma::symmatu(W), "lower");
        if (!direct) {
          if (hb)
            L = Wf;
          else if (!lower_factor_of_inverse(B0, L))
            Rcpp::stop("'B0' (baseline scale matrix) is too close to singular: its inverse has no factor within "
                       "double range.");
        }
        arma::Mat<double> A(D, D, arma::fill::zeros), U(D, D), Us(D, D);
        const double sqrt_lambda0 = std::sqrt(lambda0);
        groups = simulate_blocks(
            sizes, n,
            [&] {
              for (unsigned int i = 0; i < D; ++i) {
                for (unsigned int j = 0; j < i; ++j) A(i, j) = Rf_rnorm(0.0, 1.0);
                A(i, i) = std::sqrt(Rf_rgamma((alpha0 - static_cast<double>(i)) / 2.0, 2.0));
              }
              U = arma::trimatu((L * A).t());
              Us = sqrt_lambda0 * U;
              standard_normals(z);
              back_substitute(Us, z);
              mu = mu0_vec.head(D) + z;
            },
            [&](unsigned int i) {
              standard_normals(z);
              back_substitute(U, z);
              y.row(i) = (mu + z).t();
            });
      }
      if (!hb)
        require_finite_data(y.memptr(), y.n_elem, n);
      else
        require_finite_data(y.memptr(), y.n_elem, n,
                            kd == kind::spherical  ? drawn_lambda0_remedy(lambda0)
                            : kd == kind::diagonal ? drawn_gamma_remedy(alpha0, beta0, lambda0)
                                                   : drawn_wishart_remedy(lambda0, alpha0_minus_D));
      out["y"] = y;
      break;
    }
    case kind::none:
      groups = block_labels(sizes, n);
      break;
  }
  out["groups"] = groups;
  return out;
}
