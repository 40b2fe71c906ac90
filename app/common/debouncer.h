// Delays a function per tag so that of a burst of calls only the last runs,
// `duration` after it was made. Each owner has its own; its end drops what is
// pending.
#pragma once

#include "app/common/keyed_timers.h"

namespace norvane {

class Debouncer : public TaggedCalls {
 public:
  explicit Debouncer(TimerSource& timers = TimerSource::qtLoop()) : TaggedCalls(timers) {}

  // Replaces the tag's pending call with `function` (its arguments bound in
  // it). When the delay ends the tag is free again before `function` runs,
  // so the function may debounce itself again.
  void call(FunctionTag tag, std::function<void()> function, std::chrono::milliseconds duration = kDefaultDuration);
};

}  // namespace norvane
