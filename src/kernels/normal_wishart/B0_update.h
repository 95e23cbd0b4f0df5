#pragma once
#include <RcppArmadillo.h>

#include "kernels/normal_wishart/range.h"
#include "kernels/normal_wishart/units.h"
#include "utils/dd_matrix.h"

// One update of B0 given the S auxiliary component precisions Prec_k = M_k M_k^T
// ~ Wishart(alpha0, B0^-1) by their stacked factor R_P, under B0^-1 ~ Wishart(nu0,
// Psi0^-1), with B0 = F F^T held by its lower factor F and Psi0 = Y Y^T by a
// factor Y, all in double-double and in the kernel's coordinates. B0 stays
// within the range for the data and mu0 (see nw_truncation), taken in the data's
// own units (`data` as the fit was given them). Returns the new F
// (Metropolis-Hastings steps; see B0_update.cpp).
dd_matrix nw_update_B0(const dd_matrix& F, const dd_matrix& R_P, const double& S, const double& alpha0,
                       const double& nu0, const dd_matrix& Psi0_factor, const nw_data_extent& data,
                       const nw_units& units, const arma::Col<double>& mu0, nw_truncation& truncated);
