// Stops frame production a while after the window is hidden or minimised and
// starts it again when the window comes back. A pause is deferred 5 s and any
// resume in that time cancels it, so a quick hide-and-show never pauses.
#pragma once

#include <QPointer>
#include <QQuickWindow>
#include <chrono>

namespace norvane {

class Throttler;

class Render {
 public:
  static Render& instance();
  explicit Render(Throttler& throttler, std::chrono::milliseconds delay = std::chrono::milliseconds(5000));

  void setWindow(QQuickWindow* window) { window_ = window; }
  void pause();
  void resume();
  // Rendering runs now and stops after the delay unless resumed.
  void active();
  bool paused() const { return paused_; }

 private:
  void doPause();
  void doResume();

  Throttler& throttler_;
  std::chrono::milliseconds delay_;
  QPointer<QQuickWindow> window_;
  bool paused_ = false;
};

}  // namespace norvane
