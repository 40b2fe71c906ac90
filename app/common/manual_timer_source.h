// A timer source driven by hand: time moves only through advance(), and due
// timers fire in deadline order. Lets tests check delays to the millisecond.
#pragma once

#include <map>
#include <utility>

#include "app/common/timer_source.h"

namespace norvane {

class ManualTimerSource final : public TimerSource {
 public:
  Id start(std::chrono::milliseconds duration, std::function<void()> onFire) override;
  void stop(Id id) override;

  // Moves the clock forward by `by`, firing every timer that falls due on the
  // way (including timers started by a firing function) at its own deadline.
  void advance(std::chrono::milliseconds by);

  std::chrono::milliseconds now() const { return now_; }
  std::size_t pendingCount() const { return timers_.size(); }

 private:
  std::chrono::milliseconds now_{0};
  Id lastId_ = 0;
  // Keyed by (deadline, id) so that equal deadlines fire in start order.
  std::map<std::pair<std::chrono::milliseconds, Id>, std::function<void()>> timers_;
};

}  // namespace norvane
