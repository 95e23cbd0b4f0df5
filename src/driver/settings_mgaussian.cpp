// The settings of the multivariate Gaussian kernels ("MGaussian"): the data as an
// n x D matrix, and the dense (Normal-Wishart), spherical (known variance) or
// diagonal (Normal-Inverse-Gamma per column) baseline with its hyperprior.
#include "driver/settings_shared.h"
#include "config/readers.h"
#include "kernels/normal_wishart/range.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "utils/warning.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace settings_detail {

namespace {

// A D x D symmetric positive definite matrix. The factorisations read one
// triangle or the other, so a matrix that is symmetric only within the
// tolerance (one computed in R, say) is replaced by its symmetric part, which
// also keeps the matrix library from warning that it is not symmetric.
// Returns whether it replaced A.
bool require_spd(arma::Mat<double>& A, const unsigned int& D, const char* key, const char* what) {
  if (A.n_rows != D || A.n_cols != D)
    Rcpp::stop(std::string("'") + key + "' (" + what + ") must be a D x D matrix (D = " + num(D) + "); it is " +
               num(static_cast<unsigned int>(A.n_rows)) + " x " + num(static_cast<unsigned int>(A.n_cols)) + ".");
  if (!A.is_finite())
    Rcpp::stop(std::string("'") + key + "' (" + what + ") must hold finite numbers.");
  const double tol = 1e-8 * std::max(1.0, arma::abs(A).max());
  for (unsigned int j = 0; j < D; ++j)
    for (unsigned int i = j + 1; i < D; ++i)
      if (std::fabs(A(i, j) - A(j, i)) > tol)
        Rcpp::stop(std::string("'") + key + "' (" + what + ") must be symmetric; entries [" + std::to_string(i + 1) +
                   ", " + std::to_string(j + 1) + "] and [" + std::to_string(j + 1) + ", " + std::to_string(i + 1) +
                   "] differ.");
  const bool asymmetric = !A.is_symmetric();
  if (asymmetric) A = 0.5 * (A + A.t());
  // as the dense kernel holds it (its root in double-double, by the package's own
  // loops): no fit calls into the BLAS or LAPACK R uses
  std::vector<double> root(static_cast<std::size_t>(D) * (D + 1));
  if (!nw_matrix_root(A, true, root.data())) nw_refuse_without_root(A, key);
  return asymmetric;
}

// The multivariate baselines: one value per data column, read by the kernels
// without further checks.
void require_finite_vec(const arma::Col<double>& v, const char* key, const char* what) {
  for (arma::uword j = 0; j < v.n_elem; ++j) {
    if (!std::isfinite(v[j]))
      Rcpp::stop(std::string("'") + key + "' (" + what + ") must hold finite numbers; entry " +
                 std::to_string(j + 1) + " is " + num(v[j]) + ".");
  }
}

void require_mv_mean_baseline(const fit_settings& st) {
  require_finite_vec(st.mu0_vec, "mu0", "baseline mean");
  require_positive(st.lambda0, "lambda0", "baseline precision factor");
}

void require_mv_mean_hyperprior(const fit_settings& st, const unsigned int& D) {
  if (st.m0_vec.n_elem != D)
    Rcpp::stop("'m0' must hold one prior mean of mu0 per data column (D = " + num(D) + "); it has " +
               num(static_cast<unsigned int>(st.m0_vec.n_elem)) + ".");
  require_finite_vec(st.m0_vec, "m0", "prior mean of mu0");
  require_positive(st.V0, "V0", "prior variance of mu0");
  require_positive(st.L1, "L1", "shape of the prior of lambda0");
  require_positive(st.L2, "L2", "rate of the prior of lambda0");
}

// The Normal-Wishart baseline: Wishart degrees of freedom above D - 1, and alpha0
// above D when it is sampled (its prior is on alpha0 - D).
void require_wishart_dof(const double& nu, const double& bound, const char* bound_name, const char* key,
                         const char* what) {
  if (!(nu > bound) || !std::isfinite(nu))
    Rcpp::stop(std::string("'") + key + "' (" + what + ") must be finite and exceed " + bound_name + " = " +
               num(bound) + "; it is " + num(nu) + ".");
}

}  // namespace

