#include "driver/settings.h"
#include "config/readers.h"
#include "config/specification.h"
#include "kernels/common.h"
#include "kernels/normal_wishart/range.h"
#include "kernels/normal_wishart/rotation_form.h"
#include "samplers/pair_weights.h"
#include "utils/warning.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

std::string num(const double& x) { return format_number(x); }

std::string num(const unsigned int& x) { return std::to_string(x); }

// The "dim" attribute of the data (empty when there is none).
std::vector<int> dims_of(const Rcpp::RObject& data) {
  SEXP dim = Rf_getAttrib(data, R_DimSymbol);
  std::vector<int> out;
  if (Rf_isNull(dim)) return out;
  Rcpp::IntegerVector d(dim);
  out.assign(d.begin(), d.end());
  return out;
}

// A univariate kernel reads every element of the data as one observation, while the
// number of observations is the number of rows: a matrix with more than one column
// would leave all but the first rows out of the fit.
void require_univariate(const Rcpp::RObject& data, const std::string& kernel) {
  const std::vector<int> d = dims_of(data);
  if (d.size() > 2 || (d.size() == 2 && d[1] != 1)) {
    std::string shape;
    for (std::size_t j = 0; j < d.size(); ++j) shape += (j ? " x " : "") + std::to_string(d[j]);
    Rcpp::stop("'data' must be a numeric vector (or a one-column matrix) for the " + kernel +
               " kernel; it is a " + shape + " array.");
  }
}

// Matrix data with one observation per row: exactly `cols` columns when cols > 0,
// at least one column otherwise.
void require_matrix(const Rcpp::RObject& data, const std::string& kernel, const int& cols,
                    const char* layout) {
  const std::vector<int> d = dims_of(data);
  if (d.size() != 2)
    Rcpp::stop("'data' must be a matrix with " + std::string(layout) + " for the " + kernel + " kernel.");
  if ((cols > 0 && d[1] != cols) || (cols == 0 && d[1] < 1))
    Rcpp::stop("'data' must be a matrix with " + std::string(layout) + " for the " + kernel +
               " kernel; it has " + std::to_string(d[1]) + " columns.");
}

// A count stored as a double: finite, whole, non-negative and representable.
bool is_count(const double& x) {
  return std::isfinite(x) && x >= 0.0 && x < 4294967296.0 && x == std::floor(x);
}

void append_scalar(Rcpp::List& hyperpars, const char* key, const double& x) {
  hyperpars.push_back(Rcpp::NumericVector::create(x), key);
}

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

// The Gaussian kernels work with squared distances of the observations (and of the
// baseline means) from the mean of the data, summed over up to n observations and
// divided by the known variance. Those sums must stay well inside double precision:
// beyond it every score and the log posterior are infinite or not a number, and the
// hyperparameter updates cannot tell one value from the next. Offsets from zero do
// not matter, only the spread. `centres` are the baseline means that enter the
// squares (mu0, and m0 when the baseline is sampled), each with its key, which the
// refusal names where it lies farther than every observation. The multivariate
// kernels form the same sums coordinate by coordinate, so each column of their data
// is checked on its own (`column` > 0 names it).
struct named_centre {
  const char* key;
  double value;
};
// Each column's mean (running, so that no sum overflows) and the largest distance of
// an observation from it, of `cols` columns of `rows` values (column-major).
struct column_centre {
  double n = 0.0, mean = 0.0, far = 0.0;
};
std::vector<column_centre> centres_of(const double* y, const arma::uword& rows, const arma::uword& cols) {
  std::vector<double> means(cols);
  column_means(y, rows, cols, means.data());
  std::vector<column_centre> out(cols);
  for (arma::uword j = 0; j < cols; ++j) {
    column_centre& c = out[j];
    c.n = static_cast<double>(rows);
    c.mean = means[j];
    // in four running maxima, which a distance that is not a number passes by in
    // any order, as it passes by one
    const double* x = y + j * rows;
    double far[4] = {};
    arma::uword i = 0;
    for (; i + 4 <= rows; i += 4)
      for (unsigned int r = 0; r < 4; ++r) far[r] = std::max(far[r], std::fabs(x[i + r] - c.mean));
    for (; i < rows; ++i) far[0] = std::max(far[0], std::fabs(x[i] - c.mean));
    c.far = std::max(std::max(far[0], far[1]), std::max(far[2], far[3]));
  }
  return out;
}
void require_representable_spread(const column_centre& centre, std::initializer_list<named_centre> centres,
                                  const double& variance, const bool& known_variance, const std::string& kernel,
                                  const unsigned int& column = 0) {
  const double n = centre.n, mean = centre.mean;
  double far = centre.far;
  const char* farthest = nullptr;
  for (const named_centre& c : centres)
    if (std::fabs(c.value - mean) > far) {
      far = std::fabs(c.value - mean);
      farthest = c.key;
    }
  // log10 of n far^2 / variance, without overflow
  const double size = std::log10(n) + 2.0 * std::log10(far) - std::log10(variance);
  if (!(size <= 300.0)) {
    const std::string where = column > 0 ? " in column " + num(column) : std::string();
    const std::string of_data = column > 0 ? "that column" : "the data";
    const std::string beyond = (known_variance ? ", divided by sigma2," : "") + std::string(" is about 1e") +
                               num(std::round(size)) + ", beyond what double precision can hold (1e300).";
    if (farthest)
      Rcpp::stop(std::string("'") + farthest + "' lies too far from the data for the " + kernel + " kernel" + where +
                 ": n times its squared distance from the mean of " + of_data + beyond + " Set '" + farthest +
                 "' near the data, or rescale the data.");
    Rcpp::stop("'data' are too spread out for the " + kernel + " kernel" + where + ": n times the squared largest "
               "distance of an observation from the mean of " + of_data + beyond + " Rescale the data.");
  }
}

