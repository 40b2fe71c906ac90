#include "host/app_delegate.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QWindow>

#include "app/plugins/window_ext_plugin.h"

namespace norvane {

AppDelegate::AppDelegate(QGuiApplication& app)
    : app_(app), quitOnLastWindowClosedBefore_(QGuiApplication::quitOnLastWindowClosed()) {
  QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
  app_.installEventFilter(this);
  connect(&app_, &QGuiApplication::commitDataRequest, this, &AppDelegate::onCommitDataRequest);
}

AppDelegate::~AppDelegate() {
  app_.removeEventFilter(this);
  QGuiApplication::setQuitOnLastWindowClosed(quitOnLastWindowClosedBefore_);
}

bool AppDelegate::applicationShouldTerminate() {
  if (WindowExtPlugin* plugin = WindowExtPlugin::sharedInstance()) plugin->sendShouldTerminate();
  return false;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (hasVisibleWindows) return true;
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (!window->isVisible()) window->show();
    window->raise();
    window->requestActivate();
  }
  return true;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // Every quit request (the menu's Quit, QGuiApplication::quit(), the
  // platform's termination) reaches the application as this event; ignoring
  // it cancels the request. The UI ends the process with exit() instead.
  if (watched == &app_ && event->type() == QEvent::Quit) {
    if (!applicationShouldTerminate()) {
      event->ignore();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::onCommitDataRequest(QSessionManager& manager) {
  // A log-out is a quit request too: cancelled, and left to the UI.
  if (manager.allowsInteraction()) {
    manager.cancel();
    manager.release();
  }
  applicationShouldTerminate();
}

}  // namespace norvane
