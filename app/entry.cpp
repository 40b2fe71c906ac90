#include "app/entry.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickView>

#include "app/applog/diagnostic_log.h"
#include "app/builder/assembly.h"
#include "app/common/debouncer.h"
#include "app/controller/app_controller.h"
#include "app/controller/startup.h"
#include "app/http/detection_state.h"
#include "app/http/http_overrides.h"
#include "app/http/request.h"
#include "app/models/app_path.h"
#include "app/models/preferences.h"
#include "app/panel/config_notifier.h"
#include "app/panel/fallback_proxy_service.h"
#include "app/panel/landing_proxy_service.h"
#include "app/panel/subscribe_decryptor.h"
#include "app/panel/user_notifier.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/state/global_state.h"
#include "app/system/system.h"
#include "app/theme/theme_manager.h"
#include "app/views/dashboard/dashboard_model.h"
#include "app/window/auto_launch.h"
#include "app/window/window.h"
#include "app/window/window_ext_manager.h"

namespace norvane {

QUrl appRootUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/Norvane/App/qml/Main.qml")); }

QString appImportPath() { return QStringLiteral("qrc:/qt/qml"); }

namespace {

// The panel's services of this run, once the controller's are made.
std::shared_ptr<panel::PanelServices>& runPanel() {
  static std::shared_ptr<panel::PanelServices> services;
  return services;
}

// The app's own HTTP requests: through the mixed port while a run is under
// way, else through the panel's fallback engine while it runs (a panel only
// its fallback links reach serves the subscription there too), with the
// user agent of the engine's settings; downloaded bodies the panel
// enciphered are opened with the deployment's subscription keys.
void connectHttp(ProviderContainer& container) {
  VantrelHttpOverrides::install(
      {[&container] { return container.read(isStartProvider()); },
       [&container] { return static_cast<int>(container.read(patchTravineConfigProvider()).mixedPort); },
       [] {
         const auto& panel = runPanel();
         return panel && panel->fallback && panel->fallback->active();
       }});
  Request::instance().setUserAgent([&container] {
    const auto ua = container.read(patchTravineConfigProvider()).globalUa;
    return QString::fromStdString(ua && !ua->empty() ? *ua : std::string(kDefaultGlobalUa));
  });
}

}  // namespace

namespace {

// The dashboard's landing-proxy card: the enabled item's name, read at the
// start and again whenever the card asks (after the list sheet closes).
QCoro::Task<> showLandingProxy(QPointer<DashboardModel> dashboard, panel::LandingProxyService& store, bool force) {
  dashboard->setLandingProxy(
      {{QStringLiteral("loading"), true}, {QStringLiteral("failed"), false}, {QStringLiteral("name"), QString()}});
  const auto loaded = co_await store.loadStore(force);
  if (!dashboard) co_return;
  const auto active = loaded ? loaded->activeItem() : std::nullopt;
  dashboard->setLandingProxy(
      {{QStringLiteral("loading"), false},
       {QStringLiteral("failed"), !loaded.has_value()},
       {QStringLiteral("name"), active ? QString::fromStdString(active->displayName()) : QString()}});
}

void followLandingProxy(DashboardModel& dashboard, panel::LandingProxyService& store) {
  QObject::connect(&dashboard, &DashboardModel::landingProxyReloadRequested, &dashboard,
                   [&dashboard, &store](bool force) { auto running = showLandingProxy(&dashboard, store, force); });
  auto running = showLandingProxy(&dashboard, store, false);
}

}  // namespace

void appMain(const HostBinding& host) {
  if (QCoreApplication::applicationVersion().isEmpty()) {
    QCoreApplication::setApplicationVersion(QStringLiteral(NORVANE_VERSION));
  }
  GlobalState& state = GlobalState::instance();
  Window& window = Window::instance();
  window.setWindow(host.window);
  // Ends this copy with status 0 when another one holds the lock (after
  // bringing that one's window forward).
  const StartupResult startup =
      initApp(state, System::version(), AppPath::instance().sharedPreferencesPath(), &Preferences::instance, &window);
  // No sign-in screens: the user counts as signed in.
  state.isLoggedIn = true;

  ProviderContainer& container = appContainer();
  connectHttp(container);
  if (host.channels) WindowExtManager::instance().attach(*host.channels);

  static bool started = false;
  if (!started) {
    ControllerEnv env = ControllerEnv::processWide();
    runPanel() = env.panel;
    if (env.panel && env.panel->config) {
      // The panel's route follows the app's own proxy: a start while offline
      // tries the panel again through it; a stop brings the fallback engine
      // back when the route needed it.
      static Subscription followRunTime =
          container.listen(runTimeProvider(), [config = env.panel->config](const std::optional<std::int64_t>& previous,
                                                                           const std::optional<std::int64_t>& next) {
            config->onRuntimeStateChanged(next, previous);
          });
    }
    Request::instance().setDecryptor(panel::SubscribeContentDecryptor::forDownloads(
        env.panel ? env.panel->subscribeKeys : panel::SubscribeKeys::deployment()));
    env.preferencesUsable = startup.preferencesUsable;
    env.settingsSetAside = startup.settingsSetAside;
    if (host.channels) env.autoLaunch = new AutoLaunch(*host.channels);
    auto* detection = new DetectionState(Request::instance(), TimerSource::qtLoop(),
                                         {[&container] { return container.read(initProvider()); },
                                          [&container] { return container.read(isStartProvider()); }});
    env.detection = detection;
    DashboardModel::instance()->setDetectionState(detection);
    followLandingProxy(*DashboardModel::instance(), panel::LandingProxyService::instance());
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