// The Gaussian baselines are not free of the data's units: mu0 = 0, lambda0 = 0.01,
// beta0 = 0.01 or B0 = I suit data of unit spread near zero. Data in other units can lie
// so far off that the prior, not the data, sets how a component spreads, and the fit
// finds one group where the data hold several. Column by column, a component's
// posterior scatter (twice the Inverse-Gamma rate, or a diagonal entry of the Wishart
// scale matrix) is its members' scatter plus what the prior adds to every component,
// P = Q + lambda0 n / (lambda0 + n) (mean - mu0)^2, Q = 2 beta0 or B0[j, j]; with a
// known variance the same location term enters next to the members' scatter, and
// sigma2 stands for Q. Against the column's variance v (mean squared deviation), P / v
// counts the members a component needs before they, not the prior, set its spread. A
// column is off in one of three ways:
//
// - far from mu0: lambda0 (mean - mu0)^2 / v >= 100, its mean ten times farther from
//   mu0 than the prior lets a component's mean lie (about sqrt(v / lambda0)). That
//   distance then sets the variance of every small component, so none forms at the
//   scale of the groups.
// - far narrower: Q / v >= 100, and the variance the prior expects (beta0 / alpha0;
//   B0[j, j] / (alpha0 - D + 1), the scale of the column's Inverse-Gamma marginal under
//   the Wishart; sigma2) at least 100 v. The first is the harm; the second leaves out
//   priors on the data's scale that are merely strong. Once P exceeds the column's
//   whole scatter n v, no division of its rows, however well separated, scores better
//   on it than one cluster, and the column pulls towards one cluster by up to
//   (n / 2) log 2 nats per split.
// - far wider: v at least 100 times the variance v0 the prior expects, at a price above
//   10 log(10) nats (odds of 1e-10) that each component beyond the first pays for it:
//   alpha0 log(v / v0) under the Inverse-Gamma, (alpha0 / 2) log(v / v0) per column
//   under the Wishart. Logarithmic, so it matters under the Wishart, whose alpha0
//   exceeds D - 1, and under informative Inverse-Gamma baselines, never under the
//   default alpha0 = 0.01. A known variance has no such price: data far wider than
//   sigma2 make more clusters, which is the model asked for.
//
// The thresholds sit above every realistic fit measured (iris, faithful, mtcars,
// state.x77, MASS::Boston and MASS::crabs with the default priors, standardised, and
// with priors set from the data): state.x77's life expectancy (71 years, spread 1.3) is
// at 28 far from mu0 = 0; Boston's nox, in parts per 10 million, at 74 under B0 = I and
// 1.5 under beta0 = 0.01; iris in millimetres costs up to 12 nats a column under B0 = I. Iris
// in metres is at 295 to 1050 (beta0 = 0.01) or 3.2e3 to 5.3e4 (B0 = I) and finds one
// cluster (its petal length, at 64, would still show the species on its own). Iris in
// units 1e3 times larger costs 24 to 30 nats a column under B0 = I, where the posterior
// prefers two clusters to the three species by 23 nats (on the cm scale the species by
// 41); at 1e6 times, 52 to 58 nats, a Pitman-Yor fit no longer leaves one cluster.
// A sampled baseline is left alone: its hyperprior moves the scale, and under the
// default hyperpriors (shape 0.1 for lambda0 and beta0) iris in metres finds its groups.

