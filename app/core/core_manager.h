// The app's listener of core events: log lines, connections, delay results
// and loaded providers go to the app state; a crash while connected cleans the
// run up and restarts the core, at most three times (after 2 s, 4 s, 6 s),
// the count going back to 0 60 s after the core last became connected.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QTimer>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "app/common/app_error.h"
#include "app/common/debouncer.h"
#include "app/core/core_event_manager.h"

namespace norvane {

// What the event listener needs of the app state and controller.
class CoreManagerHost {
 public:
  virtual ~CoreManagerHost() = default;
  // Reads and clears the mark the controller sets while it restarts the core.
  virtual bool takeCoreRestartMark() = 0;
  virtual bool isForeground() const = 0;
  virtual void showNotifier(const QString& text) = 0;
  virtual CoreStatus coreStatus() const = 0;
  virtual void setCoreStatus(CoreStatus status) = 0;
  virtual bool isStart() const = 0;
  virtual QCoro::Task<> cleanupRuntimeAfterCoreDisconnected() = 0;
  virtual QCoro::Task<> shutdownCore() = 0;
  virtual QCoro::Task<Outcome<void>> restartCore(bool restoreStart) = 0;
  virtual void addLog(const Log& log) = 0;
  virtual void addRequest(const TrackerInfo& connection) = 0;
  virtual void setDelay(const Delay& delay) = 0;
  virtual void updateGroupsDebounce() = 0;
  virtual QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name) = 0;
  virtual void setProvider(const std::optional<ExternalProvider>& provider) = 0;
  virtual void startLog() = 0;
  virtual void stopLog() = 0;
};

struct CoreRecoveryTimings {
  std::chrono::milliseconds attemptStep{2000};  // attempt n waits n steps
  std::chrono::milliseconds resetAfter{60000};
  std::chrono::milliseconds updateDelayDebounce{5000};
  std::chrono::milliseconds loadedProviderDebounce{5000};
};

class CoreManager : public QObject, public CoreEventListener {
  Q_OBJECT

 public:
  static constexpr int kMaxAttempts = 3;

  // Registers with `events` and acts once on the log switch.
  CoreManager(CoreManagerHost& host, CoreEventManager& events, bool openLogs, CoreRecoveryTimings timings = {},
              QObject* parent = nullptr);
  ~CoreManager() override;
  // Drops the group refresh a delay result has scheduled (the delays were
  // cleared).
  void cancelDelayRefresh() { debouncer_.cancel(FunctionTag::updateDelay); }

  // The state layer reports these changes.
  void coreStatusChanged(CoreStatus status);
  void openLogsChanged(bool openLogs);
  // A restart whose new core never linked (it died before it connected, so
  // no crash came): recovered like a crash.
  void restartFailed(const std::string& message, bool restoreStart) { scheduleReconnect(message, restoreStart); }

  int attempts() const { return attempts_; }
  bool recovering() const { return recovering_; }

  void onLog(const Log& log) override;
  void onDelay(const Delay& delay) override;
  void onRequest(const TrackerInfo& connection) override;
  void onLoaded(const std::string& providerName) override;
  void onCrash(const std::string& message) override;

 private:
  QCoro::Task<> loaded(std::string providerName);
  QCoro::Task<> crash(std::string message);
  void scheduleReconnect(const std::string& message, bool restoreStart);
  QCoro::Task<> recoverCore(std::string message, bool restoreStart);

  CoreManagerHost& host_;
  CoreEventManager& events_;
  CoreRecoveryTimings timings_;
  int attempts_ = 0;
  bool recovering_ = false;
  QTimer resetTimer_;
  // Cleared when the component leaves; running coroutines check it.
  std::shared_ptr<bool> mounted_ = std::make_shared<bool>(true);
  // The group refreshes after delay results and provider loads.
  Debouncer debouncer_;
};

}  // namespace norvane
