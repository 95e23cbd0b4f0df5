#pragma once
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

// ---------------------------------------------------------------------------
// Log-space arithmetic, log-Beta, progress checkpoints and small conversions.
// Nothing here draws random numbers.
// ---------------------------------------------------------------------------

// log(e^a + e^b). The larger argument is factored out; the exponentials are
// formed a first. Infinite maxima give NaN (inf - inf), as callers expect.
inline double log_sum_exp(const double& a, const double& b) {
  const double m = (b > a) ? b : a;
  const double ea = std::exp(a - m);
  const double eb = std::exp(b - m);
  return m + std::log(ea + eb);
}

// log of the sum of e^(x_i). Empty x: "max(): object has no elements".
double log_sum_exp(const arma::Col<double>& x);

// log of the sum of g(e^(x_i)) for the balancing function with code g
// (0 square root, 1 Metropolis, anything else Barker).
double log_sum_exp_g(const arma::Col<double>& x, const unsigned int& g);

// log of the sum of e^(y_i) g(e^(x_i)).
double log_sum_exp_g(const arma::Col<double>& x, const arma::Col<double>& y,
                     const unsigned int& g);

// log B(a, b) with the platform's lgamma.
double lbeta(const double& a, const double& b);
arma::Col<double> lbeta(const arma::Col<double>& a, const arma::Col<double>& b);
arma::Col<double> lbeta(const double& a, const arma::Col<double>& b);
arma::Col<double> lbeta(const arma::Col<double>& a, const double& b);
arma::Mat<double> lbeta_mat(const arma::Mat<double>& A, const arma::Mat<double>& B);

// Progress checkpoints b, 2b, ..., q b, n + 1 with b = floor(n step); the
// single sentinel {n + 1} when b is not in 1..n (NaN or negative step too).
arma::Col<unsigned int> sequence(const unsigned int& n, const double& step);

// Bits (most significant first) to a 32-bit value, and back to n bits.
unsigned int binaryToDecimal(const arma::Col<unsigned int>& bits);
arma::Col<unsigned int> decimalToUvec(const unsigned int& v, const unsigned int& n);

// R's temporary directory of the running session.
std::string get_tempdir_cpp();

// One-line description of a fit (string form).
std::string describe_sampler(const std::string& model, const unsigned int& K,
                             const unsigned int& draws, const bool& gibbs,
                             const bool& reversible, const bool& informed,
                             const unsigned int& m);
