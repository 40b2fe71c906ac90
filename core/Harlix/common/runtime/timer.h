// The Asio timer of the runtime's clock, for the runtime's own sources only.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include "Harlix/common/runtime/time_source.h"

namespace harlix::runtime_detail {

struct RuntimeClock {
  using rep = Clock::rep;
  using period = Clock::period;
  using duration = Clock::duration;
  using time_point = Clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() { return RuntimeNow(); }
};

// Whether a SimulatedClock is in force.
bool Simulated();

// How long the reactor sleeps before it looks at the timers again: as long as
// the earliest timer wants on the real clock; at most a millisecond while the
// clock is simulated, so that a moved clock is noticed.
struct RuntimeWaitTraits {
  static Duration to_wait_duration(const Duration& d) {
    return Simulated() && d > std::chrono::milliseconds(1) ? Duration(std::chrono::milliseconds(1)) : d;
  }
  static Duration to_wait_duration(const TimePoint& t) { return to_wait_duration(t - RuntimeNow()); }
};

using Timer = boost::asio::basic_waitable_timer<RuntimeClock, RuntimeWaitTraits>;

}  // namespace harlix::runtime_detail
