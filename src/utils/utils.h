#pragma once
#include <RcppArmadillo.h>

// Numerical and random utilities shared by every kernel and sampler.
#include "utils/log_space.h"
#include "utils/categorical.h"
#include "utils/random.h"
#include "utils/cholesky.h"
#include "utils/pairs.h"
