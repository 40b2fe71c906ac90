// One-shot timers for the debouncer and the throttler: on the Qt event loop in
// the app, advanced by hand in tests (ManualTimerSource).
#pragma once

#include <QtGlobal>
#include <chrono>
#include <functional>

namespace norvane {

class TimerSource {
 public:
  using Id = quint64;

  virtual ~TimerSource() = default;

  // Starts a timer that calls `onFire` once, `duration` from now.
  virtual Id start(std::chrono::milliseconds duration, std::function<void()> onFire) = 0;
  // Stops a pending timer; its function does not run. Unknown ids are ignored.
  virtual void stop(Id id) = 0;

  // The process-wide source on the Qt event loop of the calling thread.
  static TimerSource& qtLoop();
};

}  // namespace norvane
