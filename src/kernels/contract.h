#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// ===========================================================================
// The kernel contract
// ===========================================================================
//
// A kernel object is the model side of one fit: fixed and sampled
// hyperparameters, one set of sufficient statistics per component, the
// observation being moved and the running log posterior. Samplers are
// templates over the kernel class; there is no base class and nothing is
// virtual. Every kernel class (finite `X` and Pitman-Yor `inf_X`) follows the
// rules below; `check_kernel_contract<K>()` / `check_inf_kernel_contract<K>()`
// at the bottom verify at compile time that a class offers the operations.
//
// Public members, under these names:
//   n_atoms            unsigned. Finite: K. Pitman-Yor: occupied slots, counted
//                      by the constructor, afterwards written only by samplers.
//   atom_sizes         component sizes as doubles. Finite: arma::Col<double>
//                      of length K (empty components stay). Pitman-Yor:
//                      std::vector<double>, one entry per slot.
//   alpha              finite: arma::Col<double> (K Dirichlet parameters);
//                      Pitman-Yor: double (concentration).
//   delta              Pitman-Yor only: double discount, 0 <= delta < 1.
//   log_post           running log posterior (see below).
//   n_obs              number of observations.
//   hyperpar_alpha, hyperpar_baseline (, hyperpar_delta)   sampling flags.
//   a0, b0             finite: Gamma(shape a0, rate b0) prior of alpha;
//                      Pitman-Yor: Uniform(a0, b0).
//   lwr_bound, upr_bound   Pitman-Yor: Uniform prior of delta.
//   scale, slice_max_iter  slice sampler step width (double) and budget
//                      (unsigned; the constructor takes a double and keeps the
//                      low 32 bits of its truncation to int64, see
//                      `slice_budget`).
//
// Per-component statistics: finite classes keep Armadillo vectors of length K
// (bounds-checked access); Pitman-Yor classes keep std::vectors reserved to
// n_obs and accessed unchecked (the samplers guarantee valid slots). Between
// moves every Pitman-Yor slot has size >= 1 and all containers have n_atoms
// entries; during a move one extra trailing slot or one empty slot may exist.
//
// Pitman-Yor label bookkeeping (containers owned by the driver):
//   label2atom   unordered_map label -> slot; atom2label slot -> label;
//   free_labels  stack (top = back) of unused labels in 0..n_obs-1.
//   The constructor relabels the allocation by first appearance (any label
//   values accepted), leaves both maps the identity on 0..n_atoms-1 and pushes
//   n_obs-1, ..., n_atoms so the smallest free label is on top. Samplers open a
//   component by popping a label l, label2atom[l] = n_atoms,
//   atom2label[n_atoms] = l, ++n_atoms (after `add_new_atom`); they close slot
//   s by --n_atoms, copy_atom(s, last), delete_last_atom(), re-pointing the
//   moved label, erasing the closed label / old last slot and pushing the
//   closed label.
//
// log_post = log p(allocation | alpha[, delta]) with weights integrated out
//          + log marginal likelihood of the data with component parameters
//            integrated out
//          + log hyperprior (on the sampling scale, log-Jacobian included) of
//            every hyperparameter group whose flag is on,
// up to a constant fixed for the whole fit. The constructor computes it; then
// only the samplers (accepted moves) and `slice_sampler` (change of
// hyperpar_lfc) add to it. No kernel operation writes it, except the dense
// kernel's update_hyperpars, which forms it afresh from its components'
// current terms after every sweep (the same value up to rounding: rebuilt
// factors would otherwise leave the rounding of the old ones in the sum).
//
// Operations, in this order (const refs; unsigned is 32-bit):
//  1. finite constructor (cluster_members&, data..., K, alpha (Col), baseline
//     values..., allocation (const), gibbs, hyperpar_alpha, hyperpar_baseline,
//     a0, b0, baseline hyperprior constants..., scale, slice_max_iter).
//  2. Pitman-Yor constructor (cluster_members&, label2atom&, atom2label&,
//     free_labels&, data..., alpha, delta, baseline values..., allocation
//     (relabelled in place), gibbs, hyperpar_alpha, hyperpar_delta,
//     hyperpar_baseline, a0, b0, lwr_bound, upr_bound, baseline hyperprior
//     constants..., scale, slice_max_iter). Unless gibbs is true the
//     constructor appends every i to cluster_members[component of i].
//     Constructors refuse hyperparameter start values outside their support
//     (`check_finite_start`, `check_inf_start`) and Pitman-Yor constructors
//     refuse an empty allocation.
//  3. set(i)                 load observation i into current_obs.
//  4. update_par(k, s)       s = +1 / -1: add/remove current_obs to/from k;
//                            touches nothing but component k.
//  5. log_pred(k)            log posterior predictive of current_obs under k,
//                            up to a term that may depend on the observation
//                            but never on the component.
//  6. log_pred_prior()       (PY) the same for an empty component.
//  7. add_new_atom()         (PY) append an empty slot; n_atoms untouched.
//  8. copy_atom(to, from)    (PY) overwrite slot `to` (size included). The
//                            samplers drop `from` right after (it is the last
//                            slot), so a kernel may move what it keeps of it
//                            rather than copy it (the dense kernel's member
//                            log: `from` keeps its statistics only).
//  9. delete_last_atom()     (PY) drop the last slot; n_atoms untouched.
// 10. merge_atoms(k1, k2)    (PY) union of k1 and k2 into the last slot, which
//                            the caller appended just before.
// 11. log_marginal(k)        (PY) slot k's likelihood term of log_post.
// 12. hyperpar_lfc(z, which) log full conditional on the sampling scale
//                            (hyperprior and log-Jacobian included), 0 for an
//                            unknown `which`. Numbering: 0 alpha; PY 1 delta;
//                            then the baseline hyperparameters in the kernel's
//                            order. Differences of it equal differences of
//                            log_post.
// 13. update_atoms(x, which) set baseline hyperparameter `which` (from 0) and
//                            refresh what depends on it; unknown: no-op.
// 14. update_hyperpars()     one slice/conjugate update per flagged group:
//                            finite alpha (log scale, every entry set), PY
//                            alpha then delta (logit scales), then baseline.
// 15. save_parameters(out)   append one parameter draw (R list) to out.
// 16. check(allocation)      recompute log_post from scratch; if it differs by
//                            more than 1e-4 print "log_post_diff: <diff>".
// 17. approx_prepare(skip), approx_score(k, err)  optional, finite classes:
//                            after approx_prepare(skip), approx_score(k, err)
//                            for k != skip returns an approximation of
//                            log_pred(k) and sets err >= 0 with |approximation -
//                            log_pred(k)| <= err wherever the approximation is
//                            finite; it is not finite whenever log_pred(k) is
//                            not. approx_score(skip, err) is harmless and its
//                            value unused. Inline and branch-free: the Gibbs
//                            move scores all components with it in one
//                            vectorised loop and decides its draw from these
//                            where that is certain (has_approx_scores). A
//                            kernel with log_pred_without may be prepared before
//                            the observation is scored against or taken out of
//                            skip, its own component: the others' scores do not
//                            depend on it.
// 18. prefetch(i)            optional: start loading observation i's data into
//                            the cache (kernel_prefetch; a move that knows its
//                            next observation early calls it).
// 19. log_pred_without(k, score)  optional: for current_obs, a member of k,
//                            sets score to log_pred(k) as it would be with
//                            current_obs taken out of k, without taking it
//                            out, and returns true; returns false (score
//                            untouched) where it must be taken out to be
//                            scored. A Gibbs move then takes the observation
//                            out only when the draw moves it
//                            (has_scores_without_removal).
//
// Cost: set / update_par / log_pred / log_pred_prior run once per candidate
// per moved observation: constant time, no allocation, at most one or two
// transcendental calls; Pitman-Yor slot operations are constant time. The
// dense kernel departs from this where exactness needs it: update_par appends
// to a member log (amortised constant time), keeps the state of the component
// it changes for the last few moves (O(D^2) copies) so that a move taking back
// the one before restores the component bit for bit, recomputes a component
// from its members when a removal takes most of it in some direction (and
// whenever its factor is built from the rows), and moves an ill-conditioned
// component in O(D^3), in double-double arithmetic; its merge_atoms joins two
// member logs, O(n_k1 + n_k2).
//
// Numerical rules every kernel follows (the multivariate ones included):
//  * Statistics. A component keeps statistics of its data that do not involve
//    the hyperparameters: sizes and counts or sums of counts (exact in a
//    double), and for real-valued data the mean of the members and their sum
//    of squared deviations about it, moved by Welford's update
//    (`running_mean_update`, `centred_update` in common.h). The posterior
//    quantities are derived from them afresh after every change, never moved
//    by adding and subtracting a hyperparameter or a raw square: raw sums of
//    squares lose every digit of the spread for data far from zero, and an
//    increment such as beta0 + 1 - 1 leaves a residue (0 for beta0 < 1e-16).
//  * Empty components. When update_par(k, -1) takes the last member out of k,
//    k's statistics become exactly those of no data, so its posterior
//    quantities equal the prior values bit for bit, like a slot appended by
//    add_new_atom.
//  * Full conditionals. hyperpar_lfc visits occupied components only: an empty
//    component's terms cancel exactly, and evaluating them at a tiny or huge
//    value (lgamma(t) - lgamma(t), a0 log t - a0 log t) only adds rounding or
//    Inf - Inf. On the log scale use z, not log(exp(z)). The slice sampler
//    never evaluates a point whose natural-scale value is not representable
//    inside the support (exp(z) that underflows to 0, a logit value that
//    rounds onto an end); such a point lies outside the slice.
//  * Non-finite values. A kernel does not check its own log_post: every chain
//    passes through record_iteration, which stops the fit when log_post is
//    not a finite number, naming the iteration and the kernel; the slice
//    sampler stops when the full conditional at the current value is not
//    finite. A parameter draw may be Inf when the variance drawn exceeds the
//    largest double (empty components under a vague baseline); a mean drawn
//    with such a variance is -Inf or +Inf (`normal_draw`), never NaN.
//  * save_parameters appends exactly one element to `out`, which is a fresh
//    empty list: record_iteration moves the element into the atoms list, sized
//    once to n_iter.
//  * Long loops. A loop over components that draws or evaluates
//    transcendental functions (save_parameters, a refresh after a baseline
//    change) ticks an `interrupt_poll` (utils/interrupt.h), which never draws
//    a random number; the slice sampler and update_hyperpars_in_order tick
//    their own.
// ===========================================================================

