/*
 * Carries out the actions of the about section: the version and the taps on it that switch on
 * developer mode, the update check, the export of diagnostic logs and the opening of their folder.
 * The last three each start a coroutine that returns early when no AppController is installed. The
 * update check and the export hand their slow part to the controller's safeRun as a step; a step
 * reports only success or failure, so its data comes back through a shared pointer. The outcome
 * then reaches the user through the controller.
 */
#include "app/views/config/about_info.h"

#include <qcoro/qcorofuture.h>

#include <QCoreApplication>
#include <QPointer>
#include <QtConcurrent>

#include "app/applog/diagnostic_log.h"
#include "app/common/app_error.h"
#include "app/controller/app_controller.h"
#include "app/controller/controller_env.h"
#include "app/http/request.h"
#include "app/l10n/app_localizations.h"
#include "app/models/app_path.h"
#include "app/panel/config_notifier.h"
#include "app/panel/user_notifier.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/tools/picker.h"

namespace norvane::config {
namespace {

// Absent and blank values are left out, so the list never holds an empty string.
void addTrimmed(QStringList& out, const std::optional<QString>& value) {
  if (!value) return;
  const QString trimmed = value->trimmed();
  if (!trimmed.isEmpty()) out << trimmed;
}

// The member pointer picks which string list of the config to add, so hosts and TXT domains share
// one loop. A null config adds nothing.
void addEach(QStringList& out, const std::shared_ptr<const panel::AppConfig>& config,
             QStringList panel::AppConfig::*list) {
  if (!config) return;
  for (const QString& value : (*config).*list) addTrimmed(out, value);
}

// A service set in the environment takes precedence over the process-wide instance.
DiagnosticLogService& diagnosticLog(const ControllerEnv& env) {
  return env.diagnosticLog ? *env.diagnosticLog : DiagnosticLogService::instance();
}

}  // namespace

// Either argument may be null and then adds nothing. The current and the cached config are both
// read, as they can name different hosts; a value found in several places is listed more than
// once.
QStringList collectRedactValues(const panel::UserState* user, const panel::ConfigState* config) {
  QStringList out;
  if (user) {
    addTrimmed(out, user->authData);
    addTrimmed(out, user->token);
    if (user->subscribe && user->subscribe->subscribeUrl)
      addTrimmed(out, QString::fromStdString(*user->subscribe->subscribeUrl));
  }
  if (config) {
    addTrimmed(out, config->activeApiUrl);
    if (config->config) addTrimmed(out, config->config->primaryHost());
    if (config->cachedConfig) addTrimmed(out, config->cachedConfig->primaryHost());
    addEach(out, config->config, &panel::AppConfig::hosts);
    addEach(out, config->cachedConfig, &panel::AppConfig::hosts);
    addEach(out, config->config, &panel::AppConfig::dnsTxtDomains);
  }
  return out;
}

AboutInfo::AboutInfo(QObject* parent) : AboutInfo(appContainer(), parent) {}

AboutInfo::AboutInfo(ProviderContainer& container, QObject* parent) : QObject(parent), container_(container) {
  // Every tap short of the goal restarts this timer, so it limits the pause between two taps and
  // not the length of the whole series.
  tapReset_.setSingleShot(true);
  tapReset_.setInterval(kTapGapMs);
  connect(&tapReset_, &QTimer::timeout, this, [this] { taps_ = 0; });
}

QString AboutInfo::version() const { return QCoreApplication::applicationVersion(); }

void AboutInfo::tapVersion() {
  // Counts the current tap first: if kDeveloperTaps were 5, taps one to four would only restart
  // the timer and the fifth would go on below.
  if (++taps_ < kDeveloperTaps) {
    tapReset_.start();
    return;
  }
  taps_ = 0;
  tapReset_.stop();
  // Works on a copy of the current settings, so the other fields keep their values. The mode is
  // stored even when no controller is there to show the tip.
  container_.update(appSettingProvider(), [](AppSettingProps props) {
    props.developerMode = true;
    return props;
  });
  if (AppController* controller = AppController::installed())
    controller->showNotifier(AppLocalizations::current()->developerModeEnableTip());
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle.
void AboutInfo::checkUpdate() { checkUpdateAsync(); }

QCoro::Task<> AboutInfo::checkUpdateAsync() {
  AppController* controller = AppController::installed();
  if (!controller) co_return;
  QString url;
  const auto& panel = controller->env().panel;
  if (panel && panel->config && panel->config->state().config) url = panel->config->state().config->updateUrl;
  // Held by both the step and this coroutine, so the result is still there once the step has
  // finished.
  auto update = std::make_shared<std::optional<Json>>();
  OperationStep step = [url, update]() -> QCoro::Task<Outcome<void>> {
    // Without an address no request is made; the step still succeeds and the result stays empty.
    if (!url.isEmpty()) *update = co_await Request::instance().checkForUpdate(url);
    co_return Outcome<void>();
  };
  SafeRunOptions options;
  options.title = AppLocalizations::current()->checkUpdate();
  options.needLoading = true;
  // The answer of safeRun is not looked at: the handler below runs either way and gets an empty
  // result when nothing was fetched.
  co_await controller->safeRun(std::move(step), options);
  co_await controller->checkUpdateResultHandle(*update, true);
}

void AboutInfo::exportDiagnosticLogs() { exportAsync(); }

QCoro::Task<> AboutInfo::exportAsync() {
  AppController* controller = AppController::installed();
  if (!controller) co_return;
  // Turns null if this object is destroyed while the coroutine waits, which has to be checked
  // before the success message.
  QPointer<AboutInfo> self(this);
  const ControllerEnv& env = controller->env();
  const panel::UserState* user = controller->panelSession() ? &controller->panelSession()->state() : nullptr;
  const panel::ConfigState* config = env.panel && env.panel->config ? &env.panel->config->state() : nullptr;
  // Copied out before the first wait, because the two pointers refer to live state that can change
  // or go away later.
  const QStringList values = collectRedactValues(user, config);
  DiagnosticLogService* log = &diagnosticLog(env);
  auto archive = std::make_shared<QByteArray>();
  // The logs and the version are read here, while this object surely exists; the step captures no
  // `this` and can outlive it.
  OperationStep step = [log, values, archive, logs = container_.read(logsProvider()),
                        version = version()]() -> QCoro::Task<Outcome<void>> {
    auto building = log->buildExportArchive(version, values, logs);
    const DiagnosticLogService::ArchiveResult built = co_await building;
    if (!built) co_return std::unexpected(built.error());
    *archive = *built;
    co_return Outcome<void>();
  };
  SafeRunOptions options;
  options.title = AppLocalizations::current()->exportDiagnosticLogs();
  options.needLoading = true;
  const bool built = co_await controller->safeRun(std::move(step), options);
  // Without a built archive, dialogs or paths there is nothing to save or nowhere to ask, so it
  // ends here.
  if (!built || !env.fileDialogs || !env.paths) co_return;
  Picker picker(*env.fileDialogs, env.paths->downloadDirPath());
  const auto saved = picker.saveFile(DiagnosticLogService::exportFileName(), *archive);
  // A failed write shows its error text, a cancelled dialog shows nothing, and only a saved path
  // leads to the success message.
  if (!saved) {
    controller->showNotifier(saved.error().text());
    co_return;
  }
  if (saved->has_value() && self) controller->showNotifier(AppLocalizations::current()->exportSuccess());
}

void AboutInfo::openLogFolder() { openLogFolderAsync(); }

QCoro::Task<> AboutInfo::openLogFolderAsync() {
  AppController* controller = AppController::installed();
  if (!controller) co_return;
  QPointer<AboutInfo> self(this);
  DiagnosticLogService* log = &diagnosticLog(controller->env());
  // Runs on a pool thread so that the interface does not block. It captures only the service, not
  // this object.
  auto opening = QtConcurrent::run([log] { return log->openLogDir(); });
  const bool opened = co_await opening;
  // Success needs no message, as the folder itself appears.
  if (!opened && self) controller->showNotifier(AppLocalizations::current()->openLogFolderFailed());
}

}  // namespace norvane::config
