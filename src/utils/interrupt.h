#pragma once
#include <Rcpp.h>

// Lets a long fit be stopped from R. R's interrupt check costs a few hundred
// nanoseconds, so the moves tick this counter and R is asked only every `period`
// ticks. It draws no random number: a fit that is not interrupted repeats exactly.
class interrupt_poll {
 public:
  static constexpr unsigned int period = 4096;

  inline void tick() {
    if (--countdown_ == 0) {
      countdown_ = period;
      Rcpp::checkUserInterrupt();
    }
  }
  // For loops whose single steps are expensive (many components, many dimensions).
  inline void tick(const unsigned int& work) {
    if (work >= countdown_) {
      countdown_ = period;
      Rcpp::checkUserInterrupt();
    } else {
      countdown_ -= work;
    }
  }

 private:
  unsigned int countdown_ = period;
};
