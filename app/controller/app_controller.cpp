/*
 * Joins the user interface, the settings store, the desktop services and the engine core, and
 * carries out start, stop, restart and exit. The constructor fills gaps in the environment, builds
 * the operations and then the managers, which listen to the store; init() afterwards connects the
 * core and brings the run to the wanted state. Public calls either pass straight to an operation
 * or start a coroutine with spawn(), while managers and operations call back through Hosts.
 * Failures travel as Outcome values until one place logs and shows them. GlobalState, above all
 * its restart mark, is shared between the connect, restart and crash paths, so its order of
 * changes matters.
 */
#include "app/controller/app_controller.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QNetworkInformation>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

#include "app/applog/diagnostic_log.h"
#include "app/builder/config_builder.h"
#include "app/builder/landing_injection.h"
#include "app/common/app_error.h"
#include "app/common/debouncer.h"
#include "app/common/utils.h"
#include "app/controller/exit_watchdog.h"
#include "app/controller/file_dialogs.h"
#include "app/controller/panel_link.h"
#include "app/controller/port_probe.h"
#include "app/controller/run_state.h"
#include "app/controller/startup.h"
#include "app/controller/store_sweep.h"
#include "app/controller/timed.h"
#include "app/core/core_controller.h"
#include "app/core/core_event_manager.h"
#include "app/core/core_manager.h"
#include "app/core/core_service.h"
#include "app/enum/enum_words.h"
#include "app/http/detection_state.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/localization_scope.h"
#include "app/models/app_path.h"
#include "app/models/preferences.h"
#include "app/operations/desktop_upkeep.h"
#include "app/operations/network_kinds.h"
#include "app/operations/profile_operations.h"
#include "app/operations/settings_applier.h"
#include "app/panel/config_notifier.h"
#include "app/panel/landing_proxy_service.h"
#include "app/panel/user_notifier.h"
#include "app/platform/dns_override.h"
#include "app/platform/hot_keys.h"
#include "app/platform/proxy_manager.h"
#include "app/platform/system_proxy_controller.h"
#include "app/platform/tray.h"
#include "app/profiles/profile_files.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/delay_store.h"
#include "app/providers/delay_tester.h"
#include "app/providers/selectors.h"
#include "app/providers/settings_saver.h"
#include "app/system/command_runner.h"
#include "app/tools/picker.h"
#include "app/window/auto_launch.h"
#include "app/window/render.h"
#include "app/window/window.h"
#include "app/window/window_manager.h"

// Declared outside the namespace because Qt's generated registration function for the QML module
// is a global one.
void qml_register_types_Norvane_Controller();

namespace norvane {
namespace {

using Done = Outcome<void>;

constexpr const char* kGlobalGroup = "GLOBAL";
// The group changeMode() falls back to when the store holds no visible group besides "GLOBAL".
constexpr const char* kFallbackGroup = "Proxy";

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

// Goes through JSON text. QJsonDocument takes an object or an array at the top, so a bare number
// or string would come out as an invalid QVariant.
QVariant toVariant(const Json& json) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).toVariant();
}

// The last argument turns the parser's exceptions off: text that is not JSON comes back as a
// discarded value. The callers convert the result inside a try block, where a fromJson() that
// throws is caught.
Json fromVariant(const QVariant& value) {
  const QByteArray text = QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
  return Json::parse(text.toStdString(), nullptr, false);
}

// The node name the engine gets for a choice in "GLOBAL" while a landing
// proxy is active: built-in targets and names already in landing form stay
// as they are.
std::optional<std::string> globalLandingTarget(const std::string& proxyName) {
  if (landing::isBuiltinTarget(proxyName) || landing::isWrappedProxyName(proxyName) ||
      landing::isTargetProxyName(proxyName))
    return std::nullopt;
  // None means "send the name as it is", so a name that has been converted once is not converted
  // again by changeProxyAsync().
  return landing::targetProxyName(proxyName);
}

// Steps in a circle: rule, global, direct and back to rule.
Mode nextMode(Mode mode) {
  switch (mode) {
    case Mode::rule:
      return Mode::global;
    case Mode::global:
      return Mode::direct;
    case Mode::direct:
      return Mode::rule;
  }
  // Reached by a value that no case names; rule is then the mode to go on with.
  return Mode::rule;
}

// An item may be a plain name or a map with name and type. The list "A", {name: "B", type: "x"}, 5
// gives A, without a type from the caller, and B.
std::vector<Proxy> proxiesFromVariant(const QVariantList& list) {
  std::vector<Proxy> proxies;
  for (const QVariant& item : list) {
    Proxy proxy;
    if (item.typeId() == QMetaType::QString) {
      proxy.name = s(item.toString());
    } else {
      const QVariantMap map = item.toMap();
      proxy.name = s(map.value(QStringLiteral("name")).toString());
      proxy.type = s(map.value(QStringLiteral("type")).toString());
    }
    // A map without a name, or an item that is neither text nor map, ends up with an empty name
    // and is dropped here.
    if (!proxy.name.empty()) proxies.push_back(std::move(proxy));
  }
  return proxies;
}

// Lets a caller from QML pass "" for "no test URL": the delay tester then gets none rather than an
// empty address.
std::optional<std::string> nonEmpty(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return s(text);
}

QString logText(const Log& log) {
  return QStringLiteral("Log(logLevel: LogLevel.%1, payload: %2, dateTime: %3)")
      .arg(QString::fromUtf8(enumWord(log.logLevel)), q(log.payload), q(log.dateTime));
}

}  // namespace

// The controller's side of the managers and operations it owns: each
// interface's calls land on the controller's operations.
class AppController::Hosts : public TrayHost,
                             public HotKeyHost,
                             public CoreManagerHost,
                             public WindowManagerHost,
                             public OperationsHost {
 public:
  // Nothing but the reference is stored: the controller creates this object in its own initialiser
  // list, when the operations behind these calls do not exist yet.
  explicit Hosts(AppController& c) : c_(c) {}

  // TrayHost
  void showWindow() override {
    // The environment may come without a window, so the request then does nothing.
    if (c_.env_.window) c_.env_.window->show();
  }
  void updateStart() override { c_.updateStart(); }
  void updateSpeedStatistics() override { c_.updateSpeedStatistics(); }
  void changeMode(Mode mode) override { c_.changeMode(mode); }
  std::string selectedProxyName(const std::string& groupName) override {
    return s(c_.getSelectedProxyName(q(groupName)));
  }
  void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) override {
    c_.updateCurrentSelectedMap(q(groupName), q(proxyName));
  }
  QCoro::Task<> changeProxy(std::string groupName, std::string proxyName) override {
    return c_.changeProxyAsync(std::move(groupName), std::move(proxyName));
  }
  void updateTun() override { c_.updateTun(); }
  void updateSystemProxy() override { c_.updateSystemProxy(); }
  void updateAutoLaunch() override { c_.updateAutoLaunch(); }
  QCoro::Task<> handleExit() override { return c_.handleExitAsync(); }

  // HotKeyHost
  void updateVisible() override { c_.updateVisible(); }
  void updateMode() override { c_.updateMode(); }
  void handleBackOrExit() override { c_.handleBackOrExit(); }

  // CoreManagerHost
  bool takeCoreRestartMark() override {
    // The link's own shutdown sends no crash; a crash whose link is gone is
    // the new core's, however soon after the restart it came.
    GlobalState& state = c_.container_.globalState();
    // While the link is gone the mark stays set and the answer is false, which leaves the crash to
    // be handled as the new core's.
    if (!state.isRestartingCore || !c_.env_.core->isCompleted()) return false;
    // Taking the mark clears it, so one restart excuses one crash report and a second one counts
    // as real.
    state.isRestartingCore = false;
    return true;
  }
  // An app without a window counts as being in the foreground.
  bool isForeground() const override { return !c_.env_.window || c_.env_.window->isVisible(); }
  void showNotifier(const QString& text) override { c_.showNotifier(text); }
  CoreStatus coreStatus() const override { return c_.container_.read(coreStatusProvider()); }
  void setCoreStatus(CoreStatus status) override { c_.container_.set(coreStatusProvider(), status); }
  bool isStart() const override { return c_.container_.read(isStartProvider()); }
  QCoro::Task<> cleanupRuntimeAfterCoreDisconnected() override { return c_.cleanupRuntimeAfterCoreDisconnectedAsync(); }
  QCoro::Task<> shutdownCore() override { return c_.env_.core->shutdown(); }
  // Hands the outcome back instead of showing a dialog as restartCoreAsync() does, so the core
  // manager decides what a failure means.
  QCoro::Task<Outcome<void>> restartCore(bool restoreStart) override { return c_.runRestartCore(restoreStart); }
  void addLog(const Log& log) override { c_.addLog(log); }
  void addRequest(const TrackerInfo& connection) override { norvane::addRequest(c_.container_, connection); }
  void setDelay(const Delay& delay) override { c_.delayTester_->setDelay(delay); }
  void updateGroupsDebounce() override { c_.updateGroupsDebounce(); }
  QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name) override {
    return c_.env_.core->getExternalProvider(std::move(name));
  }
  void setProvider(const std::optional<ExternalProvider>& provider) override { c_.profiles_->setProvider(provider); }
  void startLog() override { c_.env_.core->startLog(); }
  void stopLog() override { c_.env_.core->stopLog(); }

  // WindowManagerHost
  void updateWindowProps(const std::function<WindowProps(WindowProps)>& change) override {
    c_.container_.update(windowSettingProvider(), change);
  }
  void savePreferencesDebounce() override { c_.savePreferencesDebounce(); }

  // OperationsHost
  QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options) override {
    return c_.safeRun(std::move(step), std::move(options));
  }
  // Passing false does not drop a run in progress: runRestartCore() also looks at the store and
  // resumes what was started.
  QCoro::Task<Outcome<void>> restartCore() override { return c_.runRestartCore(false); }
  QCoro::Task<Outcome<void>> updateGroups() override { return c_.runUpdateGroups(); }
  void refreshPanelApiRouteForRuntimeProxy() override { c_.refreshPanelApiRouteForRuntimeProxy(); }
  void addCheckIpNumDebounce() override { c_.addCheckIpNumDebounce(); }
  void clearDelay() override { c_.clearDelay(); }
  void updateStatus(bool start) override { c_.updateStatus(start); }
  void popToFirstPage() override { emit c_.popToFirstPageRequested(); }
  // The destructor sets this flag to false as its first step, so an operation that asks during the
  // teardown learns that it should stop.
  bool isMounted() const override { return *c_.alive_; }
  // A plain message: only Confirm closes it, there is nothing to cancel.
  void showMessage(const QString& text) override {
    // The lambda captures by reference, so it has to run before spawn() returns. The coroutine
    // behind it takes its texts by value and may outlive this call.
    c_.spawn([&] { return ignoreAnswer(c_.showMessage(text, std::nullopt, std::nullopt, std::nullopt, false)); });
  }
  QCoro::Task<bool> listening() override { return c_.listening(); }
  void runLost(const QString& reason) override {
    c_.spawn([&] { return c_.runLostAsync(reason); });
  }

 private:
  AppController& c_;
};

