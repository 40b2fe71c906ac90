/*
 * Passes core events to the host and brings a crashed core back. Delay results and loaded
 * providers end in a debounced group refresh; a crash goes through crash(), which cleans up, and
 * then recoverCore(), which waits, restarts and schedules itself again on failure. recovering_
 * keeps this to one run at a time and attempts_ bounds it. The coroutines can outlive the manager,
 * so after a wait they check mounted_ through a weak pointer before they touch it.
 */
#include "app/core/core_manager.h"

#include <qcoro/qcorotimer.h>

#include "app/applog/diagnostic_log.h"
#include "app/common/debouncer.h"
#include "app/core/completer.h"

namespace norvane {

CoreManager::CoreManager(CoreManagerHost& host, CoreEventManager& events, bool openLogs, CoreRecoveryTimings timings,
                         QObject* parent)
    : QObject(parent), host_(host), events_(events), timings_(timings) {
  events_.addListener(this);
  resetTimer_.setSingleShot(true);
  connect(&resetTimer_, &QTimer::timeout, this, [this] { attempts_ = 0; });
  openLogsChanged(openLogs);
}

// Clears the flag first, so waiting coroutines stop at their next check, and unregisters because
// the event manager holds a raw pointer.
CoreManager::~CoreManager() {
  *mounted_ = false;
  resetTimer_.stop();
  events_.removeListener(this);
}

void CoreManager::coreStatusChanged(CoreStatus status) {
  if (status != CoreStatus::connected) return;
  // Starting a running timer begins the wait anew: with 60 s, connections at 0 s and 40 s clear
  // the count at 100 s.
  resetTimer_.start(timings_.resetAfter);
}

void CoreManager::openLogsChanged(bool openLogs) {
  if (openLogs) {
    host_.startLog();
  } else {
    host_.stopLog();
  }
}

void CoreManager::onLog(const Log& log) {
  host_.addLog(log);
  if (log.logLevel == LogLevel::error) host_.showNotifier(QString::fromStdString(log.payload));
}

void CoreManager::onRequest(const TrackerInfo& connection) { host_.addRequest(connection); }

void CoreManager::onDelay(const Delay& delay) {
  host_.setDelay(delay);
  std::weak_ptr<bool> mounted = mounted_;
  debouncer_.call(
      FunctionTag::updateDelay,
      [this, mounted] {
        if (auto alive = mounted.lock(); alive && *alive) host_.updateGroupsDebounce();
      },
      timings_.updateDelayDebounce);
}

void CoreManager::onLoaded(const std::string& providerName) { loaded(providerName); }

// Takes the name by value, because the event that carried it may be gone once the coroutine has
// suspended.
QCoro::Task<> CoreManager::loaded(std::string providerName) {
  std::weak_ptr<bool> mounted = mounted_;
  auto provider = co_await host_.getExternalProvider(providerName);
  if (auto alive = mounted.lock(); !alive || !*alive) co_return;
  host_.setProvider(provider);
  debouncer_.call(
      FunctionTag::loadedProvider,
      [this, mounted] {
        if (auto alive = mounted.lock(); alive && *alive) host_.updateGroupsDebounce();
      },
      timings_.loadedProviderDebounce);
}

void CoreManager::onCrash(const std::string& message) { crash(message); }

QCoro::Task<> CoreManager::crash(std::string message) {
  std::weak_ptr<bool> mounted = mounted_;
  if (host_.takeCoreRestartMark()) co_return;
  if (host_.isForeground()) host_.showNotifier(QString::fromStdString(message));
  // A core that dies while it is still being linked is lost all the same;
  // only one already seen as lost needs nothing more.
  if (host_.coreStatus() == CoreStatus::disconnected) co_return;
  // Read before the clean-up, which may change it; the restart gets this value to restore.
  const bool wasStarted = host_.isStart();
  // Set before the first wait, so a second crash event during the clean-up stops at the check
  // above.
  host_.setCoreStatus(CoreStatus::disconnected);
  co_await host_.cleanupRuntimeAfterCoreDisconnected();
  if (auto alive = mounted.lock(); !alive || !*alive) co_return;
  co_await host_.shutdownCore();
  if (auto alive = mounted.lock(); !alive || !*alive) co_return;
  scheduleReconnect(message, wasStarted);
}

void CoreManager::scheduleReconnect(const std::string& message, bool restoreStart) {
  if (recovering_ || !*mounted_) return;
  recoverCore(message, restoreStart);
}

QCoro::Task<> CoreManager::recoverCore(std::string message, bool restoreStart) {
  if (recovering_ || attempts_ >= kMaxAttempts || !*mounted_) co_return;
  std::weak_ptr<bool> mounted = mounted_;
  auto isMounted = [&mounted] {
    auto alive = mounted.lock();
    return alive && *alive;
  };
  recovering_ = true;
  const int n = ++attempts_;
  // By default attempt 2 waits 2 * 2000 = 4000 ms.
  const auto wait = timings_.attemptStep * n;
  CommonPrint::instance().log(QStringLiteral("Core crash detected: %1, auto reconnect %2/%3 in %4s")
                                  .arg(QString::fromStdString(message))
                                  .arg(n)
                                  .arg(kMaxAttempts)
                                  .arg(2 * n),
                              LogLevel::warning);
  co_await sleepFor(wait);
  if (!isMounted()) co_return;
  // The core may have come back by another way during the wait, and a restart would cut that link.
  if (host_.coreStatus() == CoreStatus::connected || host_.coreStatus() == CoreStatus::connecting) {
    recovering_ = false;
    co_return;
  }
  auto restarted = co_await host_.restartCore(restoreStart);
  if (!isMounted()) co_return;
  if (!restarted) {
    CommonPrint::instance().log(QStringLiteral("Auto reconnect core failed: %1").arg(restarted.error().describe()),
                                LogLevel::warning);
    host_.setCoreStatus(CoreStatus::disconnected);
  }
  // Cleared before the retry below, since scheduleReconnect() does nothing while a recovery is
  // running.
  recovering_ = false;
  // The host's status decides, not the restart's result: a restart that reports success without a
  // connected core is tried again.
  if (host_.coreStatus() == CoreStatus::connected) co_return;
  if (attempts_ >= kMaxAttempts) {
    CommonPrint::instance().log(QStringLiteral("Auto reconnect core stopped after 3 attempts"), LogLevel::warning);
  } else {
    scheduleReconnect(message, restoreStart);
  }
}

}  // namespace norvane