// What a fixed baseline says about one column: `mu0`; `scatter` (Q above); `scale`,
// the variance it expects; and `weight`, the nats each extra component pays per unit
// of log(v / scale) beyond it (0: no such price).
struct column_prior {
  double mu0;
  double scatter;
  double scale;
  double weight;
};

enum class off_scale { none, narrower, far, wider };

// log |a - b| without overflow
double log_distance(const double& a, const double& b) {
  const double d = a - b;
  if (std::isfinite(d)) return std::log(std::fabs(d));
  return std::log(std::fabs(0.5 * a - 0.5 * b)) + std::log(2.0);
}

off_scale judge_column(const double* x, const arma::uword& n_obs, const column_centre& centre, const column_prior& p,
                       const double& lambda0) {
  const double log_100 = std::log(100.0);
  const double n = centre.n, mean = centre.mean, far = centre.far;
  // a constant column has no scale to judge
  if (!(far > 0.0) || !std::isfinite(far)) return off_scale::none;
  double mean_square = 0.0;
  for (arma::uword i = 0; i < n_obs; ++i) {
    const double z = (x[i] - mean) / far;
    mean_square += z * z;
  }
  const double log_v = 2.0 * std::log(far) + std::log(mean_square / n);

  // lambda0 n / (lambda0 + n) (mean - mu0)^2 / v
  const double log_far = mean == p.mu0 ? -HUGE_VAL
                                       : std::log(lambda0) - std::log1p(lambda0 / n) + 2.0 * log_distance(mean, p.mu0) -
                                             log_v;
  const double log_narrow = std::min(std::log(p.scatter), std::log(p.scale)) - log_v;
  const double log_wide = log_v - std::log(p.scale);
  if (log_narrow >= log_100 || log_far >= log_100)
    return log_narrow >= log_far ? off_scale::narrower : off_scale::far;
  if (p.weight > 0.0 && log_wide >= log_100 && p.weight * log_wide >= 10.0 * std::log(10.0)) return off_scale::wider;
  return off_scale::none;
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'"
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// Warns once, naming the columns, where the data lie orders of magnitude off the scale
// a fixed Gaussian baseline expects. Draws nothing.
void warn_off_prior_scale(const fit_settings& st, const fit_data& dat, const Rcpp::RObject& data) {
  if (st.hyperpar_baseline) return;
  const bool multivariate = st.choice == kernel_choice::mgauss || st.choice == kernel_choice::mgauss1 ||
                            st.choice == kernel_choice::mgauss2;
  const bool univariate = st.choice == kernel_choice::gauss1 || st.choice == kernel_choice::gauss2;
  if (!multivariate && !univariate) return;
  const unsigned int D = multivariate ? dat.D : 1u;
  const bool known = st.choice == kernel_choice::gauss1 || st.choice == kernel_choice::mgauss1;
  const bool wishart = st.choice == kernel_choice::mgauss;
  const char* scale_keys = known ? "sigma2" : wishart ? "B0 and alpha0" : "beta0 and alpha0";

  const std::vector<column_centre> centres = multivariate ? centres_of(dat.X.memptr(), dat.X.n_rows, D)
                                                         : centres_of(dat.y.memptr(), dat.y.n_elem, 1);
  std::vector<std::string> labels[4];
  SEXP dimnames = Rf_getAttrib(data, R_DimNamesSymbol);
  SEXP names = !Rf_isNull(dimnames) && Rf_length(dimnames) >= 2 ? VECTOR_ELT(dimnames, 1) : R_NilValue;
  for (unsigned int j = 0; j < D; ++j) {
    column_prior p;
    p.mu0 = multivariate ? st.mu0_vec[j] : st.mu0;
    if (known) {
      p.scatter = st.sigma2;
      p.scale = st.sigma2;
      p.weight = 0.0;
    } else if (wishart) {
      p.scatter = st.B0(j, j);
      p.scale = st.B0(j, j) / (st.alpha0 - static_cast<double>(D) + 1.0);
      p.weight = 0.5 * st.alpha0;
    } else {
      p.scatter = 2.0 * st.beta0;
      p.scale = st.beta0 / st.alpha0;
      p.weight = st.alpha0;
    }
    const off_scale verdict = multivariate ? judge_column(dat.X.colptr(j), dat.X.n_rows, centres[j], p, st.lambda0)
                                           : judge_column(dat.y.memptr(), dat.y.n_elem, centres[0], p, st.lambda0);
    if (verdict == off_scale::none) continue;
    std::string label = std::to_string(j + 1);
    if (Rf_isString(names) && static_cast<unsigned int>(Rf_length(names)) == D) {
      SEXP name = STRING_ELT(names, j);
      if (name != NA_STRING && CHAR(name)[0] != '\0') label = std::string("'") + CHAR(name) + "'";
    }
    labels[static_cast<int>(verdict)].push_back(label);
  }

  std::vector<std::string> reasons;
  auto say = [&](const off_scale& which, const std::string& singular, const std::string& plural) {
    const std::vector<std::string>& cols = labels[static_cast<int>(which)];
    if (cols.empty()) return;
    if (!multivariate) {
      reasons.push_back("they " + plural);
    } else {
      reasons.push_back((cols.size() == 1 ? "column " : "columns ") + join(cols) + " " +
                        (cols.size() == 1 ? singular : plural));
    }
  };
  const std::string keys = std::string(" (") + scale_keys + ")";
  say(off_scale::narrower, "spreads far less than the prior's scale" + keys,
      "spread far less than the prior's scale" + keys);
  say(off_scale::far, "lies far from mu0 for its spread (and lambda0)", "lie far from mu0 for their spread (and lambda0)");
  say(off_scale::wider, "spreads far more than the prior's scale" + keys, "spread far more than the prior's scale" + keys);
  if (reasons.empty()) return;
  std::string text = "'data' lie orders of magnitude off the scale the prior expects, which can hide the groups "
                     "they hold: ";
  for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
  text += multivariate ? ". Standardise these columns (scale()) or give the prior on their scale."
                       : ". Standardise the data (scale()) or give the prior on their scale.";
  r_warning(text);
}

}  // namespace