// Low 32 bits of the truncation of a double to a signed 64-bit integer: the
// way every kernel stores its "slice_max_iter" (10.9 -> 10, -1 -> 4294967295).
inline unsigned int slice_budget(const double& m) {
  if (!std::isfinite(m) || m >= 9.2e18 || m <= -9.2e18)
    Rcpp::stop("'slice_max_iter' must be a finite number.");
  return static_cast<unsigned int>(static_cast<std::uint64_t>(static_cast<std::int64_t>(m)));
}

namespace kernel_detail {
inline std::string num(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::ostringstream s;
  s.precision(15);
  s << x;
  return s.str();
}
}  // namespace kernel_detail

// A start value that must be positive and finite, such as a Dirichlet
// parameter or a Gamma / Beta baseline parameter: lgamma and log of a
// non-positive value would poison log_post and every allocation weight
// without a message.
inline void check_positive_start(const char* name, const double& x) {
  if (!(x > 0.0) || !std::isfinite(x))
    Rcpp::stop(std::string("'") + name + "' must be positive and finite: got " + kernel_detail::num(x) + ".");
}

// Hyperparameter start values of a finite fit: every Dirichlet parameter.
inline void check_finite_start(const arma::Col<double>& alpha) {
  for (arma::uword k = 0; k < alpha.n_elem; ++k) check_positive_start("alpha", alpha(k));
}