namespace {
// Returns a reference to the one pointer, so instance(), install() and installed() read and write
// the same place.
AppController*& installedController() {
  static AppController* controller = nullptr;
  return controller;
}
}  // namespace

AppController* AppController::instance() {
  AppController*& controller = installedController();
  // The pointer is set once the constructor has returned, so nothing that the constructor runs may
  // call instance(): it would find null and build a second controller. One passed to install()
  // beforehand is used as it is.
  if (!controller) controller = new AppController(ControllerEnv::processWide());
  return controller;
}

// Stores the bare pointer: the controller that was there is not deleted, and the caller keeps the
// new one alive. After install(nullptr) the next instance() builds a controller anew.
void AppController::install(AppController* controller) { installedController() = controller; }

AppController* AppController::installed() { return installedController(); }

AppController* AppController::create(QQmlEngine* engine, QJSEngine*) {
  AppController* controller = instance();
  // Without this the QML engine would own the singleton it gets from here and delete it together
  // with itself.
  QJSEngine::setObjectOwnership(controller, QJSEngine::CppOwnership);
  if (engine) {
    controller->followLanguage(engine);
    // The UI framework's errors reach the app log.
    connect(engine, &QQmlEngine::warnings, controller, [](const QList<QQmlError>& warnings) {
      for (const QQmlError& error : warnings) {
        CommonPrint::instance().log(QStringLiteral("exception: ") + error.description() + QStringLiteral(" stack: ") +
                                        error.url().toString() + QLatin1Char(':') + QString::number(error.line()),
                                    LogLevel::warning);
      }
    });
  }
  return controller;
}

void AppController::registerQmlTypes() {
  // The function is not called here. A volatile pointer has to be kept by the compiler, and the
  // reference in it keeps the linker from dropping the registration code out of a static library.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Controller;
  (void)keep;
}

AppController::AppController(ControllerEnv env, ControllerTimings timings, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      timings_(timings),
      container_(env_.container ? *env_.container : appContainer()),
      notices_(new StatusNotices(this)),
      debouncer_(env_.timers ? *env_.timers : TimerSource::qtLoop()),
      hosts_(std::make_unique<Hosts>(*this)) {
  // debouncer_ has already taken the same default in the initialiser list; it is stored here as
  // well because the operations built later dereference env_.timers.
  if (!env_.timers) env_.timers = &TimerSource::qtLoop();
  if (!env_.landingActive && env_.landingProxies) {
    // A function supplied by the environment wins. The default asks the service at each call, so
    // changeProxyAsync() sees the landing proxy that is active at that moment.
    env_.landingActive = [store = env_.landingProxies] { return store->getActiveItem().has_value(); };
  }
  delayStore_ = std::make_unique<DelayDataSource>(container_);
  loading_ = std::make_unique<Loading>(container_);
  CoreController* core = env_.core;
  delayTester_ = std::make_unique<DelayTester>(
      container_, *delayStore_,
      [core](std::string testUrl, std::string proxyName) { return core->getDelay(std::move(testUrl), proxyName); },
      debouncer_);
  GlobalState* state = &container_.globalState();
  // RunState reaches the core through these functions alone: is it linked, open the listeners,
  // close them, do they accept connections, and why was the last set-up refused.
  runState_ = std::make_unique<RunState>(
      *state, RunState::CoreLink{[core] { return core->isCompleted(); }, [core] { return core->startListener(); },
                                 [core] { return core->stopListener(); }, [this] { return listening(); },
                                 [state] {
                                   // Empty text stands for "no refusal"; otherwise the reason is
                                   // led by the localized word for profile.
                                   if (!state->lastSetupRefusal) return QString();
                                   return QStringLiteral("%1: %2").arg(AppLocalizations::current()->profile(),
                                                                       *state->lastSetupRefusal);
                                 }});
  // Runs before startManagers() subscribes, so the defaults written here do not set off the
  // listeners there, such as saving.
  applyPageDefaults();
  // Has to come before the next two calls: they copy the tray, file dialog, hot key and DNS
  // pointers that this one fills in.
  makeDesktopServices();
  buildOperations();
  startManagers();
  if (env_.desktop) followApplication();
}

void AppController::applyPageDefaults() {
  // A panel that brings no hasConfigSources function counts as deployed; one that does is asked.
  const bool panelDeployed = env_.panel && (!env_.panel->hasConfigSources || env_.panel->hasConfigSources());
  const std::optional<Json> stored = env_.preferences ? env_.preferences->storedConfigJson() : std::nullopt;
  const AppSettingProps now = container_.read(appSettingProvider());
  // The pointer into the local value is good for the length of this call. Null tells
  // withPageDefaults() that no stored settings were found.
  const AppSettingProps next = withPageDefaults(now, panelDeployed, stored ? &*stored : nullptr);
  // Equal settings are not written, so listeners are not woken for nothing.
  if (next != now) container_.set(appSettingProvider(), next);
}

void AppController::followApplication() {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { handleApplicationState(state); });
  }
  // On a platform without a network backend this is false, and the app runs without connectivity
  // events.
  if (QNetworkInformation::loadDefaultBackend()) {
    if (QNetworkInformation* network = QNetworkInformation::instance()) {
      // The change's links are read when it comes: a VPN among them keeps the connections.
      connect(network, &QNetworkInformation::reachabilityChanged, this,
              [this] { onConnectivityChanged(connectivityIncludesVpn()); });
      connect(network, &QNetworkInformation::transportMediumChanged, this,
              [this] { onConnectivityChanged(connectivityIncludesVpn()); });
    }
  }
}

void AppController::followLanguage(QQmlEngine* engine) {
  // The closure goes into a subscription that can outlive the engine, hence the QPointer: once the
  // engine is gone its scope is skipped and the app's own texts still follow the setting.
  auto apply = [engine = QPointer<QQmlEngine>(engine)](const AppSettingProps& setting) {
    const auto locale = localeForSetting(setting.locale);
    if (engine) l10n::LocalizationScope::install(engine)->setRequestedLocale(locale);
    if (locale) AppLocalizations::load(*locale);
  };
  apply(container_.read(appSettingProvider()));
  // The first call above covers the stored language; from here a change counts only if the locale
  // itself differs, not some other app setting.
  subscriptions_.push_back(
      container_.listen(appSettingProvider(), [apply](const AppSettingProps& previous, const AppSettingProps& next) {
        if (previous.locale != next.locale) apply(next);
      }));
}

void AppController::onConnectivityChanged(bool includesVpn) { upkeep_->onConnectivityChanged(includesVpn); }

// Going to the background flushes the log and saves the settings; coming back resumes drawing and
// starts the delayed work in resumed(). The inactive state falls in between and changes nothing
// beyond the log line.
void AppController::handleApplicationState(Qt::ApplicationState state) {
  CommonPrint::instance().log(QStringLiteral("lifecycle: %1").arg(static_cast<int>(state)));
  if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) {
    spawn([&] { return flushDiagnosticLogAsync(); });
    // Hidden and suspended can follow each other. The second one flushes the log again but must
    // not save a second time or move the counter.
    if (backgrounded_) return;
    backgrounded_ = true;
    ++lifecycleCounter_;
    spawn([&] { return savePreferencesAsync(); });
    return;
  }
  if (state != Qt::ApplicationActive) return;
  // Takes and clears the flag in one step. An activation that no background state came before
  // still leads to an IP check, but keeps the measured delays.
  const bool wasBackgrounded = std::exchange(backgrounded_, false);
  // A new number makes a resumed() that is still waiting give up: it was started with the number
  // before.
  const int counter = ++lifecycleCounter_;
  if (env_.render) env_.render->resume();
  spawn([&] { return resumed(wasBackgrounded, counter); });
}

