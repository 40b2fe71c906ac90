// The controller's update check: the automatic check against the address
// the remote configuration gives, its once-a-day prompt, the update dialog
// and the download address opened in the browser.
#include <QDebug>
#include <QDesktopServices>

#include "app/applog/diagnostic_log.h"
#include "app/controller/app_controller.h"
#include "app/core/completer.h"
#include "app/http/request.h"
#include "app/http/update_info.h"
#include "app/l10n/app_localizations.h"
#include "app/panel/config_notifier.h"
#include "app/panel/user_notifier.h"
#include "app/platform/tv_device_detector.h"
#include "app/providers/config_notifiers.h"

namespace norvane {
namespace {

void updateLine(const QString& text) { qDebug().noquote() << QStringLiteral("[Update] ") + text; }

// Gives an empty text when the key is missing or its value is not a string, where a plain get
// would throw.
QString textOf(const Json& update, const char* key) {
  const auto it = update.find(key);
  return it != update.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

void AppController::autoCheckUpdate() {
  spawn([this] { return autoCheckUpdateAsync(); });
}

// True while fewer than 24 whole hours have passed since the last prompt. The division drops the
// fraction: 23 h 59 min gives 23 and counts as recent, 24 h gives 24 and does not. Without a
// stored time there was no prompt, so the answer is false.
bool AppController::wasUpdatePromptedRecently() const {
  const auto& last = container_.globalState().lastUpdatePromptAt;
  if (!last) return false;
  const qint64 hours = last->msecsTo(QDateTime::currentDateTime()) / (3600 * 1000);
  updateLine(QStringLiteral("Hours since last prompt: %1").arg(hours));
  return hours < 24;
}

QCoro::Task<> AppController::autoCheckUpdateAsync() {
  updateLine(QStringLiteral("autoCheckUpdate called"));
  if (!container_.read(appSettingProvider()).autoCheckUpdate) {
    updateLine(QStringLiteral("autoCheckUpdate disabled in settings"));
    co_return;
  }
  QString url;
  // The panel and its configuration may both be absent; url then stays empty and the check ends
  // below.
  if (env_.panel && env_.panel->config->state().config) url = env_.panel->config->state().config->updateUrl;
  updateLine(QStringLiteral("UpdateUrl: ") + url);
  if (url.trimmed().isEmpty()) {
    updateLine(QStringLiteral("No UpdateUrl configured, skipping"));
    co_return;
  }
  updateLine(QStringLiteral("Checking for updates from: ") + url);
  const std::optional<Json> update = co_await Request::instance().checkForUpdate(url);
  if (!update) {
    updateLine(QStringLiteral("Check result: No update"));
    co_return;
  }
  updateLine(QStringLiteral("Check result: Update found"));
  // A forced update passes the daily limit. It is tested first, so the hours are neither worked
  // out nor logged for it.
  if (!shouldForceUpdate(*update) && wasUpdatePromptedRecently()) {
    updateLine(QStringLiteral("Skipping - already prompted within 24 hours"));
    co_return;
  }
  updateLine(QStringLiteral("New version: ") + textOf(*update, "version"));
  // Stored before the dialog is requested, so the prompt counts for the next 24 hours whatever the
  // user answers.
  container_.globalState().lastUpdatePromptAt = QDateTime::currentDateTime();
  spawn([this, update] { return checkUpdateResultHandle(update, false); });
}

// Asks the user about an update and acts on the answer: true opens the download, false just ends,
// and no value also turns the automatic check off unless the user started this one. Without an
// update, only a check the user started shows a message. A forced update asks again after each
// download attempt, until another answer comes or exiting_ is set.
QCoro::Task<> AppController::checkUpdateResultHandle(std::optional<Json> update, bool isUser) {
  AppLocalizations& texts = *AppLocalizations::current();
  if (!update) {
    if (isUser) {
      std::optional<QString> title = texts.checkUpdate();
      spawn([this, text = texts.checkUpdateError(), title] { return ignoreAnswer(showMessage(text, title)); });
    }
    co_return;
  }
  const QString tagName = textOf(*update, "tag_name");
  const QString body = textOf(*update, "body");
  // A missing key is passed on as a null Json. An empty result does not stop the dialog; it is
  // shown with downloadAvailable false.
  const QString downloadUrl = QString::fromStdString(normalizeUpdateDownloadUrl(update->value("download_url", Json())));
  const bool downloadAvailable = !downloadUrl.isEmpty();
  const bool forced = shouldForceUpdate(*update);
  while (!exiting_) {
    const int id = nextMessageId_++;
    Completer<std::optional<bool>> answer;
    // Registered before the signal goes out, so that a directly connected slot which answers at
    // once finds the entry. Each round of the loop has its own id and its own Completer.
    pendingMessages_.emplace(id, answer);
    emit updateDialogRequested(id, tagName, body, !isUser, forced, downloadAvailable,
                               texts.updateDownloadUrlUnavailable(), texts.updateDownloadUnavailableAction(),
                               TvDeviceDetector::shared().isAndroidTv());
    const auto closed = co_await answer.wait();
    // wait() puts an optional of its own around the answer's; value_or folds "no answer" and
    // "answer without a choice" into one nullopt.
    const std::optional<bool> result = closed.value_or(std::nullopt);
    // The comparison with true is needed: an optional that holds false would itself test as true.
    if (result == true) {
      co_await openUpdateDownloadUrl(downloadUrl);
      if (!forced) co_return;
      // The loop condition is read again after this pause, so an exit begun meanwhile keeps the
      // dialog from coming back.
      co_await sleepFor(std::chrono::milliseconds(300));
      continue;
    }
    // Tests for a missing value, so an explicit false leaves the setting alone.
    if (!result && !isUser) {
      // "No longer remind" (or a dismissal) turns the automatic check off.
      AppSettingProps setting = container_.read(appSettingProvider());
      setting.autoCheckUpdate = false;
      container_.set(appSettingProvider(), setting);
    }
    co_return;
  }
}

// Normalises the address itself, so a raw one may be passed. On a false result the user has
// already been shown the notice, and a caller need not add one.
QCoro::Task<bool> AppController::openUpdateDownloadUrl(QString url) {
  AppLocalizations& texts = *AppLocalizations::current();
  const QString normalized = QString::fromStdString(normalizeUpdateDownloadUrl(Json(url.toStdString())));
  if (normalized.isEmpty()) {
    updateLine(QStringLiteral("Invalid download url: ") + url);
    showNotifier(texts.updateDownloadUrlUnavailable());
    co_return false;
  }
  const QUrl target(normalized);
  // An opener set in env_ takes the place of the desktop's; its result decides between success and
  // the notice in the same way.
  const bool opened = env_.openUrl ? env_.openUrl(target) : QDesktopServices::openUrl(target);
  if (!opened) {
    updateLine(QStringLiteral("Failed to launch download url: ") + url);
    showNotifier(texts.updateDownloadUrlUnavailable());
    co_return false;
  }
  co_return true;
}

}  // namespace norvane