// Hyperparameter start values of a Pitman-Yor fit. A value outside the support
// of the prior of a sampled hyperparameter would start the slice sampler at a
// log density that is not a number.
inline void check_inf_start(const double& alpha, const double& delta, const bool& hyperpar_alpha,
                            const bool& hyperpar_delta, const double& a0, const double& b0,
                            const double& lwr_bound, const double& upr_bound) {
  using kernel_detail::num;
  if (!(delta >= 0.0 && delta < 1.0))
    Rcpp::stop("'delta' must satisfy 0 <= delta < 1: got " + num(delta) + ".");
  if (!(alpha > -delta) || !std::isfinite(alpha))
    Rcpp::stop("'alpha' must be finite and greater than -delta: got alpha = " + num(alpha) +
               " with delta = " + num(delta) + ".");
  if (hyperpar_alpha && !(alpha > a0 && alpha < b0))
    Rcpp::stop("'alpha' must lie inside (a0, b0) = (" + num(a0) + ", " + num(b0) +
               ") when it is sampled: got " + num(alpha) + ".");
  if (hyperpar_delta) {
    if (!(lwr_bound >= 0.0 && upr_bound <= 1.0 && lwr_bound < upr_bound))
      Rcpp::stop("'lwr_bound' and 'upr_bound' must satisfy 0 <= lwr_bound < upr_bound <= 1: got (" +
                 num(lwr_bound) + ", " + num(upr_bound) + ").");
    if (!(delta > lwr_bound && delta < upr_bound))
      Rcpp::stop("'delta' must lie inside (lwr_bound, upr_bound) = (" + num(lwr_bound) + ", " +
                 num(upr_bound) + ") when it is sampled: got " + num(delta) + ".");
  }
}