QCoro::Task<> AppController::resumed(bool wasBackgrounded, int counter) {
  std::weak_ptr<bool> alive = alive_;
  // Asked again after each wait, with the life flag first because the other two are members. If
  // resumed() began with counter 3 and the app was hidden meanwhile, the counter is 4 and the rest
  // is dropped.
  auto stillResumed = [this, &alive, counter] {
    return alive.lock() && !backgrounded_ && lifecycleCounter_ == counter;
  };
  if (wasBackgrounded) {
    // The end of the current frame: the next turn of the loop.
    co_await sleepFor(std::chrono::milliseconds(0));
    if (!stillResumed()) co_return;
    clearDelay();
  }
  if (!stillResumed()) co_return;
  // One more turn of the loop passes before the IP check, so the work of coming back to the
  // foreground goes first.
  co_await sleepFor(std::chrono::milliseconds(0));
  if (stillResumed() && env_.detection) env_.detection->tryStartCheck();
}

// Makes just the services the environment left out. The controller owns those, and env_ holds
// plain pointers to them, so later code need not know who made a service.
void AppController::makeDesktopServices() {
  if (!env_.desktop) return;
  if (!env_.tray) {
    ownedTray_ = std::make_unique<Tray>(*hosts_, env_.render);
    env_.tray = ownedTray_.get();
  }
  if (!env_.hotKeys) {
    ownedHotKeys_ = makeHotKeyService();
    env_.hotKeys = ownedHotKeys_.get();
  }
  // The DNS override needs the home directory for its backup file, so without paths there is none
  // and the DNS steps elsewhere are skipped.
  if (!env_.dns && env_.paths) {
    ownedRunner_ = std::make_unique<ProcessCommandRunner>();
    ownedDns_ =
        makeDnsOverride(*ownedRunner_, QDir(env_.paths->homeDirPath()).filePath(QStringLiteral("dns-backup.json")));
    env_.dns = ownedDns_.get();
  }
  if (!env_.fileDialogs) {
    ownedDialogs_ = std::make_unique<WidgetFileDialogs>();
    env_.fileDialogs = ownedDialogs_.get();
  }
}

AppController::~AppController() {
  *alive_ = false;
  // What still waits unwinds now, while everything it refers to is here.
  tasks_.cancel();
  // The listeners hold a bare pointer to this object and call its managers, so they go before the
  // members are destroyed.
  subscriptions_.clear();
  // The event source and the window belong to the environment and live on; they must forget the
  // managers while these still exist.
  if (env_.coreEvents && coreManager_) env_.coreEvents->removeListener(coreManager_.get());
  if (env_.window && windowManager_) env_.window->removeListener(windowManager_.get());
}

OperationsHost& AppController::operationsHost() { return *hosts_; }

LandingHooks AppController::landingHooks(panel::LandingProxyService* store) {
  // Without a landing service the hooks stay empty functions.
  if (!store) return {};
  LandingHooks hooks;
  // Every build reads the list (from the cache once loaded).
  hooks.load = [store]() -> QCoro::Task<> { co_await store->loadStore(); };
  hooks.activeItem = [store]() -> std::optional<Json> {
    if (auto item = store->getActiveItem()) return item->toJson();
    return std::nullopt;
  };
  hooks.inject = &injectLandingProxyConfig;
  hooks.globalTarget = &globalLandingTarget;
  return hooks;
}

// Builds from the bottom up: the settings applier takes the builder, the profile operations take
// the settings applier. The core, the paths and the profile files are dereferenced without a test,
// so the environment has to supply them.
void AppController::buildOperations() {
  GlobalState& state = container_.globalState();
  CoreController* core = env_.core;
  builder_ = std::make_unique<ConfigBuilder>(
      state, *env_.paths, [core](std::string profileId) { return core->getConfig(std::move(profileId)); },
      [core](SetupParams params, std::function<QCoro::Task<>()> preload) {
        return core->setupConfig(std::move(params), std::move(preload));
      },
      landingHooks(env_.landingProxies), [this](const std::string& text) { showNotifier(q(text)); });
  auto authorize = env_.authorizeCore;
  // Without an authorizer in the environment a request is answered with "none" straight away.
  if (!authorize) authorize = []() -> QCoro::Task<AuthorizeCode> { co_return AuthorizeCode::none; };
  PanelLink panelLink;
  // Stays empty without a panel. The same link goes to the settings applier and to the profile
  // operations.
  if (env_.panel) panelLink = makePanelLink(*env_.panel->config, *env_.panel->storage);
  settings_ = std::make_unique<SettingsApplier>(*hosts_, container_, *builder_, *core, *env_.profileFiles,
                                                std::move(authorize), panelLink, *env_.timers);
  ProfilePickers pickers;
  if (env_.fileDialogs) {
    // Both functions share one picker, which lives as long as either of them does. Without file
    // dialogs they stay empty.
    auto picker = std::make_shared<Picker>(*env_.fileDialogs, env_.paths->downloadDirPath());
    pickers.pickerFile = [picker] { return picker->pickerFile(); };
    pickers.pickerConfigQRCode = [picker] { return picker->pickerConfigQRCode(); };
  }
  profiles_ = std::make_unique<ProfileOperations>(*hosts_, container_, *settings_, *env_.profileFiles, *core,
                                                  *env_.paths, std::move(pickers), panelLink, *env_.timers);
  DesktopLinks links;
  links.tray = env_.tray;
  links.window = env_.window;
  links.brightness = env_.brightness;
  upkeep_ = std::make_unique<DesktopUpkeep>(*hosts_, container_, *core, std::move(links), *env_.timers);
  if (env_.panel) buildPanelSession();
}

void AppController::buildPanelSession() {
  panel::PanelServices& services = *env_.panel;
  // Has to exist before the session below, which takes a reference to it.
  panelProfiles_ = std::make_unique<ControllerPanelProfiles>(*this, container_, *env_.paths);
  panelSession_ = std::make_unique<panel::UserNotifier>(
      panel::UserNotifier::Services{*services.config, *services.storage, *services.fallback, *panelProfiles_,
                                    services.client, services.userAgent, services.resetOnlineSupport});
  if (!env_.refreshApiRouteForProxy) {
    panel::ConfigNotifier* config = services.config;
    // The default route refresh looks at the panel's state when it is called, not now, as the
    // configuration may arrive later.
    env_.refreshApiRouteForProxy = [this, config](const QString& proxyUrl) {
      // Without a configuration there are no panel hosts to race.
      if (!config->state().config && !config->state().cachedConfig) return;
      tasks_.spawn([config, proxyUrl] { return config->refreshApiRouteForProxy(proxyUrl); });
    };
  }
}