void read_mgaussian_settings(fit_settings& st, fit_data& dat, Rcpp::List& hyperpars, const Rcpp::RObject& data,
                             const spec_list& model) {
  const unsigned int n = st.n;
  const bool hb = st.hyperpar_baseline;
  const std::string& kn = st.kernel;
  require_matrix(data, kn, 0, "one observation per row");
  dat.X = Rcpp::as<arma::Mat<double>>(data);
  const unsigned int D = dat.X.n_cols;
  dat.D = D;
  for (unsigned int j = 0; j < D; ++j) {
    for (unsigned int i = 0; i < n; ++i) {
      if (!std::isfinite(dat.X(i, j)))
        Rcpp::stop("'data' must hold finite numbers for the MGaussian kernel; entry [" + std::to_string(i + 1) +
                   ", " + std::to_string(j + 1) + "] is " + num(dat.X(i, j)) + ".");
    }
  }
  append_scalar(hyperpars, "D", static_cast<double>(D));
  assign_vec(st.mu0_vec, model, "mu0", arma::Col<double>(D, arma::fill::zeros));
  assign_double(st.lambda0, model, "lambda0", 0.01);
  assign_bool(st.dense, model, "dense", true);
  hyperpars.push_back(Rcpp::LogicalVector::create(st.dense), "dense");
  if (st.mu0_vec.n_elem != D)
    Rcpp::stop("'mu0' must hold one baseline mean per data column (D = " + num(D) + "); it has " +
               num(static_cast<unsigned int>(st.mu0_vec.n_elem)) + ".");
  auto append_mean_baseline = [&] {
    hyperpars.push_back(Rcpp::wrap(arma::Mat<double>(st.mu0_vec)), "mu0");
    append_scalar(hyperpars, "lambda0", st.lambda0);
  };
  if (st.dense) {
    st.choice = kernel_choice::mgauss;
    assign_double(st.alpha0, model, "alpha0", static_cast<double>(D) + 0.01);
    // The Wishart degrees of freedom must exceed D - 1.
    if (static_cast<double>(D) > st.alpha0) {
      r_warning("'alpha0' cannot be lower than the data dimension. Added " + std::to_string(D) +
                " to the value provided");
      st.alpha0 += static_cast<double>(D);
    }
    assign_mat(st.B0, model, "B0", arma::Mat<double>(D, D, arma::fill::eye));
    if (!hb) {
      append_mean_baseline();
      append_scalar(hyperpars, "alpha0", st.alpha0);
      hyperpars.push_back(Rcpp::wrap(st.B0), "B0");
    }
    assign_vec(st.m0_vec, model, "m0", arma::Col<double>(D, arma::fill::zeros));
    assign_double(st.V0, model, "V0", 100.0);
    assign_double(st.L1, model, "L1", 0.1);
    assign_double(st.L2, model, "L2", 0.1);
    assign_double(st.A1, model, "A1", 0.1);
    assign_double(st.A2, model, "A2", 0.1);
    assign_double(st.nu0, model, "nu0", 0.1);
    assign_mat(st.Psi0, model, "Psi0", arma::Mat<double>(D, D, arma::fill::eye));
  } else if (model.list.containsElementNamed("sigma2")) {
    st.choice = kernel_choice::mgauss1;
    assign_double(st.sigma2, model, "sigma2", 1.0);
    append_scalar(hyperpars, "sigma2", st.sigma2);
    if (!hb) append_mean_baseline();
    assign_vec(st.m0_vec, model, "m0", arma::Col<double>(D, arma::fill::zeros));
    assign_double(st.V0, model, "V0", 100.0);
    assign_double(st.L1, model, "L1", 0.1);
    assign_double(st.L2, model, "L2", 0.1);
  } else {
    st.choice = kernel_choice::mgauss2;
    assign_double(st.alpha0, model, "alpha0", 0.01);
    assign_double(st.beta0, model, "beta0", 0.01);
    if (!hb) {
      append_mean_baseline();
      append_scalar(hyperpars, "alpha0", st.alpha0);
      append_scalar(hyperpars, "beta0", st.beta0);
    }
    assign_vec(st.m0_vec, model, "m0", arma::Col<double>(D, arma::fill::zeros));
    assign_double(st.V0, model, "V0", 100.0);
    assign_double(st.L1, model, "L1", 0.1);
    assign_double(st.L2, model, "L2", 0.1);
    assign_double(st.A1, model, "A1", 0.1);
    assign_double(st.A2, model, "A2", 0.1);
    assign_double(st.B1, model, "B1", 0.1);
    assign_double(st.B2, model, "B2", 0.1);
  }
  // Each coordinate as the univariate kernels check their data (values that are
  // not finite or of the wrong length are left to the checks below, which name them).
  const bool spherical = st.choice == kernel_choice::mgauss1;
  const bool centres_known = !hb || st.m0_vec.n_elem == D;
  if (centres_known && (!spherical || (st.sigma2 > 0.0 && std::isfinite(st.sigma2)))) {
    const std::vector<column_centre> columns = centres_of(dat.X.memptr(), dat.X.n_rows, D);
    for (unsigned int j = 0; j < D; ++j) {
      const double mu0 = st.mu0_vec[j], m0 = hb ? st.m0_vec[j] : mu0;
      if (std::isfinite(mu0) && std::isfinite(m0))
        require_representable_spread(columns[j], {{"mu0", mu0}, {"m0", m0}},
                                     spherical ? st.sigma2 : 1.0,
                                     spherical, kn, j + 1);
    }
  }
}

