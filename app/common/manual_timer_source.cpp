/*
 * Keeps pending timers in a map ordered by deadline and id, and runs them from its front as the
 * clock is moved.
 */
#include "app/common/manual_timer_source.h"

#include <algorithm>

namespace norvane {

TimerSource::Id ManualTimerSource::start(std::chrono::milliseconds duration, std::function<void()> onFire) {
  const Id id = ++lastId_;
  timers_.emplace(std::make_pair(now_ + std::max(duration, std::chrono::milliseconds(0)), id), std::move(onFire));
  return id;
}

void ManualTimerSource::stop(Id id) {
  std::erase_if(timers_, [id](const auto& entry) { return entry.first.second == id; });
}

void ManualTimerSource::advance(std::chrono::milliseconds by) {
  const auto until = now_ + by;
  while (!timers_.empty() && timers_.begin()->first.first <= until) {
    // Taken out before it runs, so its function may start or stop timers freely.
    auto node = timers_.extract(timers_.begin());
    now_ = node.key().first;
    node.mapped()();
  }
  now_ = until;
}

}  // namespace norvane
