/*
 * Hands each call to the keyed timers, which free its tag before running it.
 */
#include "app/common/debouncer.h"

namespace norvane {

void Debouncer::call(FunctionTag tag, std::function<void()> function, std::chrono::milliseconds duration) {
  timers_.start(tag, duration, std::move(function), KeyedTimers::Release::BeforeRun);
}

}  // namespace norvane
