// Exponential back-off with optional jitter: the delay before attempt n.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Harlix/common/runtime/task.h"

namespace harlix::component::slowdown {

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, Duration min, Duration max)
      : factor(factor), jitter(jitter), min(min), max(max) {}

  // The delay before attempt `n`: min × factor^n (jittered between min and
  // that when `jitter`), kept within [min, max]. Defaults: min 100 ms, max
  // 10 s, factor 2.
  Duration ForAttempt(double n) const;
  // ForAttempt of the current attempt, which it then increments.
  Duration NextDuration();
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }

  double factor = 0;
  bool jitter = false;
  Duration min{0};
  Duration max{0};

 private:
  std::atomic<std::uint64_t> attempt_{0};
};

}  // namespace harlix::component::slowdown