// Makes a manager where its service exists and subscribes it to the part of the store it cares
// about. The subscriptions stay in one list, which the destructor clears.
void AppController::startManagers() {
  if (env_.coreEvents) {
    coreManager_ =
        std::make_unique<CoreManager>(*hosts_, *env_.coreEvents, container_.read(appSettingProvider()).openLogs);
    subscriptions_.push_back(container_.listen(
        coreStatusProvider(), [this](CoreStatus, CoreStatus next) { coreManager_->coreStatusChanged(next); }));
    subscriptions_.push_back(
        container_.listen(appSettingProvider(), [this](const AppSettingProps& previous, const AppSettingProps& next) {
          if (previous.openLogs != next.openLogs) coreManager_->openLogsChanged(next.openLogs);
          // The window manager is made further down and only in some environments, so it is looked
          // up when a change comes.
          if (windowManager_ && previous.autoLaunch != next.autoLaunch) {
            windowManager_->autoLaunchChanged(next.autoLaunch);
          }
        }));
  }
  // All three window services are needed; launch at login may be missing and is passed on as it
  // is.
  if (env_.window && env_.render && env_.windowExt) {
    windowManager_ =
        std::make_unique<WindowManager>(*hosts_, *env_.window, *env_.render, *env_.windowExt, env_.autoLaunch);
  }
  if (env_.tray) {
    trayManager_ = std::make_unique<TrayManager>(*env_.tray, [this] { updateTray(false); });
    subscriptions_.push_back(container_.listen(
        trayStateProvider(), [this](const TrayState&, const TrayState& next) { trayManager_->onTrayState(next); }));
    subscriptions_.push_back(container_.listen(
        trayTitleStateProvider(),
        [this](const TrayTitleState&, const TrayTitleState& next) { trayManager_->onTrayTitleState(next); }));
  }
  if (env_.hotKeys) {
    hotKeyManager_ = std::make_unique<HotKeyManager>(*env_.hotKeys, *hosts_);
    subscriptions_.push_back(container_.listen(
        hotKeyActionsProvider(), [this](const std::vector<HotKeyAction>&, const std::vector<HotKeyAction>& next) {
          spawn([&] { return registerHotKeys(next); });
        }));
    // The stored bindings count from the start, not only from their next change.
    spawn([&] { return registerHotKeys(container_.read(hotKeyActionsProvider())); });
  }
  // Shortcuts inside the window need one that exists by now; the global hot keys above do not.
  if (hotKeyManager_ && env_.window && env_.window->window()) {
    hotKeyManager_->installShortcuts(env_.window->window());
  }
  if (env_.systemProxy) {
    ProviderContainer* container = &container_;
    // The manager reads the current proxy state through this function, while changes are pushed to
    // it by the listener below.
    proxyManager_ = std::make_unique<ProxyManager>(*env_.systemProxy, env_.proxyPlugin,
                                                   [container] { return container->read(proxyStateProvider()); });
    subscriptions_.push_back(container_.listen(proxyStateProvider(), [this](const ProxyState&, const ProxyState& next) {
      proxyManager_->onProxyState(next);
    }));
    // The first inputs (no run yet) put back a system proxy that a crashed
    // run left pointing at its dead port.
    proxyManager_->init();
  }
  // State-driven side effects of the app: saving, group refresh, settings
  // and set-up changes reaching the core, the system DNS and the IP check.
  settingsSaver_ = std::make_unique<SettingsSaver>(
      container_, debouncer_, [this](const Config&) { spawn([&] { return savePreferencesAsync(); }); });
  subscriptions_.push_back(container_.listen(needUpdateGroupsProvider(), [this](const auto&, const auto& next) {
    if (next.a) updateGroupsDebounce();
  }));
  subscriptions_.push_back(
      container_.listen(updateParamsProvider(), [this](const auto&, const auto&) { updateTravineConfigDebounce(); }));
  subscriptions_.push_back(
      container_.listen(needSetupProvider(), [this](const auto&, const auto&) { handleChangeProfile(); }));
  // The global added rules are part of the set-up: a change made on their
  // page reaches the running engine at once rather than at the next
  // unrelated re-apply.
  subscriptions_.push_back(container_.listen(rulesProvider(), [this](const auto&, const auto&) { checkNeedSetup(); }));
  if (env_.dns && env_.window) {
    // The argument is inverted: it is false just when both inputs hold. True is also what
    // exitSteps() passes on the way out.
    subscriptions_.push_back(container_.listen(autoSetSystemDnsStateProvider(), [this](const auto&, const auto& next) {
      spawn([&] { return env_.dns->updateDns(!(next.a && next.b)); });
    }));
  }
  if (env_.detection) {
    subscriptions_.push_back(container_.listen(checkIpProvider(), [this](const auto&, const auto& next) {
      if (next.b) env_.detection->startCheck();
    }));
  }
}

QCoro::Task<> AppController::registerHotKeys(std::vector<HotKeyAction> actions) {
  auto registering = hotKeyManager_->onHotKeyActions(std::move(actions));
  const auto registered = co_await registering;
  // A key that cannot be registered, for instance because another program holds it, is logged and
  // does not disturb the user with a dialog.
  if (!registered) warn(QStringLiteral("Hot key not registered: ") + registered.error().describe());
}

void AppController::setInit(bool value) {
  container_.set(initProvider(), value);
  // Restarts call this again. The store value is written each time, but the signal goes out once
  // in the controller's life.
  if (value && !initialized_) {
    initialized_ = true;
    emit initializedChanged();
  }
}

void AppController::warn(const QString& text) { CommonPrint::instance().log(text, LogLevel::warning); }

// ---- Start-up, core link and run status ----

void AppController::init() {
  spawn([&] { return initAsync(); });
}

// The tray, profile updates and DNS repair run alongside; the preference check, core link, orphan
// sweep, core set-up and run status follow one another. The life flag is tested after long waits
// because the controller may be gone by then.
QCoro::Task<> AppController::initAsync() {
  std::weak_ptr<bool> alive = alive_;
  spawn([&] { return upkeep_->updateTray(true); });
  spawn([&] { return autoUpdateProfilesAsync(); });
  if (env_.autoLaunch) {
    // Brings the system's launch-at-login entry in line with the stored setting; a failure is
    // logged and start-up goes on.
    const auto synced = env_.autoLaunch->updateStatus(container_.read(appSettingProvider()).autoLaunch);
    if (!synced) warn(QStringLiteral("Launch at login: ") + synced.error().describe());
  }
  // The system's DNS left overridden by a run that ended without a restore.
  if (env_.dns) spawn([&] { return env_.dns->repair(); });
  if (env_.window) {
    if (container_.read(appSettingProvider()).silentLaunch) {
      env_.window->hide();
    } else {
      env_.window->show();
    }
  }
  if (env_.settingsSetAside) {
    const QString text = AppLocalizations::current()->settingsSetAside(*env_.settingsSetAside);
    warn(text);
    // Not awaited: start-up continues while the message stands open.
    spawn([&] { return ignoreAnswer(showMessage(text)); });
  }
  co_await handlePreferenceAsync();
  // handlePreferenceAsync() ends in an exit when the settings are unreadable; no core may be
  // started after that.
  if (!alive.lock() || exiting_) co_return;
  const bool linked = co_await connectCoreAsync();
  if (!alive.lock()) co_return;
  if (linked) {
    sweepOrphans();
    co_await initCoreAsync();
    co_await initStatusAsync();
  }
  // Set without a core too, so the app counts as initialised after a failed link.
  // runTryStartCore() can still connect one later.
  setInit(true);
}

void AppController::sweepOrphans() {
  // Default settings after an unreadable store list no profiles: a sweep
  // would then delete every profile and provider cache.
  if (!env_.preferencesUsable || (env_.preferences && !env_.preferences->isInit())) {
    warn(QStringLiteral("Orphan sweep skipped: the stored settings were not readable"));
    return;
  }
  // These ids are what the sweep keeps: a profile missing from the list would lose its files.
  std::vector<std::string> ids;
  for (const Profile& profile : container_.read(profilesProvider())) ids.push_back(profile.id);
  CoreController* core = env_.core;
  // The core does the deleting, which is why the sweep runs after the link is up.
  auto sweeping = shakingStore(std::move(ids), env_.paths->profilesPath(), env_.paths->getProvidersRootPath(),
                               [core](std::string path) { return core->deleteFile(std::move(path)); });
  spawn([&] { return logSweep(std::move(sweeping)); });
}

QCoro::Task<> AppController::logSweep(QCoro::Task<std::optional<QString>> sweeping) {
  const auto failure = co_await sweeping;
  if (failure) warn(QStringLiteral("Orphan sweep failed: ") + *failure);
}

QCoro::Task<> AppController::handlePreferenceAsync() {
  // Readable settings, or an app that has no settings store, need no question.
  if (!env_.preferences || env_.preferences->isInit()) co_return;
  AppLocalizations& texts = *AppLocalizations::current();
  auto asking = showMessage(texts.cacheCorrupt(), texts.tip());
  const auto answer = co_await asking;
  // A dialog closed without an answer counts as "no" and leaves the file in place.
  if (answer.value_or(false)) {
    const QString path = env_.paths->sharedPreferencesPath();
    if (QFile::exists(path)) QFile::remove(path);
  }
  // The app ends whatever the answer was; Confirm differs by removing the store file first.
  co_await handleExitAsync();
}

// Moves the status from connecting to connected or disconnected and tells a failure itself, by log
// and notice. Callers get a plain bool and need not report it again.
QCoro::Task<bool> AppController::connectCoreAsync() {
  container_.set(coreStatusProvider(), CoreStatus::connecting);
  auto preloading = env_.core->preload();
  auto linked = co_await preloading;
  // A core that runs as a service is used at once; otherwise the link gets a pause, in which an
  // early end of the core can show.
  if (!container_.globalState().isService) co_await sleepFor(timings_.afterConnectPause);
  // A core that ended while this link was still "connecting" sent its crash
  // before anyone listened for it.
  if (linked && !env_.core->isCompleted())
    linked = std::unexpected(QStringLiteral("The core exited after it connected"));
  if (!linked) {
    warn(QStringLiteral("Connect core failed: ") + linked.error().describe());
    container_.set(coreStatusProvider(), CoreStatus::disconnected);
    if (*alive_) showNotifier(linked.error().text());
    // Clears away what is left of the half-made link, after the status has already told the
    // listeners that there is none.
    co_await env_.core->shutdown();
    co_return false;
  }
  container_.set(coreStatusProvider(), CoreStatus::connected);
  co_return true;
}

QCoro::Task<> AppController::initCoreAsync() {
  const bool ready = co_await env_.core->isInit();
  // A core that says it is initialised is not set up twice. The profile is applied in both cases.
  if (!ready) co_await env_.core->init(container_.globalState().appState.version);
  co_await profiles_->applyProfile(false);
}

