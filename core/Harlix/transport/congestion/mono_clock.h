// The transport's clock in the senders' units: nanoseconds from a reference
// one hour before the clock was made, so a real time is never 0 (the
// senders' "unset") and never negative.
#pragma once

#include <chrono>

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

class MonoClock {
 public:
  // The connection's endpoint makes one when it starts.
  explicit MonoClock(std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now())
      : reference_(start - std::chrono::hours(1)) {}

  MonoTime Now() const { return At(std::chrono::steady_clock::now()); }
  MonoTime At(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - reference_).count();
  }

 private:
  std::chrono::steady_clock::time_point reference_;
};

}  // namespace harlix::transport::congestion
