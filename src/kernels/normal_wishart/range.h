#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <vector>

// The range the kernel computes exactly in, which a fit refuses to start
// outside and which a sampled baseline is truncated to.
//
// B0 against the data's spread: the largest eigenvalue of B0 plus the scatter
// of all the data, against the smallest of B0, is bounded by
// (trace(B0) + trace of the data's scatter) trace(B0^-1), at most D^2 times
// that ratio. Within it the rotation form's roots, in double-double, keep the
// weak directions of every component's B0 + S_k to 1e-14 of themselves; far
// beyond it they keep none (B0 1e-70 times a scatter of 1e-6, say, where the
// log posterior would be off by hundreds of nats).
constexpr double nw_B0_range = 1e50;

// The data against mu0 on the scale of B0: the reach
//   r = sum_j max_i |y_ij - mu0_j| sqrt((B0^-1)_jj)
// bounds |L0^T (y - mu0)|, L0 L0^T = B0^-1, for every row y (|L0^T x| <=
// sum_j |x_j| times the norm of row j of L0). Every quadratic form a score
// takes is at most (2 r)^2 (the posterior mean lies between mu0 and the rows,
// and B_k >= B0), the whitened prior-mean term at most lambda0 r^2, and the
// baseline update's quadratic forms are of the same size: up to this reach
// none of them leaves double range. Their squares can (q^2 passes 1e308 at
// q ~ 1e154), so every test on them is formed divided through (see
// nw_digits_hold) or on square roots. Beyond it
// (rows 1e100 from mu0 at B0 = 1e-250 I, say) scores of empty components
// overflow to NaN, and a sampled baseline stops in its first updates.
constexpr double nw_mu0_range = 1e100;

// A sampled baseline's scalars, kept where every step of its update stays in
// double range and its scores and log posterior exact: lambda0 within
// [1e-250, 1e250] (an empty component's mean is drawn with variance 1 / lambda0
// times B0's, squared again in lambda0's rate; and lambda0 n_k, lambda0 times
// the precisions), alpha0 up to 1e8 (its slice target, like a Pitman-Yor
// component's log marginal likelihood, sums terms of size alpha0 log(alpha0)
// over the components and takes their differences, whose rounding grows with
// them: some 1e-7 nats at 1e8, 1e-5 at 1e10). A fit starts inside them; a draw of
// lambda0 beyond them is drawn again from its conditional truncated to them, and
// alpha0's slice target ends at its bound (truncating the hyperprior), both
// counted.
constexpr double nw_lambda0_low = 1e-250, nw_lambda0_high = 1e250;
constexpr double nw_alpha0_high = 1e8;

// The bound of alpha0 on the scale a sampled alpha0 is held on, log(alpha0 - D):
// the start is checked and the slice truncated on that one value, so that an
// alpha0 of exactly 1e8 passes both.
inline double nw_alpha0_excess_high(const unsigned int& D) { return std::log(nw_alpha0_high - D); }

// The data as those bounds see them: the trace of their scatter about their
// mean, and each column's mean, smallest and largest value.
struct nw_data_extent {
  double trace = 0.0;
  std::vector<double> mean, low, high;
};
nw_data_extent nw_data_extent_of(const arma::Mat<double>& y);

// The two bounds of a baseline (mu0, B0), B0 given by its trace and by
// trace(B0^-1) with the diagonal of B0^-1 (D values): the condition bound
// (trace(B0) + data.trace) trace(B0^-1), and the reach r of mu0 (0 for data
// without rows).
struct nw_range_values {
  double condition_bound = 0.0, reach = 0.0;
  bool inside() const { return condition_bound <= nw_B0_range && reach <= nw_mu0_range; }
};
nw_range_values nw_range_of(const nw_data_extent& data, const double* mu0, const double& B0_trace,
                            const double& B0_inverse_trace, const double* B0_inverse_diagonal, const unsigned int& D);

// What a sampled baseline proposed, and how much of it the truncation of its
// hyperprior to the range changed (B0: proposals beyond it that its steps would
// otherwise have accepted; mu0: draws of its conditional beyond it, rejected;
// lambda0: draws beyond it, drawn again within it; alpha0: slice moves whose
// interval reached beyond nw_alpha0_high), for the warning after the fit.
// A start of alpha0 within a slice width of its bound has the first moves reach
// beyond it whatever the posterior: `alpha0_came_down` is set once a move starts
// more than a slice width below the bound, and the moves that reach beyond from
// then on are counted apart, as the posterior's.
struct nw_truncation {
  double B0_proposals = 0.0, B0_beyond = 0.0, mu0_draws = 0.0, mu0_beyond = 0.0;
  double lambda0_draws = 0.0, lambda0_beyond = 0.0, alpha0_moves = 0.0, alpha0_beyond = 0.0;
  double alpha0_beyond_after_start = 0.0;
  bool alpha0_met = false;  // the current slice move evaluated alpha0 beyond the range
  bool alpha0_came_down = false;
};

// Refuses, up front, a baseline outside the range: B0 with the data (given by
// the packed factor L0 of B0^-1) and mu0 with the data on the scale of B0, where
// the log posterior and the scores would be off by up to thousands of nats, or
// not numbers. For a sampled baseline it refuses too a hyperprior of B0 that holds
// it beyond the range whatever the data say (see range.cpp), starting from alpha0
// with at most `components` components (K, or n for a Pitman-Yor fit); a sampled
// B0 or mu0 would sit at the range's wall.
void nw_check_range(const arma::Mat<double>& y, const nw_data_extent& data, const arma::Col<double>& mu0,
                    const arma::Mat<double>& B0, const double* prior_chol, const bool& hyperpar_baseline,
                    const double& alpha0, const double& components, const double& nu0,
                    const arma::Mat<double>& Psi0);

// A baseline as a fit receives it: the starting values and, where it is sampled,
// the hyperprior.
struct nw_baseline_input {
  const arma::Col<double>& mu0;
  double lambda0, alpha0;
  const arma::Mat<double>& B0;
  bool sampled;
  const arma::Col<double>& m0;
  double V0, L1, L2, A1, A2, nu0;
  const arma::Mat<double>& Psi0;
};

// The same from the fit's inputs alone, before anything is drawn, with, for a
// sampled baseline, its scalars: the starting values inside their range and at
// a finite log density of the hyperprior, the hyperparameters where every term
// of the log posterior and of the update stays in double range, and a hyperprior
// of mu0, lambda0 or alpha0 that holds it beyond its range whatever the data say
// refused. A fit holds between `fewest` and `most` components (K and K, or 1
// and n for a Pitman-Yor fit).
void nw_check_fit_range(const arma::Mat<double>& y, const nw_baseline_input& in, const double& fewest,
                        const double& most);

// A Pitman-Yor fit's split-and-merge moves weigh a proposal by differences of
// the components' log marginal likelihoods, whose terms (nu times -0.5 log det
// B_k, and lgamma((nu - j) / 2)) grow as alpha0 log(alpha0) and cancel: each
// carries its rounding, some eps alpha0 (|hld| + (D / 2) log(alpha0)) nats,
// into the acceptance ratio. A fixed alpha0 beyond nw_alpha0_high, where that
// passes 1e-6, is refused for those moves as a sampled one is truncated there;
// the scores of every other move keep their digits at any alpha0.
void nw_check_alpha0_for_split_merge(const double& alpha0);

// The warning a fit whose sampled baseline met the range ends with (none where
// nothing was rejected).
void nw_report_truncation(const nw_truncation& truncated);
