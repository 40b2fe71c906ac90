// The application's policies: the app outlives its last window, every quit
// request is cancelled and handed to the UI as "shouldTerminate", and a reopen
// brings the windows back.
#pragma once

#include <QObject>

class QGuiApplication;
class QSessionManager;

namespace norvane {

class AppDelegate : public QObject {
 public:
  explicit AppDelegate(QGuiApplication& app);
  ~AppDelegate() override;

  static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
  // Tells the UI through the window-extension plug-in, when it exists, and
  // always answers false (cancel): only the UI's exit sequence ends the process.
  bool applicationShouldTerminate();
  // With no visible window, shows, raises and activates every window.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void onCommitDataRequest(QSessionManager& manager);

  QGuiApplication& app_;
  bool quitOnLastWindowClosedBefore_;
};

}  // namespace norvane
