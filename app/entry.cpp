#include "app/entry.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QQuickView>

#include "app/applog/diagnostic_log.h"
#include "app/core/core_controller.h"
#include "app/core/core_service.h"
#include "app/http/http_overrides.h"
#include "app/models/app_path.h"
#include "app/models/preferences.h"
#include "app/system/startup_settings.h"
#include "app/system/system.h"
#include "app/window/window.h"
#include "app/window/window_ext_manager.h"

namespace norvane {
namespace {

// Waits for `task` at most `limit`; the exit sequence never hangs on a step.
template <class T>
QCoro::Task<> within(QCoro::Task<T> task, std::chrono::milliseconds limit) {
  Completer<bool> done;
  auto run = [](QCoro::Task<T> inner, Completer<bool> finished) -> QCoro::Task<> {
    co_await inner;
    finished.complete(true);
  };
  auto running = run(std::move(task), done);
  co_await done.wait(limit);
}

QCoro::Task<bool> flushLog() {
  auto flushing = DiagnosticLogService::instance().flush();
  co_await flushing;
  co_return true;
}

QCoro::Task<bool> destroyCore() {
  if (CoreService* service = CoreService::instanceIfCreated()) co_await service->destroy();
  co_return true;
}

// The exit sequence: hide, stop the core and remove its socket, write the
// log, then end the application with status 0.
QCoro::Task<> handleExit() {
  Window::instance().hide();
  co_await within(destroyCore(), std::chrono::milliseconds(500));
  CommonPrint::instance().log(QStringLiteral("exit"));
  co_await within(flushLog(), std::chrono::milliseconds(300));
  System::instance().exit();
}

class ExitOnTerminate : public WindowExtListener, public WindowListener {
 public:
  void onShouldTerminate() override { handleExit(); }
  // The close button: hide with minimizeOnExit, else exit.
  void onWindowClose() override {
    if (minimizeOnExit) {
      Preferences::instance().flush();
      System::instance().back();
    } else {
      handleExit();
    }
  }
  bool minimizeOnExit = true;
};

QCoro::Task<> connectCore() {
  auto preloading = CoreController::instance().preload();
  auto connected = co_await preloading;
  if (!connected) {
    CommonPrint::instance().log(QStringLiteral("Connect core failed: %1").arg(connected.error()), LogLevel::warning);
    co_await CoreController::instance().shutdown();
  }
}

}  // namespace

QUrl appRootUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/Norvane/App/qml/Main.qml")); }

QString appImportPath() { return QStringLiteral("qrc:/qt/qml"); }

void appMain(const HostBinding& host) {
  const int version = System::version();
  // A broken settings file is kept aside rather than stopping every start.
  setAsideUnreadableSettings(AppPath::instance().sharedPreferencesPath());
  const Config config = loadStartupConfig(Preferences::instance()).value_or(Config{});

  Window& window = Window::instance();
  window.setWindow(host.window);
  // Ends this copy with status 0 when another one holds the lock.
  window.init(version, config.windowProps);

  VantrelHttpOverrides::install({});

  static ExitOnTerminate exitListener;
  static bool listening = false;
  exitListener.minimizeOnExit = config.appSetting.minimizeOnExit;
  if (host.channels) WindowExtManager::instance().attach(*host.channels);
  if (!listening) {
    WindowExtManager::instance().addListener(&exitListener);
    window.addListener(&exitListener);
    listening = true;
  }

  if (!config.appSetting.silentLaunch) window.show();
  connectCore();
}

}  // namespace norvane
