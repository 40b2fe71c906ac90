// A read or write deadline that can be moved at any time, for connections
// whose operations wait on the engine's own condition variables (the
// in-memory pipe and the read-deadline emulation). Waiters wait until the
// time Get() returns and look again whenever the deadline is set.
#pragma once

#include <atomic>
#include <functional>

#include "Harlix/common/runtime/task.h"
#include "Harlix/common/runtime/time_source.h"

namespace harlix::net::deadline {

class PipeDeadline {
 public:
  // `on_set` runs after every Set, outside any lock of this object; owners
  // use it to wake their waiters so they see the new time.
  explicit PipeDeadline(std::function<void()> on_set = {}) : on_set_(std::move(on_set)) {}

  // kNoDeadline clears the deadline; a time in the past makes it passed now.
  void Set(TimePoint t) {
    t_.store(t, std::memory_order_release);
    if (on_set_) on_set_();
  }
  TimePoint Get() const { return t_.load(std::memory_order_acquire); }
  bool Passed() const {
    TimePoint t = Get();
    return t != kNoDeadline && RuntimeNow() >= t;
  }

 private:
  std::atomic<TimePoint> t_{kNoDeadline};
  std::function<void()> on_set_;
};

}  // namespace harlix::net::deadline
