// Turns window events into settings and controller actions: moves and
// resizes update the saved geometry, minimise saves and pauses rendering,
// restore and focus resume it, the close button runs back-or-exit and the
// host's quit request runs the exit sequence. It also keeps the login item in
// step with the autoLaunch setting (debounced 600 ms).
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "app/common/debouncer.h"
#include "app/window/window.h"
#include "app/window/window_ext_manager.h"

namespace norvane {

class AutoLaunch;

class WindowManagerHost {
 public:
  virtual ~WindowManagerHost() = default;
  // Replaces the saved geometry with `change` of it.
  virtual void updateWindowProps(const std::function<WindowProps(WindowProps)>& change) = 0;
  virtual void savePreferencesDebounce() = 0;
  virtual void handleBackOrExit() = 0;
  virtual QCoro::Task<> handleExit() = 0;
};

class WindowManager : public WindowListener, public WindowExtListener {
 public:
  WindowManager(WindowManagerHost& host, Window& window, Render& render, WindowExtManager& windowExt,
                AutoLaunch* autoLaunch);
  ~WindowManager() override;

  // The application settings' autoLaunch changed to `value`.
  void autoLaunchChanged(bool value);

  void onWindowMoved() override;
  void onWindowResized() override;
  void onWindowRestore() override;
  void onWindowMinimize() override;
  void onWindowFocus() override;
  void onWindowClose() override;
  void onShouldTerminate() override;

 private:
  WindowManagerHost& host_;
  Window& window_;
  Render& render_;
  WindowExtManager& windowExt_;
  AutoLaunch* autoLaunch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The launch-at-login update after the switch settles.
  Debouncer debouncer_;
};

}  // namespace norvane