// A Pitman-Yor kernel needs at least one observation (its free-label stack
// counts down from n_obs - 1).
inline void check_inf_nonempty(const arma::uword& n_obs) {
  if (n_obs == 0) Rcpp::stop("A Pitman-Yor mixture needs at least one observation.");
}

// ---------------------------------------------------------------------------
// Shared pieces of log_post and of the alpha / delta full conditionals.
// ---------------------------------------------------------------------------

// Dirichlet-multinomial normaliser and Gamma(a0, b0) hyperprior of a symmetric
// finite alpha on the log scale (a = alpha(0)).
inline double finite_alpha_terms(const double& a, const double& K, const double& n, const double& a0,
                                 const double& b0) {
  return std::lgamma(K * a) - std::lgamma(K * a + n) - K * std::lgamma(a) + a0 * std::log(a) - a * b0;
}

// log of (hi - lo) times the logistic density at z: the log-Jacobian of the
// logit scale of a Uniform(lo, hi) prior.
inline double logit_jacobian(const double& z, const double& lo, const double& hi) {
  return std::log(hi - lo) - z - 2.0 * std::log1p(std::exp(-z));
}

// lgamma(a) - lgamma(n + a) + log(a) is the head of the Pitman-Yor partition
// probability (the j = 0 factor a of prod_j (j delta + a) cancels the first
// factor of the rising factorial). For a > 0 it is evaluated term by term
// (`inf_alpha_first_j` = 0: the caller adds log(a) with the other factors);
// for -delta < a <= 0, a legal concentration, lgamma(a) and log(a) are not
// finite, so the cancelled form lgamma(a + 1) - lgamma(n + a) is used and the
// caller starts its product at j = 1.
inline double inf_alpha_head(const double& a, const double& n) {
  if (a > 0.0) return std::lgamma(a) - std::lgamma(n + a);
  return std::lgamma(a + 1.0) - std::lgamma(n + a);
}
inline std::size_t inf_alpha_first_j(const double& a) { return a > 0.0 ? 0 : 1; }

// Finite alpha, log scale, z = log(a).
template <class Sizes>
inline double finite_alpha_lfc(const double& z, const Sizes& sizes, const unsigned int& K, const double& n,
                               const double& a0, const double& b0) {
  const double a = std::exp(z);
  const double Kd = static_cast<double>(K);
  double out = a0 * z - b0 * a + std::lgamma(Kd * a) - Kd * std::lgamma(a) - std::lgamma(n + Kd * a);
  for (unsigned int k = 0; k < K; ++k) out += std::lgamma(sizes(k) + a);
  return out;
}

// Pitman-Yor alpha, logit scale of (a0, b0).
inline double inf_alpha_lfc(const double& z, const std::vector<double>& sizes, const double& delta,
                            const double& n, const double& a0, const double& b0) {
  const double a = a0 + (b0 - a0) / (1.0 + std::exp(-z));
  // A Pitman-Yor process needs alpha > -delta. With two or more clusters the
  // factor log(delta + a) already fails below the bound, but with a single
  // cluster no such factor exists and a hyperprior interval reaching below
  // -delta (a0 < -delta) would let alpha leave the parameter space.
  if (!(a + delta > 0.0)) return -std::numeric_limits<double>::infinity();
  const std::size_t J = sizes.size();
  double out = inf_alpha_head(a, n);
  for (std::size_t j = inf_alpha_first_j(a); j < J; ++j) out += std::log(static_cast<double>(j) * delta + a);
  return out + logit_jacobian(z, a0, b0);
}

