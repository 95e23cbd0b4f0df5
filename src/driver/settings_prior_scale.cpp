// The warning of Gaussian data that lie orders of magnitude off the scale a fixed
// baseline expects: the one the settings give that stops nothing.
#include "driver/settings_shared.h"
#include "utils/warning.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace settings_detail {

namespace {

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

}  // namespace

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

}  // namespace settings_detail
