// The app controller (`AppController` in QML, import Norvane.Controller):
// every user-level operation of the app. It starts the app after the first
// frame (settings check, core link, first set-up, run status), starts and
// stops proxy runs, keeps the groups in step with the engine, runs delay
// tests, changes nodes and the outbound mode, and ends the app. It owns the
// managers that turn window, tray, hot-key, system-proxy and core events into
// its operations, and is their host.
//
// Naming: the QML methods carry the operations' names and return at once
// (the work goes on; failures are handled as each operation says). The C++
// awaitable form of an asynchronous operation is the same name with "Async".
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/common/debouncer.h"
#include "app/common/task_scope.h"
#include "app/controller/controller_env.h"
#include "app/controller/status_notices.h"
#include "app/core/completer.h"
#include "app/models/settings_parts.h"
#include "app/models/view_state.h"
#include "app/operations/operations_host.h"
#include "app/providers/container.h"
#include "app/system/update_task_scheduler.h"

class QQmlEngine;
class QJSEngine;

namespace norvane {

class ConfigBuilder;
struct LandingHooks;
class DelayDataSource;
class DiagnosticLogService;
class SettingsSaver;
class DesktopUpkeep;
class ProfileFiles;
class ProfileOperations;
class Request;
class SettingsApplier;
class Loading;
class DelayTester;
class RunState;
class ExitWatchdog;
class CoreManager;
class WindowManager;
class TrayManager;
class HotKeyManager;
class ProxyManager;
class DetectionState;
class Tray;
class HotKeyService;
class CommandRunner;
class DnsOverride;
class FileDialogs;
class ControllerPanelProfiles;
namespace panel {
class UserNotifier;
}

// The limits of the exit sequence and of the other timed steps; tests
// shorten them.
struct ControllerTimings {
  std::chrono::milliseconds exitWatchdog{2000};
  std::chrono::milliseconds exitConcurrentLimit{1000};
  std::chrono::milliseconds exitStepLimit{500};
  std::chrono::milliseconds logFlushLimit{300};
  std::chrono::milliseconds afterConnectPause{300};
  std::chrono::milliseconds debounce{600};
  std::chrono::milliseconds groupsRetryPause{200};
  int groupsAttempts = 3;
  std::chrono::milliseconds profileUpdateInterval{1200 * 1000};
};

class AppController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The transient notices the root shows one at a time.
  Q_PROPERTY(norvane::StatusNotices* notices READ notices CONSTANT)
  // True once init has run to its end (also without a core).
  Q_PROPERTY(bool initialized READ initialized NOTIFY initializedChanged)

 public:
  // The process-wide controller: the installed one, else one over the
  // process-wide services, made on first use.
  static AppController* instance();
  // The installed controller, or none; never makes one.
  static AppController* installed();
  // Makes `controller` the process-wide one (the start-up, tests); not owned.
  static void install(AppController* controller);
  static AppController* create(QQmlEngine*, QJSEngine*);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();
  // The landing-proxy list's part in every engine configuration built from
  // it (none without a list).
  static LandingHooks landingHooks(panel::LandingProxyService* store);

  // A controller over `env` (tests give their own services and timings).
  AppController(ControllerEnv env, ControllerTimings timings = {}, QObject* parent = nullptr);
  ~AppController() override;

  StatusNotices* notices() { return notices_; }
  bool initialized() const { return initialized_; }
  const ControllerEnv& env() const { return env_; }
  ProviderContainer& container() { return container_; }
  DelayTester& delayTester() { return *delayTester_; }
  RunState& runState() { return *runState_; }
  ProfileOperations& profileOperations() { return *profiles_; }
  SettingsApplier& settingsApplier() { return *settings_; }
  ConfigBuilder& configBuilder() { return *builder_; }
  DesktopUpkeep& desktopUpkeep() { return *upkeep_; }
  // The user's panel session; none without the panel's services.
  panel::UserNotifier* panelSession() { return panelSession_.get(); }
  // The controller's side of the managers and operations it owns.
  OperationsHost& operationsHost();