// Pitman-Yor delta, logit scale of (lwr, upr).
inline double inf_delta_lfc(const double& z, const std::vector<double>& sizes, const double& alpha,
                            const double& lwr, const double& upr) {
  const double d = lwr + (upr - lwr) / (1.0 + std::exp(-z));
  // delta > -alpha, for the same reason as in inf_alpha_lfc (a negative alpha
  // with a single cluster and lwr_bound < -alpha).
  if (!(alpha + d > 0.0)) return -std::numeric_limits<double>::infinity();
  const std::size_t J = sizes.size();
  double out = -static_cast<double>(J) * std::lgamma(1.0 - d);
  for (std::size_t j = 0; j < J; ++j) {
    // The j = 0 term log(alpha) does not depend on d; it is skipped when
    // alpha <= 0 (allowed down to -delta), where it would not be a number.
    if (j > 0 || alpha > 0.0) out += std::log(static_cast<double>(j) * d + alpha);
    out += std::lgamma(sizes[j] - d);
  }
  return out + logit_jacobian(z, lwr, upr);
}

// Exchangeable partition probability of a Pitman-Yor process for slot sizes
// `sizes`, plus the logit-scale hyperprior terms of the flagged parameters.
inline double inf_partition_terms(const std::vector<double>& sizes, const double& alpha, const double& delta,
                                  const double& n, const bool& hyperpar_alpha, const bool& hyperpar_delta,
                                  const double& a0, const double& b0, const double& lwr, const double& upr) {
  const std::size_t K = sizes.size();
  double out = inf_alpha_head(alpha, n) - static_cast<double>(K) * std::lgamma(1.0 - delta);
  for (std::size_t j = 0; j < K; ++j) {
    if (j >= inf_alpha_first_j(alpha)) out += std::log(static_cast<double>(j) * delta + alpha);
    out += std::lgamma(sizes[j] - delta);
  }
  if (hyperpar_alpha) out += std::log(alpha - a0) + std::log(b0 - alpha) - std::log(b0 - a0);
  if (hyperpar_delta) out += std::log(delta - lwr) + std::log(upr - delta) - std::log(upr - lwr);
  return out;
}

// Groups labels by first appearance: returns each observation's group and the
// number of groups (used by the Pitman-Yor `check`).
inline arma::uword group_by_first_appearance(const arma::Col<unsigned int>& labels,
                                             std::vector<unsigned int>& group) {
  std::unordered_map<unsigned int, unsigned int> seen;
  group.assign(labels.n_elem, 0u);
  unsigned int n_groups = 0;
  for (arma::uword i = 0; i < labels.n_elem; ++i) {
    auto it = seen.find(labels(i));
    if (it == seen.end()) it = seen.emplace(labels(i), n_groups++).first;
    group[i] = it->second;
  }
  return n_groups;
}

// Start of every Pitman-Yor `check`: groups `labels` by first appearance
// (`group`) and counts each group's observations (`sizes`). Returns the number
// of groups.
inline arma::uword group_sizes_by_first_appearance(const arma::Col<unsigned int>& labels,
                                                   std::vector<unsigned int>& group, std::vector<double>& sizes) {
  const arma::uword J = group_by_first_appearance(labels, group);
  sizes.assign(J, 0.0);
  for (const unsigned int g : group) sizes[g] += 1.0;
  return J;
}

// Relabelling pass of every Pitman-Yor constructor, steps shared by all
// kernels: `on_new_slot()` appends an empty slot's sums, `add_obs(i, s)` adds
// observation i to slot s's sums. Returns n_atoms. The allocation is rewritten
// to slots; cluster_members filled unless gibbs.
template <class NewSlot, class AddObs>
inline unsigned int relabel_allocation(std::vector<std::vector<unsigned int>>& cluster_members,
                                       std::unordered_map<unsigned int, unsigned int>& label2atom,
                                       arma::Col<unsigned int>& allocation, const arma::uword& n_obs,
                                       const bool& gibbs, std::vector<double>& atom_sizes, NewSlot on_new_slot,
                                       AddObs add_obs) {
  unsigned int n_atoms = 0;
  label2atom.clear();
  for (arma::uword i = 0; i < n_obs; ++i) {
    const unsigned int l = allocation(i);
    auto it = label2atom.find(l);
    if (it == label2atom.end()) {
      it = label2atom.emplace(l, n_atoms).first;
      ++n_atoms;
      atom_sizes.push_back(0.0);
      on_new_slot();
    }
    const unsigned int s = it->second;
    allocation(i) = s;
    atom_sizes[s] += 1.0;
    add_obs(static_cast<unsigned int>(i), s);
    if (!gibbs) cluster_members.at(s).push_back(static_cast<unsigned int>(i));
  }
  return n_atoms;
}

