#include "app/common/debouncer.h"

namespace norvane {

Debouncer& Debouncer::instance() {
  static Debouncer debouncer;
  return debouncer;
}

void Debouncer::call(FunctionTag tag, std::function<void()> function, std::chrono::milliseconds duration) {
  timers_.start(tag, duration, std::move(function), KeyedTimers::Release::BeforeRun);
}

}  // namespace norvane