  // ---- Start-up, core link and run status ----
  // The start-up sequence; run once after the first frame.
  Q_INVOKABLE void init();
  QCoro::Task<> initAsync();
  // Starts (true) or stops (false) the proxy run; a listener failure at
  // start is shown as a message, never ends the app.
  Q_INVOKABLE void updateStatus(bool start);
  // A refused start (the core's listeners refused: the translated
  // port-conflict text) is undone, logged and shown in a message dialog;
  // nothing is thrown.
  QCoro::Task<> updateStatusAsync(bool start);
  // Starts when stopped, stops when running (tray, hot keys).
  Q_INVOKABLE void updateStart();
  QCoro::Task<> tryStartCoreAsync();
  Q_INVOKABLE void restartCore(bool restoreStart = false);
  QCoro::Task<> restartCoreAsync(bool restoreStart = false);
  QCoro::Task<> cleanupRuntimeAfterCoreDisconnectedAsync();
  Q_INVOKABLE void addCheckIpNumDebounce();
  // Refreshes the panel's API route through the app's proxy (when a panel
  // client is linked and a proxy port is set); not awaited.
  void refreshPanelApiRouteForRuntimeProxy();
  // "socks5://127.0.0.1:<mixed-port or socks-port>", none without a port.
  std::optional<QString> getRuntimeProxyUrl() const;