// Identity maps on 0..n_atoms-1 and the free-label stack n_obs-1, ..., n_atoms.
inline void reset_label_maps(std::unordered_map<unsigned int, unsigned int>& label2atom,
                             std::unordered_map<unsigned int, unsigned int>& atom2label,
                             std::vector<unsigned int>& free_labels, const unsigned int& n_atoms,
                             const unsigned int& n_obs) {
  label2atom.clear();
  atom2label.clear();
  for (unsigned int s = 0; s < n_atoms; ++s) {
    label2atom[s] = s;
    atom2label[s] = s;
  }
  free_labels.clear();
  free_labels.reserve(n_obs);
  for (unsigned int l = n_obs; l > n_atoms; --l) free_labels.push_back(l - 1);
}

// Prints the diagnostic line of `check`.
inline void report_log_post_diff(const double& log_post, const double& recomputed) {
  const double diff = log_post - recomputed;
  if (std::fabs(diff) > 1e-4 || std::isnan(diff)) {
    Rcpp::Rcout << "log_post_diff: " << diff << std::endl;
  }
}

// ---------------------------------------------------------------------------
// Compile-time check that a class offers the contract's operations and
// members. Use as `static_assert(check_kernel_contract<Gauss1>())` next to the
// class, or call it inside a template instantiated for the kernel.
// ---------------------------------------------------------------------------
namespace kernel_detail {
template <class, template <class> class, class = void>
struct detect : std::false_type {};
template <class K, template <class> class Op>
struct detect<K, Op, std::void_t<Op<K>>> : std::true_type {};

template <class K> using op_set = decltype(std::declval<K&>().set(std::declval<const unsigned int&>()));
template <class K>
using op_update_par =
    decltype(std::declval<K&>().update_par(std::declval<const unsigned int&>(), std::declval<double>()));
template <class K>
using op_log_pred = decltype(double(std::declval<K&>().log_pred(std::declval<const unsigned int&>())));
template <class K>
using op_hyperpar_lfc = decltype(double(
    std::declval<K&>().hyperpar_lfc(std::declval<const double&>(), std::declval<unsigned int>())));
template <class K>
using op_update_atoms =
    decltype(std::declval<K&>().update_atoms(std::declval<double>(), std::declval<unsigned int>()));
template <class K> using op_update_hyperpars = decltype(std::declval<K&>().update_hyperpars());
template <class K>
using op_save_parameters = decltype(std::declval<K&>().save_parameters(std::declval<Rcpp::List&>()));
template <class K>
using op_check = decltype(std::declval<K&>().check(std::declval<const arma::Col<unsigned int>&>()));
template <class K> using op_log_pred_prior = decltype(double(std::declval<K&>().log_pred_prior()));
template <class K> using op_add_new_atom = decltype(std::declval<K&>().add_new_atom());
template <class K>
using op_copy_atom = decltype(std::declval<K&>().copy_atom(std::declval<const unsigned int&>(),
                                                           std::declval<const unsigned int&>()));
template <class K> using op_delete_last_atom = decltype(std::declval<K&>().delete_last_atom());
template <class K>
using op_merge_atoms = decltype(std::declval<K&>().merge_atoms(std::declval<const unsigned int&>(),
                                                               std::declval<const unsigned int&>()));
template <class K>
using op_log_marginal = decltype(double(std::declval<K&>().log_marginal(std::declval<const unsigned int&>())));

template <class K> using m_n_atoms = decltype(unsigned(std::declval<K&>().n_atoms));
template <class K> using m_atom_sizes = decltype(double(std::declval<K&>().atom_sizes[0]));
template <class K> using m_log_post = decltype(std::declval<K&>().log_post += 1.0);
template <class K> using m_n_obs = decltype(unsigned(std::declval<K&>().n_obs));
template <class K> using m_slice = decltype(double(std::declval<K&>().scale) + unsigned(std::declval<K&>().slice_max_iter));
template <class K> using m_delta = decltype(double(std::declval<K&>().delta));
template <class K> using m_alpha_scalar = decltype(double(std::declval<K&>().alpha));
template <class K>
using op_approx_scores = decltype(std::declval<const K&>().approx_prepare(std::declval<const unsigned int&>()),
                                  double(std::declval<const K&>().approx_score(std::declval<const unsigned int&>(),
                                                                               std::declval<double&>())));
template <class K>
using op_prefetch = decltype(std::declval<const K&>().prefetch(std::declval<const unsigned int&>()));
template <class K>
using op_log_pred_without = decltype(bool(std::declval<K&>().log_pred_without(std::declval<const unsigned int&>(),
                                                                              std::declval<double&>())));
}  // namespace kernel_detail

