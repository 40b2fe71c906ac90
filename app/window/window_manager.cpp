/*
 * Connects the window and the host's quit request to the application's controller. The constructor
 * registers this object with both event sources and the destructor removes it, so both must
 * outlive it. Geometry events read the window's current values and hand the host a function that
 * changes just those fields, while minimise, restore and focus steer rendering.
 */
#include "app/window/window_manager.h"

#include "app/applog/diagnostic_log.h"
#include "app/common/debouncer.h"
#include "app/window/auto_launch.h"
#include "app/window/render.h"

namespace norvane {

WindowManager::WindowManager(WindowManagerHost& host, Window& window, Render& render, WindowExtManager& windowExt,
                             AutoLaunch* autoLaunch)
    : host_(host), window_(window), render_(render), windowExt_(windowExt), autoLaunch_(autoLaunch) {
  window_.addListener(this);
  windowExt_.addListener(this);
}

WindowManager::~WindowManager() {
  *alive_ = false;
  window_.removeListener(this);
  windowExt_.removeListener(this);
}

void WindowManager::autoLaunchChanged(bool value) {
  if (!autoLaunch_) return;
  std::weak_ptr<bool> alive = alive_;
  // The delayed call may come after this object is gone, so it holds a weak reference and checks
  // it before it touches any member.
  debouncer_.call(FunctionTag::autoLaunch, [this, alive, value] {
    auto still = alive.lock();
    if (!still || !*still) return;
    if (auto updated = autoLaunch_->updateStatus(value); !updated) {
      CommonPrint::instance().log(QStringLiteral("Update launch at login failed: %1").arg(updated.error().describe()),
                                  LogLevel::warning);
    }
  });
}

void WindowManager::onWindowMoved() {
  const QPoint position = window_.position();
  // Only top and left are replaced, so the saved width and height survive a move.
  host_.updateWindowProps([position](WindowProps props) {
    props.top = position.y();
    props.left = position.x();
    return props;
  });
}

void WindowManager::onWindowResized() {
  const QSize size = window_.size();
  host_.updateWindowProps([size](WindowProps props) {
    props.width = size.width();
    props.height = size.height();
    return props;
  });
}

void WindowManager::onWindowRestore() {
  CommonPrint::instance().log(QStringLiteral("restore"));
  render_.resume();
}

void WindowManager::onWindowMinimize() {
  host_.savePreferencesDebounce();
  CommonPrint::instance().log(QStringLiteral("minimize"));
  render_.pause();
}

void WindowManager::onWindowFocus() {
  CommonPrint::instance().log(QStringLiteral("focus"));
  render_.resume();
}

void WindowManager::onWindowClose() { host_.handleBackOrExit(); }

void WindowManager::onShouldTerminate() { host_.handleExit(); }

}  // namespace norvane
