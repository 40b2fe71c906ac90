#include "app/window/render.h"

#include "app/applog/diagnostic_log.h"
#include "app/common/throttler.h"

namespace norvane {

Render& Render::instance() {
  static Render render(Throttler::instance());
  return render;
}

Render::Render(Throttler& throttler, std::chrono::milliseconds delay) : throttler_(throttler), delay_(delay) {}

void Render::pause() {
  throttler_.call(
      FunctionTag::renderPause, [this] { doPause(); }, delay_);
}

void Render::resume() {
  throttler_.cancel(FunctionTag::renderPause);
  doResume();
}

void Render::active() {
  resume();
  pause();
}

// The scene graph draws only when asked; while paused no frame is asked for
// and its graphics resources are given back.
void Render::doPause() {
  if (paused_) return;
  paused_ = true;
  if (window_) window_->releaseResources();
  CommonPrint::instance().log(QStringLiteral("pause"));
}

void Render::doResume() {
  if (!paused_) return;
  paused_ = false;
  if (window_) window_->update();
  CommonPrint::instance().log(QStringLiteral("resume"));
}

}  // namespace norvane