QCoro::Task<> AppController::initStatusAsync() {
  // A run is wanted when one is already marked as started or when the user chose to start
  // automatically.
  const bool wanted = container_.globalState().isStart() || container_.read(appSettingProvider()).autoRun;
  // Called for "not wanted" too: the stop path then puts traffic, run time and listeners into a
  // defined state.
  auto updating = runUpdateStatus(wanted);
  const Done outcome = co_await updating;
  if (!outcome) reportStartFailure(outcome.error());
  if (!wanted) addCheckIpNumDebounce();
}

void AppController::reportStartFailure(const AppError& error) {
  warn(QStringLiteral("Start failed: ") + error.describe());
  auto asking = showMessage(error.text());
  // The dialog is not awaited, so a failed start does not hold up the caller until the user
  // answers.
  spawn([&] { return ignoreAnswer(std::move(asking)); });
}

// Turns a dialog's task into one without a result, for callers that have no use for the answer.
QCoro::Task<> AppController::ignoreAnswer(QCoro::Task<std::optional<bool>> asking) { co_await asking; }

void AppController::updateStatus(bool start) {
  spawn([&] { return updateStatusAsync(start); });
}

QCoro::Task<> AppController::updateStatusAsync(bool start) {
  std::weak_ptr<bool> alive = alive_;
  auto updating = runUpdateStatus(start);
  const Done outcome = co_await updating;
  if (!alive.lock()) co_return;
  if (!outcome) reportStartFailure(outcome.error());
  // Emitted after success and after failure, so whoever waits for the switch to settle is released
  // either way.
  emit statusSettled();
}

// Starting takes the steps in a strict order: profile check, fallback engine off, core linked, own
// configuration loaded, pending node sent, listeners opened. An error from the profile check, the
// core link or the listeners ends it and goes to the caller.
QCoro::Task<Outcome<void>> AppController::runUpdateStatus(bool start) {
  GlobalState& state = container_.globalState();
  if (start) {
    // Without a profile there is nothing to run: the listeners would never
    // open and the failure would read as a port conflict.
    if (!container_.read(currentProfileProvider()))
      co_return std::unexpected(AppLocalizations::current()->nullProfileDesc());
    // The app's own configuration replaces the panel's fallback engine; the
    // core holds the fallback's until the app's is loaded, so that goes
    // first (the listeners would otherwise open the fallback's ports).
    const bool replacesFallback = env_.panel && env_.panel->fallback && env_.panel->fallback->active();
    if (env_.panel && env_.panel->fallback) env_.panel->fallback->markStopped();
    auto linking = runTryStartCore();
    const Done linked = co_await linking;
    if (!linked) co_return linked;
    // Awaited in full, unlike the debounced apply further down, because the listeners open right
    // after.
    if (replacesFallback) {
      auto applying = profiles_->applyProfile(true);
      co_await applying;
    }
    // A node picked a moment ago reaches the engine before its listeners
    // open, not up to a debounce period into the run.
    auto choosing = sendPendingChoice();
    co_await choosing;
    // The tasks passed here keep run time and traffic up to date during the run.
    auto starting = runState_->handleStart(runTasks());
    const Done started = co_await starting;
    if (!started) co_return started;
    const SetupState setup = state.getSetupState(container_.read(currentProfileIdProvider()));
    // The set-up may have changed since the core last got one. It is then applied again after the
    // debounce; if nothing changed, the IP check is asked for directly.
    if (needSetup(setup, state.lastSetupState)) {
      profiles_->applyProfileDebounce(false);
    } else {
      addCheckIpNumDebounce();
    }
    co_return Done{};
  }
  // Stopping reports no error. The counters are cleared after the listeners were told to stop,
  // first the engine's, then the app's list and total; a run time of none shows that nothing runs.
  co_await runState_->handleStop();
  env_.core->resetTraffic();
  clearTraffics(container_);
  container_.set(totalTrafficProvider(), Traffic{});
  container_.set(runTimeProvider(), std::nullopt);
  addCheckIpNumDebounce();
  // The panel may need its fallback engine again now that the proxy is off.
  if (env_.panel && env_.panel->config) co_await env_.panel->config->reactivateFallbackProxyIfNeeded();
  co_return Done{};
}

// Two tasks for the scheduler: the first finishes at once, the second returns the traffic task to
// be awaited. Both hold a bare pointer, so upkeep_ has to outlive the run's scheduler.
std::vector<UpdateTaskScheduler::UpdateTask> AppController::runTasks() {
  DesktopUpkeep* upkeep = upkeep_.get();
  return {[upkeep]() -> QCoro::Task<> {
            upkeep->updateRunTime();
            co_return;
          },
          [upkeep] { return upkeep->updateTraffic(); }};
}

void AppController::updateStart() { updateStatus(!container_.read(isStartProvider())); }

QCoro::Task<> AppController::tryStartCoreAsync() {
  auto linking = runTryStartCore();
  const Done outcome = co_await linking;
  if (!outcome) reportStartFailure(outcome.error());
}

QCoro::Task<Outcome<void>> AppController::runTryStartCore() {
  // With a live link this costs nothing, which is why each start may call it.
  if (env_.core->isCompleted()) co_return Done{};
  GlobalState& state = container_.globalState();
  // Held for the whole attempt and cleared on both ways out, because takeCoreRestartMark() reads
  // it when a crash report comes.
  state.isRestartingCore = true;
  const bool linked = co_await connectCoreAsync();
  if (!linked) {
    state.isRestartingCore = false;
    co_return Done{};
  }
  co_await initCoreAsync();
  setInit(true);
  Done outcome;
  // True when a run was on while the core had gone: its listeners are opened again. When
  // runUpdateStatus() calls this for a fresh start it is false, and that method opens them itself.
  if (container_.read(isStartProvider())) {
    auto starting = runState_->handleStart(std::nullopt);
    outcome = co_await starting;
  }
  state.isRestartingCore = false;
  co_return outcome;
}

void AppController::restartCore(bool restoreStart) {
  spawn([&] { return restartCoreAsync(restoreStart); });
}

QCoro::Task<> AppController::restartCoreAsync(bool restoreStart) {
  auto restarting = runRestartCore(restoreStart);
  const Done outcome = co_await restarting;
  if (!outcome) reportStartFailure(outcome.error());
}

// Shuts the core down, links a new one and, where a run was on, opens the listeners again and sets
// the system proxy anew. A failed link is cleaned up here and also returned as an error.
QCoro::Task<Outcome<void>> AppController::runRestartCore(bool restoreStart) {
  GlobalState& state = container_.globalState();
  state.isRestartingCore = true;
  // Decided before the shutdown. restoreStart lets the caller ask for the run back even when the
  // store no longer shows one.
  const bool resume = restoreStart || container_.read(isStartProvider());
  co_await env_.core->shutdown();
  // Delays measured through the old core go, together with a refresh that is still waiting.
  clearDelay();
  const bool linked = co_await connectCoreAsync();
  if (!linked) {
    state.isRestartingCore = false;
    co_await cleanupRuntimeAfterCoreDisconnectedAsync();
    // The core manager learns whether a run was to be resumed, so that it can take that into
    // account.
    if (coreManager_) coreManager_->restartFailed("the core did not connect", resume);
    co_return std::unexpected(QStringLiteral("the core did not connect"));
  }
  co_await initCoreAsync();
  setInit(true);
  Done outcome;
  if (resume) {
    std::optional<std::vector<UpdateTaskScheduler::UpdateTask>> tasks;
    // cleanupRuntimeAfterCoreDisconnectedAsync() stops the update tasks, so restoreStart hands
    // over a fresh set; a plain restart passes none.
    if (restoreStart) tasks = runTasks();
    auto starting = runState_->handleStart(std::move(tasks));
    outcome = co_await starting;
    // The system proxy is set again once the listeners are open; after a failed start it would
    // point at a port where nobody answers.
    if (outcome) co_await reapplySystemProxyIfNeededAsync();
  }
  state.isRestartingCore = false;
  co_return outcome;
}

QCoro::Task<> AppController::reapplySystemProxyIfNeededAsync() {
  const ProxyState proxy = container_.read(proxyStateProvider());
  // Needs a run, the user's wish for a system proxy and a usable port; otherwise the system's
  // settings are left alone.
  if (!env_.systemProxy || !proxy.isStart || !proxy.systemProxy || proxy.port <= 0) co_return;
  // Off and on again by hand: a restart need not change the proxy state, so the listener on that
  // state cannot be relied on to do it.
  co_await env_.systemProxy->stop();
  QStringList bypass;
  for (const std::string& domain : proxy.bassDomain) bypass << q(domain);
  const bool on = co_await env_.systemProxy->start(static_cast<int>(proxy.port), bypass);
  if (!on) {
    warn(QStringLiteral("System proxy restore skipped: mixed proxy is unavailable on port ") +
         QString::number(proxy.port));
  }
}

QCoro::Task<> AppController::cleanupRuntimeAfterCoreDisconnectedAsync() {
  // Resets the app's picture of the run without speaking to the core, which is gone: start time,
  // update tasks, run time and traffic.
  container_.globalState().startTime.reset();
  runState_->stopUpdateTasks();
  container_.set(runTimeProvider(), std::nullopt);
  clearTraffics(container_);
  container_.set(totalTrafficProvider(), Traffic{});
  if (!env_.systemProxy) co_return;
  auto stopping = env_.systemProxy->stop();
  // The wait is bounded, so a system call that hangs cannot block the handling of the crash; a
  // time-out is logged.
  const bool inTime = co_await within(std::move(stopping), timings_.exitStepLimit);
  if (!inTime) warn(QStringLiteral("Stop system proxy after core disconnected failed: time-out"));
}

