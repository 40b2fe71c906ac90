// Lets at most one call per tag through in each window of `duration`; calls
// made while a window is open are dropped. `cancel` closes a window (a trailing
// call that was waiting does not run). One process-wide instance:
// Throttler::instance().
#pragma once

#include "app/common/keyed_timers.h"

namespace norvane {

class Throttler : public TaggedCalls {
 public:
  explicit Throttler(TimerSource& timers = TimerSource::qtLoop()) : TaggedCalls(timers) {}

  static Throttler& instance();

  // Answers true when the call was dropped because the tag's window is open.
  // Otherwise opens a window and answers false: with `fire` the function runs
  // at once and the window only ends; without, the function runs when the
  // window ends and the tag is freed after it, so a call the function makes
  // with the same tag is still dropped.
  bool call(FunctionTag tag, std::function<void()> function, std::chrono::milliseconds duration = kDefaultDuration,
            bool fire = false);
};

}  // namespace norvane