// Item 18, where the kernel offers it.
template <class K>
inline void kernel_prefetch(const K& kernel, const unsigned int& i) {
  if constexpr (kernel_detail::detect<K, kernel_detail::op_prefetch>::value) kernel.prefetch(i);
}

// Whether a kernel offers the optional approximate scores (item 17).
template <class K>
using has_approx_scores = kernel_detail::detect<K, kernel_detail::op_approx_scores>;

// Whether a kernel scores a member against its own component in place (item 19).
template <class K>
using has_scores_without_removal = kernel_detail::detect<K, kernel_detail::op_log_pred_without>;

// The start of a move of current_obs out of component k: where the kernel scores
// it against k in place, `own` receives that score and k is left as it is (false);
// otherwise current_obs is taken out of k (true) and the caller scores k as it
// stands.
template <class K>
[[gnu::always_inline]] inline bool take_out_unless_scored(K& kernel, const unsigned int& k, double& own) {
  if constexpr (has_scores_without_removal<K>::value) {
    if (kernel.log_pred_without(k, own)) return false;
  }
  kernel.update_par(k, -1.0);
  return true;
}

// log_pred(k) of current_obs, a member of k, without it; k is left as it was.
template <class K>
inline double leave_one_out_score(K& kernel, const unsigned int& k) {
  double own = 0.0;
  if (!take_out_unless_scored(kernel, k, own)) return own;
  own = kernel.log_pred(k);
  kernel.update_par(k, 1.0);
  return own;
}

template <class K>
constexpr bool check_kernel_contract() {
  using namespace kernel_detail;
  static_assert(detect<K, op_set>::value, "kernel lacks set(const unsigned&)");
  static_assert(detect<K, op_update_par>::value, "kernel lacks update_par(const unsigned&, double)");
  static_assert(detect<K, op_log_pred>::value, "kernel lacks log_pred(const unsigned&) -> double");
  static_assert(detect<K, op_hyperpar_lfc>::value, "kernel lacks hyperpar_lfc(const double&, unsigned) -> double");
  static_assert(detect<K, op_update_atoms>::value, "kernel lacks update_atoms(double, unsigned)");
  static_assert(detect<K, op_update_hyperpars>::value, "kernel lacks update_hyperpars()");
  static_assert(detect<K, op_save_parameters>::value, "kernel lacks save_parameters(Rcpp::List&)");
  static_assert(detect<K, op_check>::value, "kernel lacks check(const arma::Col<unsigned>&)");
  static_assert(detect<K, m_n_atoms>::value, "kernel lacks member n_atoms");
  static_assert(detect<K, m_atom_sizes>::value, "kernel lacks member atom_sizes");
  static_assert(detect<K, m_log_post>::value, "kernel lacks member log_post");
  static_assert(detect<K, m_n_obs>::value, "kernel lacks member n_obs");
  static_assert(detect<K, m_slice>::value, "kernel lacks members scale / slice_max_iter");
  return true;
}

template <class K>
constexpr bool check_inf_kernel_contract() {
  using namespace kernel_detail;
  static_assert(check_kernel_contract<K>(), "");
  static_assert(detect<K, op_log_pred_prior>::value, "Pitman-Yor kernel lacks log_pred_prior()");
  static_assert(detect<K, op_add_new_atom>::value, "Pitman-Yor kernel lacks add_new_atom()");
  static_assert(detect<K, op_copy_atom>::value, "Pitman-Yor kernel lacks copy_atom(to, from)");
  static_assert(detect<K, op_delete_last_atom>::value, "Pitman-Yor kernel lacks delete_last_atom()");
  static_assert(detect<K, op_merge_atoms>::value, "Pitman-Yor kernel lacks merge_atoms(k1, k2)");
  static_assert(detect<K, op_log_marginal>::value, "Pitman-Yor kernel lacks log_marginal(k)");
  static_assert(detect<K, m_delta>::value, "Pitman-Yor kernel lacks member delta");
  static_assert(detect<K, m_alpha_scalar>::value, "Pitman-Yor kernel needs a scalar alpha");
  return true;
}