QCoro::Task<bool> AppController::listening() {
  const std::int64_t port = container_.read(patchTravineConfigProvider()).mixedPort;
  // Without a mixed port there is nothing to probe, and the run counts as listening rather than as
  // lost.
  if (port < 1) co_return true;
  co_return co_await acceptsOnLoopback(static_cast<int>(port));
}

// The run is stopped and the system proxy taken off before the dialog opens: programs would
// otherwise keep using a dead port until the user answered.
QCoro::Task<> AppController::runLostAsync(QString reason) {
  warn(QStringLiteral("Run stopped: ") + reason);
  co_await updateStatusAsync(false);
  if (env_.systemProxy) {
    const bool off = co_await within(env_.systemProxy->stop(), timings_.exitStepLimit);
    if (!off) warn(QStringLiteral("Stop system proxy after a lost run failed: time-out"));
  }
  co_await showMessage(reason, std::nullopt, std::nullopt, std::nullopt, false);
}

void AppController::addCheckIpNumDebounce() {
  // Several steps of one start or proxy change ask for a check; calls under this tag within the
  // debounce time count as one.
  debouncer_.call(
      FunctionTag::addCheckIpNum, [this] { addCheckIpNum(container_); }, timings_.debounce);
}

std::optional<QString> AppController::getRuntimeProxyUrl() const {
  const TravineConfig patch = container_.read(patchTravineConfigProvider());
  // The mixed port goes first since it speaks SOCKS too. With mixed 0 and SOCKS 7891 the URL names
  // port 7891; with both at 0 there is none.
  const std::int64_t port = patch.mixedPort >= 1 ? patch.mixedPort : patch.socksPort;
  if (port < 1) return std::nullopt;
  return QStringLiteral("socks5://127.0.0.1:") + QString::number(port);
}

void AppController::refreshPanelApiRouteForRuntimeProxy() {
  // The panel's API route is refreshed through the app's proxy; without a
  // panel client there is nothing to refresh.
  const auto url = getRuntimeProxyUrl();
  if (url && env_.refreshApiRouteForProxy) env_.refreshApiRouteForProxy(*url);
}

// Runs one step and tells its failure in one place: as a short notice when silent, otherwise as a
// dialog. The caller learns from the bool whether it worked.
QCoro::Task<bool> AppController::safeRun(OperationStep step, SafeRunOptions options) {
  if (options.needLoading) {
    // While the loading indicator shows, an error comes as a notice and not as a dialog, whatever
    // the caller chose.
    options.silence = true;
    loading_->start();
  }
  // The step is a parameter and so lives in this coroutine's frame. That keeps the captures of a
  // lambda coroutine, like the one in exportAndTell(), valid while it is suspended.
  auto running = step();
  const Done outcome = co_await running;
  if (!outcome) {
    // A quiet failure (no text) was already told by its step (the core's
    // refusal in its own dialog): it leaves no empty warning line.
    if (!outcome.error().quiet()) {
      const QString title = options.title.isEmpty() ? QStringLiteral("null") : options.title;
      warn(title + QStringLiteral("===> ") + outcome.error().describe());
      if (options.silence) {
        showNotifier(outcome.error().text());
      } else {
        auto asking = showMessage(outcome.error().text(), AppLocalizations::current()->tip());
        spawn([&] { return ignoreAnswer(std::move(asking)); });
      }
    }
  }
  // Reached after success and failure alike, since errors arrive as values and nothing above
  // returns early.
  loading_->stop();
  co_return outcome.has_value();
}

// ---- Groups, proxies and mode ----

void AppController::updateGroups() {
  spawn([&] { return updateGroupsAsync(); });
}

QCoro::Task<> AppController::updateGroupsAsync() {
  auto reading = runUpdateGroups();
  co_await reading;
}

QCoro::Task<Outcome<void>> AppController::runUpdateGroups() {
  CommonPrint::instance().log(QStringLiteral("updateGroups"));
  // The inputs are read once, so the repeated attempts below ask for the same thing.
  const std::string testUrl = container_.read(appSettingProvider()).testUrl;
  const DelayMap delays = container_.read(delayDataSourceProvider());
  const auto selectedMap = container_.read(selectedMapProvider());
  const ProxiesSortType sortType = container_.read(proxiesStyleSettingProvider()).sortType;
  std::vector<Group> groups;
  // A core that has just loaded a configuration may still answer with an empty list. With three
  // attempts allowed there are at most three reads and two pauses, and an empty third answer is
  // stored as it is.
  for (int attempt = 1;; ++attempt) {
    auto reading = env_.core->getProxiesGroups(testUrl, delays, selectedMap, sortType);
    auto answer = co_await reading;
    if (!answer) {
      // An error is not retried: the old groups are removed, as they may no longer match the core.
      container_.set(groupsProvider(), std::vector<Group>{});
      co_return std::unexpected(answer.error());
    }
    groups = std::move(*answer);
    if (!groups.empty() || attempt >= timings_.groupsAttempts) break;
    co_await sleepFor(timings_.groupsRetryPause);
  }
  container_.set(groupsProvider(), std::move(groups));
  co_return Done{};
}

void AppController::updateGroupsDebounce() {
  debouncer_.call(
      FunctionTag::updateGroups, [this] { updateGroups(); }, timings_.debounce);
}

void AppController::changeProxy(const QString& groupName, const QString& proxyName) {
  spawn([&] { return changeProxyAsync(s(groupName), s(proxyName)); });
}

QCoro::Task<> AppController::changeProxyAsync(std::string groupName, std::string proxyName) {
  // With a landing proxy active, a node chosen in "GLOBAL" has to go to the engine under its
  // landing name. Names chosen in other groups pass unchanged.
  if (groupName == kGlobalGroup && env_.landingActive && env_.landingActive()) {
    if (auto target = globalLandingTarget(proxyName)) proxyName = *target;
  }
  ChangeProxyParams params{groupName, proxyName};
  auto changing = env_.core->changeProxy(std::move(params));
  co_await changing;
  // Open connections would otherwise stay on the node they began with; the user's setting decides
  // whether they are cut.
  if (container_.read(appSettingProvider()).closeConnections) env_.core->closeConnections();
  refreshPanelApiRouteForRuntimeProxy();
  addCheckIpNumDebounce();
}

void AppController::changeProxyDebounce(const QString& groupName, const QString& proxyName) {
  // Kept beside the debounced call so that sendPendingChoice() can send it early. A newer pick
  // replaces an older one that was not sent yet.
  pendingChoice_.emplace(s(groupName), s(proxyName));
  debouncer_.call(
      FunctionTag::changeProxy,
      [this, group = s(groupName), proxy = s(proxyName)] {
        // Cleared before the sending starts, so a run started in the meantime does not send the
        // same choice again.
        pendingChoice_.reset();
        spawn([&] { return changeThenRefresh(group, proxy); });
      },
      timings_.debounce);
}

QCoro::Task<> AppController::sendPendingChoice() {
  // Both have to hold: a choice that was noted, and a timer that has not fired for it.
  if (!pendingChoice_ || !debouncer_.isPending(FunctionTag::changeProxy)) co_return;
  auto [group, proxy] = *std::exchange(pendingChoice_, std::nullopt);
  // The choice is sent right here, so its timer must not send it a second time during the run.
  debouncer_.cancel(FunctionTag::changeProxy);
  auto changing = changeThenRefresh(std::move(group), std::move(proxy));
  co_await changing;
}

QCoro::Task<> AppController::changeThenRefresh(std::string groupName, std::string proxyName) {
  auto changing = changeProxyAsync(std::move(groupName), std::move(proxyName));
  co_await changing;
  // The groups are read again after the core took the choice, not before, so that they show the
  // new selection.
  updateGroupsDebounce();
}

void AppController::updateCurrentSelectedMap(const QString& groupName, const QString& proxyName) {
  auto profile = container_.read(currentProfileProvider());
  if (!profile) return;
  const auto it = profile->selectedMap.find(s(groupName));
  // Choosing the same node again writes nothing, so the listeners of the profile stay quiet.
  if (it != profile->selectedMap.end() && it->second == s(proxyName)) return;
  profile->selectedMap[s(groupName)] = s(proxyName);
  Profiles::setProfile(container_, std::move(*profile));
}

void AppController::updateCurrentGroupName(const QString& groupName) {
  auto profile = container_.read(currentProfileProvider());
  if (!profile || profile->currentGroupName == s(groupName)) return;
  profile->currentGroupName = s(groupName);
  profiles_->setProfile(std::move(*profile));
}

void AppController::updateCurrentUnfoldSet(const QStringList& groupNames) {
  auto profile = container_.read(currentProfileProvider());
  if (!profile) return;
  // The list replaces the old set as a whole: a group it does not name counts as folded.
  profile->unfoldSet.clear();
  for (const QString& name : groupNames) profile->unfoldSet.insert(s(name));
  Profiles::setProfile(container_, std::move(*profile));
}

