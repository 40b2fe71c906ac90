#include "app/entry.h"

#include <QCoreApplication>
#include <QQuickView>

#include "app/applog/diagnostic_log.h"
#include "app/controller/app_controller.h"
#include "app/controller/startup.h"
#include "app/http/http_overrides.h"
#include "app/models/app_path.h"
#include "app/models/preferences.h"
#include "app/state/global_state.h"
#include "app/system/system.h"
#include "app/theme/theme_manager.h"
#include "app/window/window.h"
#include "app/window/window_ext_manager.h"

namespace norvane {

QUrl appRootUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/Norvane/App/qml/Main.qml")); }

QString appImportPath() { return QStringLiteral("qrc:/qt/qml"); }

void appMain(const HostBinding& host) {
  GlobalState& state = GlobalState::instance();
  Window& window = Window::instance();
  window.setWindow(host.window);
  // Ends this copy with status 0 when another one holds the lock.
  const StartupResult startup =
      initApp(state, System::version(), AppPath::instance().sharedPreferencesPath(), &Preferences::instance, &window);
  // No sign-in screens: the user counts as signed in.
  state.isLoggedIn = true;

  VantrelHttpOverrides::install({});
  if (host.channels) WindowExtManager::instance().attach(*host.channels);

  static bool started = false;
  if (!started) {
    ControllerEnv env = ControllerEnv::processWide();
    env.preferencesUsable = startup.preferencesUsable;
    auto* controller = new AppController(std::move(env));
    AppController::install(controller);
    // From now on the app's own log lines reach the in-memory log too.
    CommonPrint::instance().setSink([controller](const Log& log) { controller->addLog(log); });
    theme::ThemeManager::setViewSizeSink(
        [controller](const ViewSize& size) { controller->updateViewSize(QSizeF(size.width, size.height)); });
    started = true;
  }
  AppStartup::instance()->setReady(true);
}

}  // namespace norvane