void check_mgaussian_settings(fit_settings& st, const fit_data& dat, Rcpp::List& hyperpars) {
  const unsigned int K = st.K;
  const unsigned int n = st.n;
  const bool hb = st.hyperpar_baseline;
  const double D_dense = static_cast<double>(dat.D);
  switch (st.choice) {
    case kernel_choice::mgauss:
      require_mv_mean_baseline(st);
      // the fit records the matrix it used
      if (require_spd(st.B0, dat.D, "B0", "baseline scale matrix") && !hb) hyperpars["B0"] = Rcpp::wrap(st.B0);
      require_wishart_dof(st.alpha0, D_dense - 1.0, "D - 1", "alpha0", "baseline Wishart degrees of freedom");
      if (hb) {
        require_mv_mean_hyperprior(st, dat.D);
        require_wishart_dof(st.alpha0, D_dense, "D", "alpha0",
                            "baseline Wishart degrees of freedom, sampled on the log scale of alpha0 - D");
        require_positive(st.A1, "A1", "shape of the prior of alpha0 - D");
        require_positive(st.A2, "A2", "rate of the prior of alpha0 - D");
        require_spd(st.Psi0, dat.D, "Psi0", "scale matrix of the prior of B0");
        require_wishart_dof(st.nu0, D_dense - 1.0, "D - 1", "nu0", "degrees of freedom of the Wishart prior of B0^-1");
      }
      // the range the dense kernel computes exactly in, before the first random number
      nw_check_fit_range(dat.X,
                         nw_baseline_input{st.mu0_vec, st.lambda0, st.alpha0, st.B0, hb, st.m0_vec, st.V0, st.L1,
                                           st.L2, st.A1, st.A2, st.nu0, st.Psi0},
                         K > 0 ? K : 1, K > 0 ? K : n);
      if (K == 0 && st.SAM && !hb) nw_check_alpha0_for_split_merge(st.alpha0);
      break;
    case kernel_choice::mgauss1:
      require_mv_mean_baseline(st);
      require_positive(st.sigma2, "sigma2", "known variance");
      if (hb) require_mv_mean_hyperprior(st, dat.D);
      break;
    case kernel_choice::mgauss2:
      require_mv_mean_baseline(st);
      require_shape_rate_baseline(st);
      if (hb) {
        require_mv_mean_hyperprior(st, dat.D);
        require_shape_rate_hyperprior(st);
      }
      break;
    default:
      break;
  }
}

}  // namespace settings_detail