std::vector<Group> AppController::currentGroups() { return container_.read(currentGroupsStateProvider()).value; }

QVariantList AppController::getCurrentGroups() {
  QVariantList list;
  for (const Group& group : currentGroups()) list << toVariant(group.toJson());
  return list;
}

QVariant AppController::getCurrentGroupName() {
  const auto profile = container_.read(currentProfileProvider());
  // An invalid QVariant reaches QML as undefined, both without a profile and without a chosen
  // group.
  if (!profile || !profile->currentGroupName) return {};
  return q(*profile->currentGroupName);
}

QString AppController::getSelectedProxyName(const QString& groupName) {
  return q(container_.read(getSelectedProxyNameProvider(s(groupName))).value_or(std::string()));
}

int AppController::getProxiesColumns() { return static_cast<int>(container_.read(getProxiesColumnsProvider())); }

void AppController::changeMode(const QString& mode) {
  // A word that names no mode is ignored.
  if (const auto parsed = enumFromWord<Mode>(s(mode))) changeMode(*parsed);
}

// Stores the mode and then moves the proxies page to a group that fits it, since "GLOBAL" is the
// one for global mode and left out for the others.
void AppController::changeMode(Mode mode) {
  updatePatchTravineConfig(container_, [mode](const TravineConfig& config) -> std::optional<TravineConfig> {
    TravineConfig next = config;
    next.mode = mode;
    return next;
  });
  if (mode == Mode::global) {
    updateCurrentGroupName(QString::fromLatin1(kGlobalGroup));
  } else {
    // The first visible group wins. With GLOBAL, a hidden Auto and Select in the store, Select is
    // shown; with GLOBAL alone the name stays "Proxy".
    QString shown = QString::fromLatin1(kFallbackGroup);
    for (const Group& group : container_.read(groupsProvider())) {
      // A group without a "hidden" key is shown.
      if (group.name != kGlobalGroup && !group.hidden.value_or(false)) {
        shown = q(group.name);
        break;
      }
    }
    updateCurrentGroupName(shown);
  }
  addCheckIpNumDebounce();
}

void AppController::updateMode() {
  updatePatchTravineConfig(container_, [](const TravineConfig& config) -> std::optional<TravineConfig> {
    TravineConfig next = config;
    // The old mode is read inside the update, so the step starts from the stored value.
    next.mode = nextMode(config.mode);
    return next;
  });
}

// ---- Delay tests ----

void AppController::delayTest(const QVariantList& proxies, const QString& testUrl) {
  spawn([&] { return delayTestAsync(proxiesFromVariant(proxies), nonEmpty(testUrl)); });
}

QCoro::Task<> AppController::delayTestAsync(std::vector<Proxy> proxies, std::optional<std::string> testUrl) {
  auto testing = delayTester_->delayTest(std::move(proxies), std::move(testUrl));
  co_await testing;
}

void AppController::proxyDelayTest(const QVariant& proxy, const QString& testUrl) {
  // A single proxy goes through the list reader, so a plain name and a map both work; one without
  // a name ends here.
  const auto proxies = proxiesFromVariant(QVariantList{proxy});
  if (proxies.empty()) return;
  spawn([&] { return delayTester_->proxyDelayTest(proxies.front(), nonEmpty(testUrl)); });
}

void AppController::clearDelay() {
  delayTester_->clearDelay();
  // A refresh still waiting in the core manager is cancelled too, as it belongs to the results
  // just dropped.
  if (coreManager_) coreManager_->cancelDelayRefresh();
}

// ---- Page, back, exit, clearing, logs and saving ----

void AppController::toPage(const QString& label) {
  if (const auto parsed = enumFromWord<PageLabel>(s(label))) toPage(*parsed);
}

void AppController::toPage(PageLabel label) { upkeep_->toPage(label); }

void AppController::toProfiles() { upkeep_->toProfiles(); }

void AppController::handleBackOrExit() {
  spawn([&] { return handleBackOrExitAsync(); });
}

QCoro::Task<> AppController::handleBackOrExitAsync() {
  // While a page blocks going back, the request has no effect at all.
  if (container_.read(backBlockProvider())) co_return;
  if (container_.read(appSettingProvider()).minimizeOnExit) {
    // Saved and flushed before the app leaves the foreground; the run itself goes on.
    co_await savePreferencesAsync();
    co_await flushDiagnosticLogAsync();
    if (env_.back) env_.back();
    co_return;
  }
  co_await handleExitAsync();
}

void AppController::handleExit() {
  spawn([&] { return handleExitAsync(); });
}

// QCoro tasks begin when they are created, so saving, system proxy and DNS are under way before
// the first wait. The whole takes about as long as the slowest, not as long as the sum.
QCoro::Task<> AppController::exitSteps() {
  auto saving = savePreferencesAsync();
  // Optional because either service may be missing; a task that was not made is not awaited.
  std::optional<QCoro::Task<bool>> proxyOff;
  std::optional<QCoro::Task<bool>> dnsBack;
  if (env_.systemProxy) proxyOff.emplace(within(env_.systemProxy->stop(), timings_.exitStepLimit));
  if (env_.dns) dnsBack.emplace(within(env_.dns->updateDns(true), timings_.exitStepLimit));
  co_await saving;
  if (proxyOff) co_await *proxyOff;
  if (dnsBack) co_await *dnsBack;
}

QCoro::Task<> AppController::handleExitAsync() {
  // Tray, hot key and back can ask for the exit one after another; the first goes through and the
  // others return at once.
  if (exiting_) co_return;
  exiting_ = true;
  runState_->stopUpdateTasks();
  container_.set(runTimeProvider(), std::nullopt);
  // The window goes first, so the user does not look at a frozen one while the steps run.
  if (env_.window) env_.window->hide();
  // The watchdog has a thread of its own: a blocked loop cannot hold it up.
  auto fire = env_.hardExit;
  // The process id and the socket path are read now and copied into the function: the watchdog
  // calls it from its own thread, where the service must not be touched. Without a core process
  // the id is 0.
  if (!fire) {
    const long pid = env_.service && env_.service->corePid() ? static_cast<long>(*env_.service->corePid()) : 0;
    const QByteArray socket = env_.service ? QFile::encodeName(env_.service->socketPath()) : QByteArray();
    fire = [pid, socket] { hardExitProcess(pid, socket.constData()); };
  }
  ExitWatchdog watchdog(timings_.exitWatchdog, std::move(fire));
  // The steps run in the controller's scope, so what outlives its limit is
  // cancelled with it below.
  co_await within(tasks_.in([this] { return exitSteps(); }), timings_.exitConcurrentLimit);
  // The core is ended after the proxy and DNS steps were given their time, so the system is not
  // left pointing at a core that is gone, unless a step ran out of time.
  co_await within(tasks_.in([this] { return env_.core->destroy(); }), timings_.exitStepLimit);
  CommonPrint::instance().log(QStringLiteral("exit"));
  co_await flushDiagnosticLogAsync();
  // Called off after the last step that can block, the log flush.
  watchdog.cancel();
  // Steps that outlived their limits, and every other task of the app's
  // controllers and operations, end here: nothing resumes them once the app
  // is gone.
  TaskScope::cancelAll();
  if (env_.exitApp) env_.exitApp();
}

QCoro::Task<> AppController::flushDiagnosticLogAsync() {
  if (!env_.diagnosticLog) co_return;
  auto flushing = flushLog(env_.diagnosticLog);
  // Bounded, because a slow disk must not hold up an exit or a change to the background.
  co_await within(std::move(flushing), timings_.logFlushLimit);
}

// Wraps the log's future in a task, which is the form within() takes.
QCoro::Task<> AppController::flushLog(DiagnosticLogService* log) {
  auto future = log->flush();
  co_await future;
}

void AppController::savePreferences() {
  spawn([&] { return savePreferencesAsync(); });
}

// The saving is done before this returns; it is a coroutine so that the exit and back paths can
// await it like their other steps.
QCoro::Task<> AppController::savePreferencesAsync() {
  CommonPrint::instance().log(QStringLiteral("save preferences"));
  if (env_.preferences) env_.preferences->saveConfig(container_.globalState().config);
  co_return;
}

void AppController::savePreferencesDebounce() {
  debouncer_.call(
      FunctionTag::savePreferences, [this] { savePreferences(); }, SettingsSaver::kSaveDelay);
}

void AppController::handleClear() {
  if (env_.preferences) env_.preferences->clearPreferences();
  CommonPrint::instance().log(QStringLiteral("clear preferences"));
  replaceConfig(container_, Config{});
  // A blank Config lacks the page defaults, so they are worked out again as in the constructor.
  // The store was cleared first, so no stored value stands in their way.
  applyPageDefaults();
}

void AppController::exportLogs() {
  spawn([&] { return exportAndTell(); });
}

