#include "app/common/throttler.h"

namespace norvane {

Throttler& Throttler::instance() {
  static Throttler throttler;
  return throttler;
}

bool Throttler::call(FunctionTag tag, std::function<void()> function, std::chrono::milliseconds duration, bool fire) {
  if (timers_.contains(tag)) return true;
  if (fire) {
    // The window opens before the function runs, so that a call it makes
    // with the same tag is dropped.
    timers_.start(tag, duration, {}, KeyedTimers::Release::BeforeRun);
    function();
  } else {
    timers_.start(tag, duration, std::move(function), KeyedTimers::Release::AfterRun);
  }
  return false;
}

}  // namespace norvane
