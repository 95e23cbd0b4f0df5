// Test-only entry points into the numerical and random utilities.
#include <RcppArmadillo.h>
#include "utils/utils.h"
#include "config/readers.h"

namespace {

arma::Col<unsigned int> to_ucol(const Rcpp::IntegerVector& v) {
  arma::Col<unsigned int> out(v.size());
  for (R_xlen_t i = 0; i < v.size(); ++i) out[i] = static_cast<unsigned int>(v[i]);
  return out;
}

direction_bits to_bits(const Rcpp::IntegerVector& v) {
  direction_bits out(v.size());
  for (R_xlen_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0;
  return out;
}

Rcpp::IntegerVector from_bits(const direction_bits& v) {
  Rcpp::IntegerVector out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return out;
}

// slot s carries label labels[s]
void build_maps(const Rcpp::IntegerVector& labels, label_map& label2atom, label_map& atom2label) {
  for (R_xlen_t s = 0; s < labels.size(); ++s) {
    atom2label[static_cast<unsigned int>(s)] = static_cast<unsigned int>(labels[s]);
    label2atom[static_cast<unsigned int>(labels[s])] = static_cast<unsigned int>(s);
  }
}

}  // namespace

// ---- log space --------------------------------------------------------------

// [[Rcpp::export]]
double h_utils_lse2(double a, double b) { return log_sum_exp(a, b); }

// [[Rcpp::export]]
double h_utils_lse(arma::vec x) { return log_sum_exp(x); }

// [[Rcpp::export]]
double h_utils_lse_g(arma::vec x, unsigned int g) { return log_sum_exp_g(x, g); }

// [[Rcpp::export]]
double h_utils_lse_g2(arma::vec x, arma::vec y, unsigned int g) { return log_sum_exp_g(x, y, g); }

// [[Rcpp::export]]
Rcpp::List h_utils_lbeta(double a, double b, arma::vec av, arma::vec bv, arma::mat A, arma::mat B) {
  return Rcpp::List::create(lbeta(a, b), lbeta(av, bv), lbeta(a, bv), lbeta(av, b),
                            lbeta_mat(A, B));
}

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_sequence(unsigned int n, double step) {
  const arma::Col<unsigned int> s = sequence(n, step);
  return Rcpp::NumericVector(s.begin(), s.end());
}

// [[Rcpp::export]]
double h_utils_bin2dec(Rcpp::IntegerVector bits) { return binaryToDecimal(to_ucol(bits)); }

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_dec2uvec(unsigned int v, unsigned int n) {
  const arma::Col<unsigned int> s = decimalToUvec(v, n);
  return Rcpp::NumericVector(s.begin(), s.end());
}

// [[Rcpp::export]]
std::string h_utils_tempdir() { return get_tempdir_cpp(); }

// [[Rcpp::export]]
std::string h_utils_describe(std::string model, unsigned int K, unsigned int draws, bool gibbs,
                             bool reversible, bool informed, unsigned int m) {
  return describe_sampler(model, K, draws, gibbs, reversible, informed, m);
}

// [[Rcpp::export]]
double h_utils_checked_unsigned(double x) { return checked_unsigned(x, "x"); }

// ---- categorical ----------------------------------------------------------------

// [[Rcpp::export]]
unsigned int h_utils_gumbel_max_count(std::vector<double> logw, unsigned int K) {
  return gumbel_max(logw, K);
}

// [[Rcpp::export]]
unsigned int h_utils_gumbel_max(arma::vec logw) { return gumbel_max(logw); }

// [[Rcpp::export]]
unsigned int h_utils_gumbel_max_g(arma::vec x, unsigned int g) { return gumbel_max_g(x, g); }

// Category counts of N draws; form 0: count form, 1: vector form, 2: balancing
// form with code g, 3: alias table.
// [[Rcpp::export]]
Rcpp::NumericVector h_utils_draw_counts(arma::vec logw, unsigned int N, int form, unsigned int g) {
  // n is the number of categories and sizes counts, so every sampler below must return an index
  // from 0 to n - 1; each draw adds one to that category.
  const unsigned int n = logw.n_elem;
  Rcpp::NumericVector counts(n);
  // Form 0 needs a std::vector copy of the log weights, and it passes n - 1 as the count argument.
  // For example, 4 weights give gumbel_max(w, 3).
  std::vector<double> w(logw.begin(), logw.end());
  // prob is its own copy, so building the alias table for form 3 never changes logw, which forms 1
  // and 2 read on every draw.
  arma::vec prob = logw;
  // Zero-filled so that alias always has one valid entry per category, even when no table is
  // built.
  arma::Col<unsigned int> alias(n, arma::fill::zeros);
  // The table is built once, before the draws, and only when form is exactly 3. Any other value
  // outside 0 to 2 still takes the alias branch below, but with the raw logw copy and an all-zero
  // alias.
  if (form == 3) create_aliasing_table(prob, alias);
  for (unsigned int t = 0; t < N; ++t) {
    unsigned int e = 0;
    if (form == 0) e = gumbel_max(w, n - 1);
    else if (form == 1) e = gumbel_max(logw);
    else if (form == 2) e = gumbel_max_g(logw, g);
    else e = sample_alias(prob, alias);
    // Rcpp's operator[] does no bounds check, so this line relies on the sampler keeping e below
    // n.
    counts[e] += 1;
  }
  // Counts come back as doubles, so large N does not overflow an R integer.
  return counts;
}

// Alias entries that the builder leaves alone keep the sentinel 4294967295.
// [[Rcpp::export]]
Rcpp::List h_utils_alias_table(arma::vec w) {
  // One alias slot per weight.
  arma::Col<unsigned int> alias(w.n_elem);
  // The sentinel is filled before building, so any entry the builder leaves alone can be seen in
  // R.
  alias.fill(4294967295u);
  // The table is built in place. w is returned afterwards as the prob column, so the list shows
  // the builder's output rather than the input weights.
  create_aliasing_table(w, alias);
  // Both columns go to R as doubles, because 4294967295 does not fit in an R integer.
  return Rcpp::List::create(Rcpp::Named("prob") = Rcpp::NumericVector(w.begin(), w.end()),
                            Rcpp::Named("alias") = Rcpp::NumericVector(alias.begin(), alias.end()));
}

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_sample_alias(arma::vec prob, Rcpp::IntegerVector alias, unsigned int N) {
  // The alias indices are cast from R integers to unsigned once, before sampling, and the same
  // table is reused for all N draws.
  const arma::Col<unsigned int> a = to_ucol(alias);
  Rcpp::NumericVector out(N);
  for (unsigned int t = 0; t < N; ++t) out[t] = sample_alias(prob, a);
  return out;
}

// ---- random variates ----------------------------------------------------------

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_urn_py(unsigned int n, double alpha, double delta) {
  const arma::Col<unsigned int> s = urn(n, alpha, delta);
  return Rcpp::NumericVector(s.begin(), s.end());
}

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_urn_finite(unsigned int n, arma::vec alpha) {
  const arma::Col<unsigned int> s = urn(n, alpha);
  return Rcpp::NumericVector(s.begin(), s.end());
}

// [[Rcpp::export]]
arma::vec h_utils_rdirichlet(arma::vec alpha) { return rdirichlet(alpha); }

// [[Rcpp::export]]
arma::vec h_utils_rdirichlet_py(std::vector<double> sizes, double alpha, double delta) {
  return rdirichlet(sizes, alpha, delta);
}

// Mean of N Dirichlet draws.
// [[Rcpp::export]]
arma::vec h_utils_rdirichlet_mean(arma::vec alpha, unsigned int N) {
  // The N draws are added up, then divided once. N = 0 gives 0/0, so every entry is NaN.
  arma::vec s(alpha.n_elem, arma::fill::zeros);
  for (unsigned int t = 0; t < N; ++t) s += rdirichlet(alpha);
  return s / N;
}

// [[Rcpp::export]]
arma::vec h_utils_rmvnorm(arma::vec mu, arma::mat Q) { return rmvnorm(mu, Q); }

// [[Rcpp::export]]
arma::vec h_utils_rmvnorm2(arma::vec b, arma::mat Q) { return rmvnorm2(b, Q); }

// [[Rcpp::export]]
arma::mat h_utils_rwish_packed(double nu, arma::vec L, unsigned int d) { return rWish(nu, L, d); }

// [[Rcpp::export]]
arma::mat h_utils_rwish(double nu, arma::mat S) { return rWish(nu, S); }

// Mean of N Wishart draws from the inverse-scale form (packed: from chol(S^-1)).
// [[Rcpp::export]]
arma::mat h_utils_rwish_mean(double nu, arma::mat S, unsigned int N, bool packed) {
  // d is taken from the columns of S, and the packed vector holds the d(d+1)/2 lower-triangle
  // entries.
  const unsigned int d = S.n_cols;
  arma::mat acc(d, d, arma::fill::zeros);
  arma::vec L(d * (d + 1) / 2);
  if (packed) {
    // arma::chol throws if S^-1 is not positive definite.
    const arma::mat Lm = arma::chol(arma::inv(S), "lower");
    // The lower factor is packed column by column, starting at the diagonal. For d = 2 the order
    // is L = {Lm(0,0), Lm(1,0), Lm(1,1)}.
    unsigned int p = 0;
    for (unsigned int j = 0; j < d; ++j)
      for (unsigned int i = j; i < d; ++i) L[p++] = Lm(i, j);
  }
  // The unpacked overload gets S itself. L is only filled, and only read, when packed is true.
  for (unsigned int t = 0; t < N; ++t) acc += packed ? rWish(nu, L, d) : rWish(nu, S);
  return acc / N;
}

// ---- packed Cholesky ------------------------------------------------------------

// [[Rcpp::export]]
Rcpp::NumericMatrix h_utils_packed_index(unsigned int d) {
  // Each index is copied into a double matrix, one element at a time, for R.
  const arma::Mat<unsigned int> ix = packed_chol_index(d);
  Rcpp::NumericMatrix out(d, d);
  for (unsigned int i = 0; i < d; ++i)
    for (unsigned int j = 0; j < d; ++j) out(i, j) = ix(i, j);
  return out;
}

// [[Rcpp::export]]
Rcpp::List h_utils_chol_ops(arma::vec L, arma::vec x, unsigned int d) {
  // One index table, built for dimension d, is shared by both products.
  const arma::Mat<unsigned int> ix = packed_chol_index(d);
  return Rcpp::List::create(Rcpp::Named("hld") = half_log_det_chol(L, d),
                            Rcpp::Named("Rx") = prod_Rchol_x(x, L, ix, d),
                            Rcpp::Named("Lx") = prod_Lchol_x(x, L, ix, d),
                            Rcpp::Named("full") = unvec(L, d));
}

// [[Rcpp::export]]
double h_utils_half_log_det(arma::vec L, unsigned int d) { return half_log_det_chol(L, d); }

// [[Rcpp::export]]
arma::vec h_utils_chol_update(arma::vec L, arma::vec x, bool up) {
  // The dimension comes from x's length, so L must be packed for a matrix of size x.n_elem.
  const arma::Mat<unsigned int> ix = packed_chol_index(x.n_elem);
  return chol_update(L, x, ix, up);
}

// [[Rcpp::export]]
arma::vec h_utils_sm_update(arma::vec x, arma::vec L, bool add) {
  // As in h_utils_chol_update, the packed index is sized from x.
  const arma::Mat<unsigned int> ix = packed_chol_index(x.n_elem);
  return SM_update(x, L, ix, add);
}

// [[Rcpp::export]]
arma::mat h_utils_inv_outer_chol(arma::vec L, unsigned int d) {
  // Index and dimension must agree with the packed L.
  const arma::Mat<unsigned int> ix = packed_chol_index(d);
  return inv_outer_chol(L, ix, d);
}

// [[Rcpp::export]]
arma::mat h_utils_decompose(arma::mat A) { return decompose(A); }

// [[Rcpp::export]]
double h_utils_trace(arma::mat A) { return trace(A); }

// ---- pairs and direction bits ---------------------------------------------------

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_pair_positions(double lo, double hi, double K) {
  // The arguments come from R as doubles, because R has no 64-bit integer. They are truncated
  // toward zero when cast, and the two positions are returned as doubles, which are exact only up
  // to 2^53. The finite-K position comes first, then the label position.
  return Rcpp::NumericVector::create(
      static_cast<double>(finite_pair_position(static_cast<std::uint64_t>(lo),
                                               static_cast<std::uint64_t>(hi),
                                               static_cast<std::uint64_t>(K))),
      static_cast<double>(label_pair_position(static_cast<std::uint64_t>(lo),
                                              static_cast<std::uint64_t>(hi))));
}

// [[Rcpp::export]]
Rcpp::IntegerVector h_utils_initial_directions(unsigned int n) {
  // The initial bits are returned as a 0/1 integer vector.
  return from_bits(initial_directions(n));
}

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_sd_finite_rev(Rcpp::IntegerVector allocation, unsigned int K) {
  // Outputs start at 99, so a value the call never sets stands out in R.
  unsigned int from = 99, to = 99;
  // For the finite reversible case, the allocation is converted to unsigned before the call.
  set_directions(from, to, to_ucol(allocation), K);
  return Rcpp::NumericVector::create(from, to);
}

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_sd_finite_nonrev(Rcpp::IntegerVector directions, unsigned int n_active,
                                             Rcpp::IntegerVector active, unsigned int K) {
  // The outputs are preset to marker values, and they come back in the order from, to, dir, pos.
  unsigned int from = 99, to = 99;
  std::uint64_t pos = 99;
  unsigned char dir = 9;
  set_directions(from, to, dir, to_bits(directions), pos, n_active, to_ucol(active), K);
  return Rcpp::NumericVector::create(from, to, dir, static_cast<double>(pos));
}

// labels[s] is the label of slot s; returns skip, label, from, to (, dir, pos).
// dir and pos start at 9 and 999 so that untouched outputs show.
// [[Rcpp::export]]
Rcpp::NumericVector h_utils_sd_py(Rcpp::IntegerVector allocation, Rcpp::IntegerVector labels,
                                  Rcpp::IntegerVector directions, bool reversible) {
  label_map l2a, a2l;
  // This supplies both lookup maps and uses the slot count as n_atoms.
  build_maps(labels, l2a, a2l);
  // Markers of 999 separate unset results from real labels and slots.
  unsigned int label = 999, from = 999, to = 999;
  std::uint64_t pos = 999;
  unsigned char dir = 9;
  const arma::Col<unsigned int> alloc = to_ucol(allocation);
  const unsigned int n_atoms = labels.size();
  bool skip;
  if (reversible) {
    // This overload takes no dir or pos, so in the reversible case those two always come back as 9
    // and 999.
    skip = set_directions(label, from, to, alloc, n_atoms, l2a, a2l);
  } else {
    skip = set_directions(label, from, to, dir, to_bits(directions), pos, alloc, n_atoms, l2a, a2l);
  }
  // skip is returned as 1 or 0 in the first position.
  return Rcpp::NumericVector::create(skip, label, from, to, dir, static_cast<double>(pos));
}

// [[Rcpp::export]]
Rcpp::List h_utils_sd_birth(Rcpp::IntegerVector directions, unsigned int i, unsigned int j,
                            Rcpp::IntegerVector labels) {
  label_map l2a, a2l;
  build_maps(labels, l2a, a2l);
  // bits is passed in and returned, so any change the call makes to the directions shows in the
  // result.
  direction_bits bits = to_bits(directions);
  unsigned char dir = 9;
  std::uint64_t pos = 999;
  // The slot count from labels is used as the number of atoms, and only the atom-to-label map is
  // passed.
  set_directions(bits, dir, pos, i, j, labels.size(), a2l);
  return Rcpp::List::create(Rcpp::Named("directions") = from_bits(bits),
                            Rcpp::Named("dir") = dir, Rcpp::Named("pos") = static_cast<double>(pos));
}

// [[Rcpp::export]]
Rcpp::List h_utils_reshuffle(Rcpp::IntegerVector items, double n, unsigned int m) {
  // The items are copied to unsigned, so a negative R integer wraps to a large value.
  std::vector<unsigned int> it(items.begin(), items.end());
  // 12345 marks n_sel as unset, which shows whether the call wrote it.
  unsigned int n_sel = 12345;
  // The partition is reshuffled in place on the copy. n arrives as a double and is passed on
  // unchanged.
  reshuffle_partition(it.data(), n_sel, n, m);
  return Rcpp::List::create(Rcpp::Named("items") = Rcpp::NumericVector(it.begin(), it.end()),
                            Rcpp::Named("n_sel") = n_sel);
}

// [[Rcpp::export]]
Rcpp::NumericVector h_utils_shuffle_group(Rcpp::IntegerVector items, unsigned int i, unsigned int j) {
  std::vector<unsigned int> it(items.begin(), items.end());
  // i and j are passed through unchecked, and the whole copied array is shuffled in place.
  shuffle_group(it.data(), it.size(), i, j);
  return Rcpp::NumericVector(it.begin(), it.end());
}

// [[Rcpp::export]]
Rcpp::IntegerVector h_utils_perturb(Rcpp::IntegerVector directions, double p, unsigned int n_atoms) {
  direction_bits bits = to_bits(directions);
  // The refreshment runs in place on the converted bits, using the atom count given.
  perturb_momentum(bits, p, n_atoms);
  return from_bits(bits);
}

// Pitman-Yor refreshment over the labels in use; labels[s] is the label of slot s.
// [[Rcpp::export]]
Rcpp::IntegerVector h_utils_perturb_labels(Rcpp::IntegerVector directions, double p, Rcpp::IntegerVector labels) {
  label_map l2a, a2l;
  // Maps are built from the slot labels, and their size gives the atom count below.
  build_maps(labels, l2a, a2l);
  direction_bits bits = to_bits(directions);
  perturb_momentum(bits, p, labels.size(), a2l);
  return from_bits(bits);
}

// [[Rcpp::export]]
Rcpp::NumericVector h_approx_log(Rcpp::NumericVector x) {
  Rcpp::NumericVector out(x.size());
  // approx_log is applied to each element separately, so the length of x is kept.
  for (R_xlen_t i = 0; i < x.size(); ++i) out[i] = approx_log(x[i]);
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector h_approx_gumbel(Rcpp::NumericVector u) {
  Rcpp::NumericVector out(u.size());
  // approx_gumbel is applied to each uniform separately, one output per input.
  for (R_xlen_t i = 0; i < u.size(); ++i) out[i] = approx_gumbel(u[i]);
  return out;
}

// [[Rcpp::export]]
double h_approx_constants(std::string which) {
  // Any string other than "log" returns the Gumbel error constant.
  return which == "log" ? approx_log_rel_error : gumbel_approx_error;
}

// The certified first maximum of w_k - log(-log u_k), given the uniforms (scores
// exact, so their error is 0).
// [[Rcpp::export]]
unsigned int h_certified_argmax(std::vector<double> w, std::vector<double> u) {
  // n comes from w, so u must have at least as many entries as w.
  const unsigned int n = static_cast<unsigned int>(w.size());
  std::vector<double> g(n), z(n), margin(n);
  // One approximate Gumbel value is computed for each uniform.
  approx_gumbels(u.data(), g.data(), n);
  for (unsigned int k = 0; k < n; ++k) {
    z[k] = w[k] + g[k];
    // Each margin comes from the approximate score alone, with the score error given as 0.
    margin[k] = certified_margin(z[k], 0.0);
  }
  // The callback gives certified_argmax the exact weight w[k] for index k. It captures w by
  // reference, which is valid because it is only called during this call.
  return certified_argmax(z.data(), margin.data(), u.data(), n, [&](const unsigned int& k) { return w[k]; });
}
