#include "driver/settings.h"

// Construction and chain of the multivariate Gaussian classes; the driver refuses
// "MGaussian" before any draw until they are built.
void fit_mgauss(chain_context&) {
  Rcpp::stop("The multivariate Gaussian kernel (\"MGaussian\") is not available yet in this version of the package.");
}
