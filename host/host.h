// The native shell as one object: the application's policies, the window with
// its engine, the method channels and the login item, then the UI's start.
#pragma once

#include <memory>

#include "app/plugins/method_channels.h"
#include "host/app_delegate.h"
#include "host/login_item.h"
#include "host/main_window.h"

namespace norvane {

class Host {
 public:
  Host(QGuiApplication& app, std::unique_ptr<LoginItem> loginItem);

  // The platform's login item: the service-management facility on macOS, an
  // XDG autostart entry elsewhere.
  static std::unique_ptr<LoginItem> platformLoginItem();

  // False when the App module failed to load.
  bool isReady() const { return ready_; }
  // Hands over to the UI library's entry point.
  void start();

  AppDelegate& delegate() { return delegate_; }
  MainWindow& window() { return window_; }
  MethodChannels& channels() { return channels_; }

 private:
  MethodChannels channels_;
  std::unique_ptr<LoginItem> loginItem_;
  AppDelegate delegate_;
  MainWindow window_;
  bool ready_ = false;
};

}  // namespace norvane