QCoro::Task<> AppController::exportAndTell() {
  // The busy indicator shows while the file is made, chosen and written; a
  // written file is confirmed in a dialog, a cancelled choice shows nothing.
  bool written = false;
  // The flag is captured by reference and lives in this frame, which waits for safeRun() to
  // finish.
  OperationStep step = [this, &written]() -> QCoro::Task<Outcome<void>> {
    written = co_await exportLogsAsync();
    // Success is reported even if nothing was written: exportLogsAsync() logs its own failure and
    // tells the result through the flag.
    co_return Outcome<void>();
  };
  SafeRunOptions options;
  options.title = AppLocalizations::current()->exportLogs();
  options.needLoading = true;
  co_await safeRun(std::move(step), options);
  // Sent for a cancelled or failed export too, with false.
  emit logsExported(written);
  if (written) co_await ignoreAnswer(showMessage(AppLocalizations::current()->exportSuccess()));
}

QCoro::Task<bool> AppController::exportLogsAsync() {
  const std::vector<Log> logs = container_.read(logsProvider());
  QStringList lines;
  for (const Log& log : logs) lines << logText(log);
  const QString text = lines.join(QLatin1Char('\n'));
  // The conversion runs on a pool thread because a long log would stall the interface. The lambda
  // holds its own copy of the text.
  auto encoding = QtConcurrent::run([text] { return text.toUtf8(); });
  const QByteArray bytes = co_await encoding;
  if (!env_.fileDialogs) co_return false;
  Picker picker(*env_.fileDialogs, env_.paths->downloadDirPath());
  // Three results are possible: an error, which is logged, an empty value when the user cancelled,
  // and a value when the file was written.
  const auto saved = picker.saveFile(Utils::logFile(), bytes);
  if (!saved) {
    warn(QStringLiteral("Export logs failed: ") + saved.error().describe());
    co_return false;
  }
  co_return saved->has_value();
}

void AppController::addLog(const Log& log) {
  if (env_.diagnosticLog) env_.diagnosticLog->append(log);
  // The core can send thousands of lines a second: the lines of one loop
  // turn enter the in-memory list together, as one new list.
  pendingLogs_.push_back(log);
  // The first line of a turn sets the timer, the others just join the list: 500 lines in one turn
  // make one timer and one change of the store.
  if (pendingLogs_.size() > 1) return;
  // Emptying the list here makes the next line set a new timer. The timer belongs to this object
  // and is dropped with it.
  QTimer::singleShot(0, this, [this] { norvane::addLogs(container_, std::exchange(pendingLogs_, {})); });
}

// ---- Desktop and runtime upkeep ----

void AppController::updateTray(bool force) {
  spawn([&] { return upkeep_->updateTray(force); });
}
void AppController::updateBrightness() { upkeep_->updateBrightness(); }
void AppController::updateViewSize(QSizeF size) { upkeep_->updateViewSize(size); }
void AppController::updateLocalIp() {
  spawn([&] { return upkeep_->updateLocalIp(); });
}
void AppController::handleConnectivityChanged() { upkeep_->handleConnectivityChanged(); }
void AppController::updateVisible() {
  spawn([&] { return upkeep_->updateVisible(); });
}
void AppController::updateAutoLaunch() { upkeep_->updateAutoLaunch(); }
void AppController::updateSystemProxy() { upkeep_->updateSystemProxy(); }
void AppController::updateTun() { upkeep_->updateTun(); }
void AppController::updateSpeedStatistics() { upkeep_->updateSpeedStatistics(); }

void AppController::updateOrAddHotKeyAction(const QVariantMap& action) {
  // Data that does not make a valid hot key throws in fromJson(); it is logged and the stored
  // bindings stay as they are.
  try {
    upkeep_->updateOrAddHotKeyAction(HotKeyAction::fromJson(fromVariant(action)));
  } catch (const std::exception& error) {
    warn(QStringLiteral("Hot key not stored: ") + QString::fromUtf8(error.what()));
  }
}

QCoro::Task<> AppController::updateTrafficAsync() { return upkeep_->updateTraffic(); }
void AppController::updateRunTime() { upkeep_->updateRunTime(); }

// ---- Profiles and engine set-up ----

void AppController::applyProfile(bool silence) {
  spawn([&] { return applyAndIgnore(silence); });
}

QCoro::Task<> AppController::applyAndIgnore(bool silence) {
  auto applying = profiles_->applyProfile(silence);
  co_await applying;
}

void AppController::applyProfileDebounce(bool silence) { profiles_->applyProfileDebounce(silence); }
void AppController::handleChangeProfile() { profiles_->handleChangeProfile(); }
void AppController::checkNeedSetup() { settings_->checkNeedSetup(); }
void AppController::setupTravineConfigDebounce() { settings_->setupTravineConfigDebounce(); }
void AppController::updateTravineConfigDebounce() { settings_->updateTravineConfigDebounce(); }

void AppController::updateProfile(const QString& profileId) {
  const auto profile = getProfile(container_.read(profilesProvider()), s(profileId));
  // The profile may have been deleted since the page drew it; an unknown id does nothing.
  if (!profile) return;
  spawn([&] { return updateProfileGuarded(*profile); });
}

QCoro::Task<> AppController::updateProfileGuarded(Profile profile) {
  ProfileOperations* profiles = profiles_.get();
  // The step holds its own copy of the profile, so changes to the store during the download do not
  // touch it.
  OperationStep step = [profiles, profile]() {
    return profiles->updateProfile(profile, ProfileOperations::UpdateKind::sync);
  };
  const SafeRunOptions options;
  co_await safeRun(std::move(step), options);
}

void AppController::updateProfiles() {
  spawn([&] { return updateProfilesGuarded(); });
}

QCoro::Task<> AppController::updateProfilesGuarded() {
  ProfileOperations* profiles = profiles_.get();
  OperationStep step = [profiles]() { return profiles->updateProfiles(); };
  const SafeRunOptions options;
  co_await safeRun(std::move(step), options);
}

void AppController::autoUpdateProfiles() {
  spawn([&] { return autoUpdateProfilesAsync(); });
}

QCoro::Task<> AppController::autoUpdateProfilesAsync() { return profiles_->autoUpdateProfiles(); }

void AppController::addProfileFormURL(const QString& url) {
  spawn([&] { return profiles_->addProfileFormURL(url); });
}
void AppController::addProfileFormFile() {
  spawn([&] { return profiles_->addProfileFormFile(); });
}
void AppController::deleteProfile(const QString& profileId) { profiles_->deleteProfile(s(profileId)); }

void AppController::setProfileAndAutoApply(const QVariantMap& profile) {
  try {
    profiles_->setProfileAndAutoApply(Profile::fromJson(fromVariant(profile)));
  } catch (const std::exception& error) {
    warn(QStringLiteral("Profile not stored: ") + QString::fromUtf8(error.what()));
  }
}

// With A, B and C stored, the list C, A gives C, A, B. An id that is not stored is passed over.
void AppController::reorderProfiles(const QStringList& profileIds) {
  const auto current = container_.read(profilesProvider());
  std::vector<Profile> ordered;
  for (const QString& id : profileIds) {
    if (auto profile = getProfile(current, s(id))) ordered.push_back(std::move(*profile));
  }
  // Profiles the list does not name keep their place after the named ones.
  for (const Profile& profile : current) {
    if (!profileIds.contains(q(profile.id))) ordered.push_back(profile);
  }
  profiles_->setProfiles(std::move(ordered));
}

// ---- Dialogs and notices ----

void AppController::showNotifier(const QString& text) {
  // Failures without a text exist, for example those a step has already told; they must not raise
  // an empty notice.
  if (text.isEmpty()) return;
  notices_->message(text);
}

void AppController::showNotifier(const QString& text, StatusNotices::Tone tone) {
  if (text.isEmpty()) return;
  notices_->message(text, tone);
}

// Asks the interface by signal and waits for answerMessage() with the same id. The result is none
// when the dialog was closed without a choice.
QCoro::Task<std::optional<bool>> AppController::showMessage(QString text, std::optional<QString> title,
                                                            std::optional<QString> confirmText,
                                                            std::optional<QString> cancelText, bool cancelable,
                                                            bool confirmFilled) {
  AppLocalizations& texts = *AppLocalizations::current();
  const int id = nextMessageId_++;
  Completer<std::optional<bool>> answer;
  // Entered before the signal goes out, because a slot may answer while the emit is still running.
  // The copy in the map shares its state with the one awaited below.
  pendingMessages_.emplace(id, answer);
  emit messageRequested(id, text, title.value_or(texts.tip()), confirmText.value_or(texts.confirm()),
                        cancelText.value_or(texts.cancel()), cancelable, confirmFilled);
  const auto result = co_await answer.wait();
  // A wait that ends without an answer and an answer of "none" come out the same.
  co_return result.value_or(std::nullopt);
}

void AppController::answerMessage(int id, const QVariant& result) {
  const auto it = pendingMessages_.find(id);
  // An id that is unknown or already answered is ignored, so a double click cannot answer twice.
  if (it == pendingMessages_.end()) return;
  auto answer = it->second;
  // Removed before completing: that may resume the waiting coroutine at once, which can open
  // another message and change the map.
  pendingMessages_.erase(it);
  // An undefined or null result from QML means that the dialog was dismissed and becomes none;
  // other values are read as a bool.
  answer.complete(result.isValid() && !result.isNull() ? std::optional<bool>(result.toBool()) : std::nullopt);
}

}  // namespace norvane
