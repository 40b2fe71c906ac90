// The runtime's clock: what its timers, sleeps, waits with a deadline and
// context deadlines read. It is the steady clock, unless a test holds a
// SimulatedClock, which stands still until the test moves it.
#pragma once

#include "Harlix/common/runtime/task.h"

namespace harlix {

// The current time of the runtime's clock. Deadlines handed to the runtime
// (SleepUntil, Waiter::Wait, Context::WithDeadline) are read against it.
TimePoint RuntimeNow();

// For tests: while one is alive, the runtime's clock starts from the real
// time of its construction and moves only by Advance; every timer, sleep and
// deadline that Advance passes fires then (within a millisecond of real time).
// At most one exists at a time.
class SimulatedClock {
 public:
  SimulatedClock();
  ~SimulatedClock();
  SimulatedClock(const SimulatedClock&) = delete;
  SimulatedClock& operator=(const SimulatedClock&) = delete;

  void Advance(Duration d);
  TimePoint Now() const { return RuntimeNow(); }
};

}  // namespace harlix