void read_fit_settings(fit_settings& st, fit_data& dat, Rcpp::List& hyperpars, const Rcpp::RObject& data,
                       const Rcpp::List& model_spec, const Rcpp::List& sampler_spec) {
  const unsigned int K = st.K;
  const unsigned int n = st.n;
  // A setting of the wrong kind is refused naming the key and the list it came in.
  const spec_list model(model_spec, "model_spec", "specify_model()");
  const spec_list sampler(sampler_spec, "sampler_spec", "specify_sampler()");

  // --- common model settings, in reading order
  assign_str(st.kernel, model, "kernel", "partition");
  require_known_kernel(st.kernel);
  assign_bool(st.hyperpar_alpha, model, "hyperpar_alpha", false);
  assign_bool(st.hyperpar_delta, model, "hyperpar_delta", false);
  assign_bool(st.hyperpar_baseline, model, "hyperpar_baseline", false);
  if (K > 0) {
    assign_vec(st.alpha_vec, model, "alpha", arma::Col<double>(K, arma::fill::ones));
  } else {
    assign_double(st.alpha, model, "alpha", 1.0, "a single number when K = 0");
  }
  assign_double(st.delta, model, "delta", 0.0);
  assign_double(st.a0, model, "a0", 0.01);
  assign_double(st.b0, model, "b0", 15.0);
  assign_double(st.lwr_bound, model, "lwr_bound", 0.0);
  assign_double(st.upr_bound, model, "upr_bound", 1.0);
  if (st.hyperpar_delta && st.delta == 0.0) st.delta = 0.0001;

  // --- sampler settings
  assign_bool(st.gibbs, sampler, "gibbs", false);
  assign_bool(st.reversible, sampler, "reversible", false);
  assign_bool(st.informed, sampler, "informed", false);
  assign_bool(st.SAM, sampler, "SAM", false);
  assign_bool(st.NUSAMS, sampler, "NUSAMS", false);
  assign_double(st.scale, sampler, "scale", 0.5);
  assign_unsigned_int(st.slice_max_iter, sampler, "slice_max_iter", 10u);
  assign_double(st.xi, sampler, "xi", 0.5);
  assign_double(st.s, sampler, "s", 0.0);
  assign_unsigned_int(st.m, sampler, "m", 20u);
  assign_unsigned_int(st.g, sampler, "g", 0u);
  assign_unsigned_int(st.n_restricted_steps, sampler, "n_restricted_steps", 0u);
  assign_unsigned_int(st.thin_SAM, sampler, "thin_SAM", 1u);
  // "m" and "g" need no check beyond the reader's: any neighbourhood bound is a bound
  // (the informed moves never hold more than n candidates), and codes above 2 are the
  // Barker balancing function.
  if (!st.gibbs && !st.reversible) {
    // The refreshment probability per move is xi / n.
    if (!(st.xi >= 0.0 && st.xi <= static_cast<double>(n)))
      Rcpp::stop("'xi' (refreshment rate of the direction bits per scan of the data) must lie in [0, n] = [0, " +
                 num(n) + "]; it is " + num(st.xi) + ".");
    // "s" is the rate that ends a kept pair of components; 0 keeps no pair.
    if (K > 0 && !(st.s >= 0.0 && std::isfinite(st.s)))
      Rcpp::stop("'s' (pair persistence rate) must be a finite number >= 0; it is " + num(st.s) + ".");
  }

  // The pair weights only matter to the split-and-merge moves of a Pitman-Yor fit, so
  // they are read (by name, without fallback) only there: a list that
  // specify_sampler() built with "NUSAMS" but without "SAM" holds neither key.
  if (K == 0 && st.SAM && st.NUSAMS) {
    // One weight per pair of observations (and, for "return_weights", an n x n matrix):
    // refused here, before any draw, when no table can index them.
    check_pair_table(n);
    SEXP w = required_element(sampler, "NU_weights");
    if (!Rf_isNull(w)) {
      st.NU_weights_store = as_numeric_matrix(w, "NU_weights", sampler.arg, "a numeric matrix or NULL");
      st.NU_weights = static_cast<SEXP>(st.NU_weights_store);
      // Pair (k, l), l < k, takes entry [k, l]: every row and the first n - 1 columns
      // are read, and each value is a log weight.
      const Rcpp::NumericMatrix nu(st.NU_weights_store);
      const double need_cols = n > 1 ? static_cast<double>(n) - 1.0 : 0.0;
      if (static_cast<double>(nu.nrow()) < n || static_cast<double>(nu.ncol()) < need_cols)
        Rcpp::stop("'NU_weights' must have n rows and at least n - 1 columns (n = " + num(n) + "); it is " +
                   std::to_string(nu.nrow()) + " x " + std::to_string(nu.ncol()) + ".");
      for (unsigned int l = 0; l + 1 < n; ++l) {
        for (unsigned int k = l + 1; k < n; ++k) {
          const double v = nu(k, l);
          if (!std::isfinite(v))
            Rcpp::stop("'NU_weights' holds log weights, which must be finite below the diagonal; entry [" +
                       std::to_string(k + 1) + ", " + std::to_string(l + 1) + "] is " + num(v) + ".");
        }
      }
    }
    st.return_weights = as_flag(required_element(sampler, "return_weights"), "return_weights", sampler.arg);
    if (st.return_weights && static_cast<double>(n) * n > 4294967295.0)
      Rcpp::stop("'return_weights' would return an n x n matrix (n = " + num(n) + "), more than one matrix can "
                 "hold (4294967295 entries); use return_weights = FALSE.");
    check_pair_memory(n, st.return_weights);
  }

  // --- common hyperparameter record
  hyperpars.push_back(Rcpp::NumericVector::create(static_cast<double>(K)), "K");
  if (!st.hyperpar_alpha) {
    if (K > 0) {
      hyperpars.push_back(Rcpp::wrap(st.alpha_vec), "alpha");
    } else {
      append_scalar(hyperpars, "alpha", st.alpha);
    }
  }
  if (!st.hyperpar_delta) append_scalar(hyperpars, "delta", st.delta);
  hyperpars.push_back(Rcpp::CharacterVector::create(st.kernel), "kernel");

  // --- kernel choice, data form and kernel-specific settings
  const bool hb = st.hyperpar_baseline;
  const std::string& kn = st.kernel;
  if (kn == "MGaussian") {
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
  } else if (kn == "Gaussian") {
    require_univariate(data, kn);
    assign_double(st.mu0, model, "mu0", 0.1);
    assign_double(st.lambda0, model, "lambda0", 0.1);
    dat.y = Rcpp::as<arma::Col<double>>(data);
    for (arma::uword i = 0; i < dat.y.n_elem; ++i) {
      if (!std::isfinite(dat.y[i]))
        Rcpp::stop("'data' must hold finite numbers for the Gaussian kernel; observation " + std::to_string(i + 1) +
                   " is " + num(dat.y[i]) + ".");
    }
    if (model.list.containsElementNamed("sigma2")) {
      st.choice = kernel_choice::gauss1;
      assign_double(st.sigma2, model, "sigma2", 1.0);
      append_scalar(hyperpars, "sigma2", st.sigma2);
      if (!hb) {
        append_scalar(hyperpars, "mu0", st.mu0);
        append_scalar(hyperpars, "lambda0", st.lambda0);
      }
      assign_double(st.m0, model, "m0", 0.0);
      assign_double(st.V0, model, "V0", 100.0);
      assign_double(st.L1, model, "L1", 0.1);
      assign_double(st.L2, model, "L2", 0.1);
      if (std::isfinite(st.mu0) && std::isfinite(st.m0) && st.sigma2 > 0.0 && std::isfinite(st.sigma2))
        require_representable_spread(centres_of(dat.y.memptr(), dat.y.n_elem, 1)[0],
                                     {{"mu0", st.mu0}, {"m0", hb ? st.m0 : st.mu0}},
                                     st.sigma2, true,
                                     kn);
    } else {
      st.choice = kernel_choice::gauss2;
      assign_double(st.alpha0, model, "alpha0", 0.01);
      assign_double(st.beta0, model, "beta0", 0.01);
      if (!hb) {
        append_scalar(hyperpars, "mu0", st.mu0);
        append_scalar(hyperpars, "lambda0", st.lambda0);
        append_scalar(hyperpars, "alpha0", st.alpha0);
        append_scalar(hyperpars, "beta0", st.beta0);
      }
      assign_double(st.m0, model, "m0", 0.0);
      assign_double(st.V0, model, "V0", 100.0);
      assign_double(st.L1, model, "L1", 0.1);
      assign_double(st.L2, model, "L2", 0.1);
      assign_double(st.A1, model, "A1", 0.1);
      assign_double(st.A2, model, "A2", 0.1);
      assign_double(st.B1, model, "B1", 0.1);
      assign_double(st.B2, model, "B2", 0.1);
      if (std::isfinite(st.mu0) && std::isfinite(st.m0))
        require_representable_spread(centres_of(dat.y.memptr(), dat.y.n_elem, 1)[0],
                                     {{"mu0", st.mu0}, {"m0", hb ? st.m0 : st.mu0}},
                                     1.0, false, kn);
    }
  } else if (kn == "Poisson" || kn == "Binomial" || kn == "MBernoulli") {
    const Rcpp::NumericVector values(data);  // column-major for matrices
    if (kn == "Poisson") {
      st.choice = kernel_choice::poisson;
      require_univariate(data, kn);
      dat.counts.set_size(values.size());
      for (R_xlen_t i = 0; i < values.size(); ++i) {
        if (!is_count(values[i]))
          Rcpp::stop("'data' must hold counts (whole numbers from 0 to 4294967295) for the Poisson kernel; observation " +
                     std::to_string(i + 1) + " is " + num(values[i]) + ".");
        dat.counts[i] = static_cast<unsigned int>(values[i]);
      }
    } else if (kn == "Binomial") {
      st.choice = kernel_choice::binomial;
      require_matrix(data, kn, 2, "two columns (successes, trials)");
      dat.successes.set_size(n);
      dat.trials.set_size(n);
      for (unsigned int i = 0; i < n; ++i) {
        const double y = values[i], N = values[i + static_cast<R_xlen_t>(n)];
        if (!is_count(y) || !is_count(N))
          Rcpp::stop("'data' must hold counts (whole numbers from 0 to 4294967295) for the Binomial kernel; row " +
                     std::to_string(i + 1) + " is (" + num(y) + ", " + num(N) + ").");
        if (y > N)
          Rcpp::stop("'data' has more successes than trials in row " + std::to_string(i + 1) + ": (" + num(y) +
                     ", " + num(N) + ").");
        dat.successes[i] = static_cast<unsigned int>(y);
        dat.trials[i] = static_cast<unsigned int>(N);
      }
    } else {
      st.choice = kernel_choice::mbernoulli;
      require_matrix(data, kn, 0, "one binary observation per row");
      const unsigned int D = static_cast<unsigned int>(dims_of(data)[1]);
      dat.D = D;
      dat.binary.set_size(n, D);
      for (unsigned int j = 0; j < D; ++j) {
        for (unsigned int i = 0; i < n; ++i) {
          const double v = values[i + static_cast<R_xlen_t>(j) * n];
          if (!(v == 0.0 || v == 1.0))
            Rcpp::stop("'data' must hold only 0 and 1 for the MBernoulli kernel; entry [" + std::to_string(i + 1) +
                       ", " + std::to_string(j + 1) + "] is " + num(v) + ".");
          dat.binary(i, j) = static_cast<unsigned int>(v);
        }
      }
    }
    assign_double(st.alpha0, model, "alpha0", 0.01);
    assign_double(st.beta0, model, "beta0", 0.01);
    if (!hb) {
      append_scalar(hyperpars, "alpha0", st.alpha0);
      append_scalar(hyperpars, "beta0", st.beta0);
    }
    assign_double(st.A1, model, "A1", 0.1);
    assign_double(st.A2, model, "A2", 0.1);
    assign_double(st.B1, model, "B1", 0.1);
    assign_double(st.B2, model, "B2", 0.1);
  } else {
    st.choice = kernel_choice::partition;
  }

  // --- values outside the domain of the model. Left alone they turn log_post and
  // every allocation weight into NaN or infinity and the fit "succeeds" silently.
  if (K > 0) {
    if (st.alpha_vec.n_elem != K)
      Rcpp::stop("'alpha' must hold one Dirichlet parameter per component (K = " + num(K) + "); it has " +
                 num(static_cast<unsigned int>(st.alpha_vec.n_elem)) + ".");
    for (arma::uword k = 0; k < K; ++k) require_positive(st.alpha_vec[k], "alpha", "Dirichlet parameter");
    if (st.hyperpar_alpha) {
      require_positive(st.a0, "a0", "shape of the Gamma hyperprior of alpha");
      require_positive(st.b0, "b0", "rate of the Gamma hyperprior of alpha");
    }
  } else {
    if (!(st.delta >= 0.0 && st.delta < 1.0))
      Rcpp::stop("'delta' (Pitman-Yor discount) must satisfy 0 <= delta < 1; it is " + num(st.delta) + ".");
    if (!(st.alpha > -st.delta) || !std::isfinite(st.alpha))
      Rcpp::stop("'alpha' (Pitman-Yor concentration) must be finite and greater than -delta; it is " +
                 num(st.alpha) + " with delta = " + num(st.delta) + ".");
    if (st.hyperpar_alpha && !(st.a0 < st.alpha && st.alpha < st.b0 && std::isfinite(st.b0)))
      Rcpp::stop("'alpha' must lie strictly inside (a0, b0) = (" + num(st.a0) + ", " + num(st.b0) +
                 ") when it is sampled; it is " + num(st.alpha) + ".");
    if (st.hyperpar_delta) {
      if (!(st.lwr_bound >= 0.0 && st.lwr_bound < st.upr_bound && st.upr_bound <= 1.0))
        Rcpp::stop("'lwr_bound' and 'upr_bound' must satisfy 0 <= lwr_bound < upr_bound <= 1; they are (" +
                   num(st.lwr_bound) + ", " + num(st.upr_bound) + ").");
      if (!(st.lwr_bound < st.delta && st.delta < st.upr_bound))
        Rcpp::stop("'delta' must lie strictly inside (lwr_bound, upr_bound) = (" + num(st.lwr_bound) + ", " +
                   num(st.upr_bound) + ") when it is sampled; it is " + num(st.delta) + ".");
    }
    // The concentration must stay above -delta wherever the sampled values can go: the
    // smallest discount the chain can reach is lwr_bound (sampled) or delta (fixed).
    // Below it the log posterior is not a number and the slice moves accept anything.
    const double delta_min = st.hyperpar_delta ? st.lwr_bound : st.delta;
    const char* delta_min_name = st.hyperpar_delta ? "lwr_bound" : "delta";
    if (st.hyperpar_alpha && !(st.a0 >= -delta_min))
      Rcpp::stop("'a0' (lower end of the prior of alpha) must not be below -" + std::string(delta_min_name) +
                 " = " + num(0.0 - delta_min) + " when alpha is sampled; it is " + num(st.a0) + ".");
    if (!st.hyperpar_alpha && st.hyperpar_delta && !(st.alpha >= -st.lwr_bound))
      Rcpp::stop("'alpha' (Pitman-Yor concentration) must not be below -lwr_bound = " + num(0.0 - st.lwr_bound) +
                 " when delta is sampled; it is " + num(st.alpha) + ".");
  }
  // The baseline settings come in the same groups for several kernels.
  auto require_mean_baseline = [&] {
    require_finite(st.mu0, "mu0", "baseline mean");
    require_positive(st.lambda0, "lambda0", "baseline precision factor");
  };
  auto require_mean_hyperprior = [&] {
    require_finite(st.m0, "m0", "prior mean of mu0");
    require_positive(st.V0, "V0", "prior variance of mu0");
    require_positive(st.L1, "L1", "shape of the prior of lambda0");
    require_positive(st.L2, "L2", "rate of the prior of lambda0");
  };
  auto require_shape_rate_baseline = [&] {
    require_positive(st.alpha0, "alpha0", "baseline shape");
    require_positive(st.beta0, "beta0", "baseline rate");
  };
  auto require_shape_rate_hyperprior = [&] {
    require_positive(st.A1, "A1", "shape of the prior of alpha0");
    require_positive(st.A2, "A2", "rate of the prior of alpha0");
    require_positive(st.B1, "B1", "shape of the prior of beta0");
    require_positive(st.B2, "B2", "rate of the prior of beta0");
  };
  // The multivariate baselines: one value per data column, read by the kernels
  // without further checks.
  auto require_finite_vec = [&](const arma::Col<double>& v, const char* key, const char* what) {
    for (arma::uword j = 0; j < v.n_elem; ++j) {
      if (!std::isfinite(v[j]))
        Rcpp::stop(std::string("'") + key + "' (" + what + ") must hold finite numbers; entry " +
                   std::to_string(j + 1) + " is " + num(v[j]) + ".");
    }
  };
  auto require_mv_mean_baseline = [&] {
    require_finite_vec(st.mu0_vec, "mu0", "baseline mean");
    require_positive(st.lambda0, "lambda0", "baseline precision factor");
  };
  auto require_mv_mean_hyperprior = [&] {
    if (st.m0_vec.n_elem != dat.D)
      Rcpp::stop("'m0' must hold one prior mean of mu0 per data column (D = " + num(dat.D) + "); it has " +
                 num(static_cast<unsigned int>(st.m0_vec.n_elem)) + ".");
    require_finite_vec(st.m0_vec, "m0", "prior mean of mu0");
    require_positive(st.V0, "V0", "prior variance of mu0");
    require_positive(st.L1, "L1", "shape of the prior of lambda0");
    require_positive(st.L2, "L2", "rate of the prior of lambda0");
  };
  // The Normal-Wishart baseline: Wishart degrees of freedom above D - 1, and alpha0
  // above D when it is sampled (its prior is on alpha0 - D).
  auto require_wishart_dof = [&](const double& nu, const double& bound, const char* bound_name, const char* key,
                                 const char* what) {
    if (!(nu > bound) || !std::isfinite(nu))
      Rcpp::stop(std::string("'") + key + "' (" + what + ") must be finite and exceed " + bound_name + " = " +
                 num(bound) + "; it is " + num(nu) + ".");
  };
  const double D_dense = static_cast<double>(dat.D);
  switch (st.choice) {
    case kernel_choice::mgauss:
      require_mv_mean_baseline();
      // the fit records the matrix it used
      if (require_spd(st.B0, dat.D, "B0", "baseline scale matrix") && !hb) hyperpars["B0"] = Rcpp::wrap(st.B0);
      require_wishart_dof(st.alpha0, D_dense - 1.0, "D - 1", "alpha0", "baseline Wishart degrees of freedom");
      if (hb) {
        require_mv_mean_hyperprior();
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
      require_mv_mean_baseline();
      require_positive(st.sigma2, "sigma2", "known variance");
      if (hb) require_mv_mean_hyperprior();
      break;
    case kernel_choice::mgauss2:
      require_mv_mean_baseline();
      require_shape_rate_baseline();
      if (hb) {
        require_mv_mean_hyperprior();
        require_shape_rate_hyperprior();
      }
      break;
    case kernel_choice::gauss1:
      require_mean_baseline();
      require_positive(st.sigma2, "sigma2", "known variance");
      if (hb) require_mean_hyperprior();
      break;
    case kernel_choice::gauss2:
      require_mean_baseline();
      require_shape_rate_baseline();
      if (hb) {
        require_mean_hyperprior();
        require_shape_rate_hyperprior();
      }
      break;
    case kernel_choice::poisson:
    case kernel_choice::binomial:
    case kernel_choice::mbernoulli:
      require_shape_rate_baseline();
      if (hb) require_shape_rate_hyperprior();
      break;
    default:
      break;
  }
  const bool samples_something = st.hyperpar_alpha || (K == 0 && st.hyperpar_delta) ||
                                 (hb && st.choice != kernel_choice::partition);
  if (samples_something) require_positive(st.scale, "scale", "step width of the slice sampler");

  warn_off_prior_scale(st, dat, data);
}
