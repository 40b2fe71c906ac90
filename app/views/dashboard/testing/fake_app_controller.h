// A stand-in for the app controller in screen tests: the operations the
// shell and the dashboard call, recorded in order ("changeMode(global)").
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QStringList>

#include "app/providers/app_store.h"

namespace norvane::testing {

class FakeAppController : public QObject {
  Q_OBJECT

 public:
  static FakeAppController* instance() {
    static FakeAppController* fake = new FakeAppController;
    return fake;
  }
  // Serves `AppController` of `import Norvane.Controller` in every engine
  // (each test window has its own); the engines never own it.
  static void registerAsAppController() {
    static const bool done = [] {
      qmlRegisterSingletonType<FakeAppController>("Norvane.Controller", 1, 0, "AppController",
                                                  [](QQmlEngine*, QJSEngine*) -> QObject* {
                                                    QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
                                                    return instance();
                                                  });
      return true;
    }();
    (void)done;
  }

  QStringList calls;

  // Changes the page as the controller does: the current page label only.
  Q_INVOKABLE void toPage(const QString& label) {
    calls << QStringLiteral("toPage(%1)").arg(label);
    AppStore::instance()->setPageLabel(label);
  }
  Q_INVOKABLE void handleBackOrExit() { calls << QStringLiteral("handleBackOrExit"); }
  Q_INVOKABLE void changeMode(const QString& mode) { calls << QStringLiteral("changeMode(%1)").arg(mode); }
  Q_INVOKABLE void restartCore(bool = false) { calls << QStringLiteral("restartCore"); }
  Q_INVOKABLE void updateStatus(bool start) {
    calls << QStringLiteral("updateStatus(%1)").arg(start ? "true" : "false");
  }
  Q_INVOKABLE void setupTravineConfigDebounce() { calls << QStringLiteral("setupTravineConfigDebounce"); }
  Q_INVOKABLE void showNotifier(const QString& text) { calls << QStringLiteral("showNotifier(%1)").arg(text); }
  Q_INVOKABLE void updateProfiles() { calls << QStringLiteral("updateProfiles"); }

 signals:
  void profilesUpdated();
  void statusSettled();
};

}  // namespace norvane::testing