  // Runs `step`; a failure is logged as a warning ("<title>===> <error>")
  // and shown as a notice when `silence`, else in a message dialog (not
  // awaited). `needLoading` shows the busy flag and implies silence. True
  // when the step succeeded.
  QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options = {});

  // ---- Groups, proxies and mode ----
  Q_INVOKABLE void updateGroups();
  QCoro::Task<> updateGroupsAsync();
  Q_INVOKABLE void updateGroupsDebounce();
  Q_INVOKABLE void changeProxy(const QString& groupName, const QString& proxyName);
  QCoro::Task<> changeProxyAsync(std::string groupName, std::string proxyName);
  Q_INVOKABLE void changeProxyDebounce(const QString& groupName, const QString& proxyName);
  Q_INVOKABLE void updateCurrentSelectedMap(const QString& groupName, const QString& proxyName);
  Q_INVOKABLE void updateCurrentGroupName(const QString& groupName);
  Q_INVOKABLE void updateCurrentUnfoldSet(const QStringList& groupNames);
  // The groups of the current groups state, as JSON-like maps (name, type,
  // now, hidden, testUrl, icon, all: [{name, type, now}]).
  Q_INVOKABLE QVariantList getCurrentGroups();
  std::vector<Group> currentGroups();
  // The current profile's shown group; undefined without one.
  Q_INVOKABLE QVariant getCurrentGroupName();
  // The node the group really uses; "" when there is no such group.
  Q_INVOKABLE QString getSelectedProxyName(const QString& groupName);
  Q_INVOKABLE int getProxiesColumns();
  // `mode`: "rule", "global" or "direct".
  Q_INVOKABLE void changeMode(const QString& mode);
  void changeMode(Mode mode);
  // rule → global → direct → rule; the shown group stays.
  Q_INVOKABLE void updateMode();

  // ---- Delay tests ----
  // `proxies`: node names or maps with "name" (and "type"); `testUrl` may
  // be empty (the group's, else the app's test URL).
  Q_INVOKABLE void delayTest(const QVariantList& proxies, const QString& testUrl = {});
  QCoro::Task<> delayTestAsync(std::vector<Proxy> proxies, std::optional<std::string> testUrl);
  Q_INVOKABLE void proxyDelayTest(const QVariant& proxy, const QString& testUrl = {});
  Q_INVOKABLE void clearDelay();

  // ---- Page, back, exit, clearing, logs and saving ----
  // `label`: a page label word ("dashboard", "proxies", "profiles", …).
  Q_INVOKABLE void toPage(const QString& label);
  void toPage(PageLabel label);
  Q_INVOKABLE void toProfiles();
  // The close button, the close shortcut and the back gesture.
  Q_INVOKABLE void handleBackOrExit();
  QCoro::Task<> handleBackOrExitAsync();
  // Ends the app (within the watchdog's 2 s whatever the steps do).
  Q_INVOKABLE void handleExit();
  QCoro::Task<> handleExitAsync();
  Q_INVOKABLE void savePreferences();
  Q_INVOKABLE void savePreferencesDebounce();
  Q_INVOKABLE void handleClear();
  // Saves the in-memory log where the user picks; `logsExported` tells
  // whether a file was written.
  Q_INVOKABLE void exportLogs();
  QCoro::Task<bool> exportLogsAsync();
  // The sink of the app's own log lines.
  void addLog(const Log& log);

  // ---- Desktop and runtime upkeep (forwarded) ----
  Q_INVOKABLE void updateTray(bool force = false);
  Q_INVOKABLE void updateBrightness();
  Q_INVOKABLE void updateViewSize(QSizeF size);
  Q_INVOKABLE void updateLocalIp();
  Q_INVOKABLE void handleConnectivityChanged();
  Q_INVOKABLE void updateVisible();
  Q_INVOKABLE void updateAutoLaunch();
  Q_INVOKABLE void updateSystemProxy();
  Q_INVOKABLE void updateTun();
  Q_INVOKABLE void updateSpeedStatistics();
  // `action`: {action, key, modifiers} as the hot-key record's JSON.
  Q_INVOKABLE void updateOrAddHotKeyAction(const QVariantMap& action);
  QCoro::Task<> updateTrafficAsync();
  void updateRunTime();

  // ---- Profiles and engine set-up (forwarded) ----
  Q_INVOKABLE void applyProfile(bool silence = false);
  Q_INVOKABLE void applyProfileDebounce(bool silence = false);
  Q_INVOKABLE void handleChangeProfile();
  Q_INVOKABLE void checkNeedSetup();
  Q_INVOKABLE void setupTravineConfigDebounce();
  Q_INVOKABLE void updateTravineConfigDebounce();
  Q_INVOKABLE void updateProfile(const QString& profileId);
  Q_INVOKABLE void updateProfiles();
  Q_INVOKABLE void autoUpdateProfiles();
  QCoro::Task<> autoUpdateProfilesAsync();
  Q_INVOKABLE void addProfileFormURL(const QString& url);
  Q_INVOKABLE void addProfileFormFile();
  Q_INVOKABLE void deleteProfile(const QString& profileId);
  // Stores the profile (JSON form); applies it when it is the current one.
  Q_INVOKABLE void setProfileAndAutoApply(const QVariantMap& profile);
  // The profiles in the given order of ids.
  Q_INVOKABLE void reorderProfiles(const QStringList& profileIds);

  // ---- The app's life cycle ----
  // Going to the background flushes the log and saves the settings once;
  // coming back resumes rendering, clears the delay results (unless the app
  // left again meanwhile) and retries the network check.
  void handleApplicationState(Qt::ApplicationState state);
  // A change of the machine's network connectivity.
  void onConnectivityChanged(bool includesVpn);

  // ---- Dialogs and notices ----
  Q_INVOKABLE void showNotifier(const QString& text);
  void showNotifier(const QString& text, StatusNotices::Tone tone);
  // A message dialog: true (confirm), false (cancel) or none (dismissed).
  // `confirmFilled`: Confirm is drawn as the filled button (the log-out question).
  QCoro::Task<std::optional<bool>> showMessage(QString text, std::optional<QString> title = std::nullopt,
                                               std::optional<QString> confirmText = std::nullopt,
                                               std::optional<QString> cancelText = std::nullopt, bool cancelable = true,
                                               bool confirmFilled = false);
  // The root's message dialog closed: `result` true, false or undefined.
  Q_INVOKABLE void answerMessage(int id, const QVariant& result);

  // ---- Update check ----
  // The automatic check against the remote configuration's update address;
  // a found update is prompted at most once a day unless it is mandatory.
  Q_INVOKABLE void autoCheckUpdate();
  QCoro::Task<> autoCheckUpdateAsync();
  // Presents a check's result: the update dialog for a description; for
  // the user's own check without one, the "latest version" message.
  QCoro::Task<> checkUpdateResultHandle(std::optional<Json> update, bool isUser = false);
  // Opens an http(s) download address in the browser; false (and a notice)
  // when it is unusable or does not open.
  QCoro::Task<bool> openUpdateDownloadUrl(QString url);
  // The automatic check prompted less than 24 hours ago.
  bool wasUpdatePromptedRecently() const;

 signals:
  void initializedChanged();
  // A start or stop asked through updateStatus has ended, done or refused;
  // a start button shows the run's real state again.
  void statusSettled();
  // The root shows a message dialog and answers it with answerMessage.
  void messageRequested(int id, const QString& text, const QString& title, const QString& confirmText,
                        const QString& cancelText, bool cancelable, bool confirmFilled);
  void logsExported(bool written);
  // The root shows the update dialog and answers it with answerMessage:
  // true for the download button, undefined otherwise. `television`: the
  // device is a television (TvDeviceDetector).
  void updateDialogRequested(int id, const QString& tagName, const QString& body, bool isAutoCheck, bool forceUpdate,
                             bool downloadAvailable, const QString& downloadUnavailableText,
                             const QString& downloadUnavailableActionText, bool television);
  // The root navigator goes back to its first page.
  void popToFirstPageRequested();

 private:
  class Hosts;
  friend class Hosts;

  // Starts a task of the controller in its scope.
  template <class F>
  void spawn(F make) {
    tasks_.spawn(std::move(make));
  }
  QCoro::Task<> registerHotKeys(std::vector<HotKeyAction> actions);
  // The page switches' defaults of a deployment without a panel.
  void applyPageDefaults();
  void buildOperations();
  void startManagers();
  void makeDesktopServices();
  void followApplication();
  // The QML texts of `engine` follow the language setting.
  void followLanguage(QQmlEngine* engine);
  QCoro::Task<> resumed(bool wasBackgrounded, int counter);
  void setInit(bool value);
  void warn(const QString& text);
  void sweepOrphans();
  QCoro::Task<> logSweep(QCoro::Task<std::optional<QString>> sweeping);
  QCoro::Task<> handlePreferenceAsync();
  QCoro::Task<bool> connectCoreAsync();
  QCoro::Task<> initCoreAsync();
  QCoro::Task<> initStatusAsync();
  QCoro::Task<Outcome<void>> runUpdateStatus(bool start);
  QCoro::Task<Outcome<void>> runTryStartCore();
  QCoro::Task<Outcome<void>> runRestartCore(bool restoreStart);
  std::vector<UpdateTaskScheduler::UpdateTask> runTasks();
  void reportStartFailure(const AppError& error);
  static QCoro::Task<> ignoreAnswer(QCoro::Task<std::optional<bool>> asking);
  QCoro::Task<> reapplySystemProxyIfNeededAsync();
  QCoro::Task<bool> listening();
  QCoro::Task<> runLostAsync(QString reason);
  QCoro::Task<Outcome<void>> runUpdateGroups();
  QCoro::Task<> changeThenRefresh(std::string groupName, std::string proxyName);
  // Sends a node choice still waiting out its debounce now, so that a run
  // started right after the choice carries it from its first connection.
  QCoro::Task<> sendPendingChoice();
  QCoro::Task<> exitSteps();
  QCoro::Task<> flushDiagnosticLogAsync();
  static QCoro::Task<> flushLog(DiagnosticLogService* log);
  QCoro::Task<> savePreferencesAsync();
  QCoro::Task<> exportAndTell();
  QCoro::Task<> applyAndIgnore(bool silence);
  QCoro::Task<> updateProfileGuarded(Profile profile);
  QCoro::Task<> updateProfilesGuarded();
  void buildPanelSession();

  ControllerEnv env_;
  ControllerTimings timings_;
  ProviderContainer& container_;
  // Log lines waiting for the end of this loop turn (see addLog).
  std::vector<Log> pendingLogs_;
  // The node choice (group, node) whose debounced change has not run yet.
  std::optional<std::pair<std::string, std::string>> pendingChoice_;
  StatusNotices* notices_;
  // The controller's debounced calls (delays, node choice, groups, saving);
  // before the parts that use it, so that it outlives them.
  Debouncer debouncer_;
  std::unique_ptr<Hosts> hosts_;
  std::unique_ptr<DelayDataSource> delayStore_;
  std::unique_ptr<Loading> loading_;
  std::unique_ptr<DelayTester> delayTester_;
  std::unique_ptr<RunState> runState_;
  std::unique_ptr<CoreManager> coreManager_;
  std::unique_ptr<WindowManager> windowManager_;
  std::unique_ptr<TrayManager> trayManager_;
  std::unique_ptr<HotKeyManager> hotKeyManager_;
  std::unique_ptr<ProxyManager> proxyManager_;
  std::unique_ptr<SettingsSaver> settingsSaver_;
  // What a desktop session makes for itself (see ControllerEnv::desktop).
  std::unique_ptr<Tray> ownedTray_;
  std::unique_ptr<HotKeyService> ownedHotKeys_;
  std::unique_ptr<CommandRunner> ownedRunner_;
  std::unique_ptr<DnsOverride> ownedDns_;
  std::unique_ptr<FileDialogs> ownedDialogs_;
  std::unique_ptr<ConfigBuilder> builder_;
  std::unique_ptr<SettingsApplier> settings_;
  std::unique_ptr<ProfileOperations> profiles_;
  std::unique_ptr<DesktopUpkeep> upkeep_;
  std::unique_ptr<ControllerPanelProfiles> panelProfiles_;
  std::unique_ptr<panel::UserNotifier> panelSession_;
  std::vector<Subscription> subscriptions_;
  std::map<int, Completer<std::optional<bool>>> pendingMessages_;
  int nextMessageId_ = 1;
  bool initialized_ = false;
  bool backgrounded_ = false;
  int lifecycleCounter_ = 0;
  bool exiting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The controller's background tasks: cancelled by the exit sequence and
  // when the controller goes.
  TaskScope tasks_;
};

}  // namespace norvane
