#include "app/common/keyed_timers.h"

#include <memory>

namespace norvane {

KeyedTimers::~KeyedTimers() {
  for (const auto& [tag, id] : timers_) source_.stop(id);
}

void KeyedTimers::start(FunctionTag tag, std::chrono::milliseconds duration, std::function<void()> onFire,
                        Release release) {
  cancel(tag);
  // The timer learns its own id once started, so that it frees the tag only
  // while the tag still belongs to it (the function may cancel and restart it).
  auto self = std::make_shared<TimerSource::Id>(0);
  const TimerSource::Id id = source_.start(duration, [this, tag, self, release, onFire = std::move(onFire)] {
    if (release == Release::BeforeRun) releaseIfCurrent(tag, *self);
    if (onFire) onFire();
    if (release == Release::AfterRun) releaseIfCurrent(tag, *self);
  });
  *self = id;
  timers_[tag] = id;
}

void KeyedTimers::cancel(FunctionTag tag) {
  if (auto it = timers_.find(tag); it != timers_.end()) {
    source_.stop(it->second);
    timers_.erase(it);
  }
}

void KeyedTimers::releaseIfCurrent(FunctionTag tag, TimerSource::Id id) {
  if (auto it = timers_.find(tag); it != timers_.end() && it->second == id) timers_.erase(it);
}

}  // namespace norvane
