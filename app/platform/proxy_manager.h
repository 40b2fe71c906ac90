// Turns changes of the system-proxy inputs into start and stop requests, and
// while the proxy should be set, checks every few seconds that no other
// program has overridden it, re-applying it when one has.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/task_scope.h"
#include "app/models/view_state.h"

namespace norvane {

class ProxyPlugin;
class SystemProxyController;

class ProxyManager : public QObject {
  Q_OBJECT

 public:
  using Warn = std::function<void(const QString&)>;

  // `currentState` answers the inputs as they are now (read by each check);
  // warnings go to the app log unless `warn` is given.
  ProxyManager(SystemProxyController& controller, ProxyPlugin* proxy, std::function<ProxyState()> currentState,
               Warn warn = {}, std::chrono::milliseconds period = std::chrono::seconds(3), QObject* parent = nullptr);
  ~ProxyManager() override;

  // Starts listening: handles the current inputs as a first change.
  void init();
  // A new value of the inputs; nothing happens when it equals the last one.
  void onProxyState(const ProxyState& next);

  bool overridden() const { return overridden_; }
  bool watching() const { return timer_.isActive(); }

 private:
  bool shouldMonitor(const ProxyState& value) const;
  // Starts `make()`'s task in the manager's scope; its failure is a warning.
  void runInBackground(const std::function<QCoro::Task<>()>& make);
  QCoro::Task<> handleChange(std::optional<ProxyState> previous, ProxyState next);
  QCoro::Task<> updateProxy(const ProxyState& value);
  void rearm(const ProxyState& value);
  QCoro::Task<> check(ProxyState value);

  SystemProxyController& controller_;
  ProxyPlugin* proxy_;
  std::function<ProxyState()> currentState_;
  Warn warn_;
  QTimer timer_;
  bool overridden_ = false;
  bool reapplying_ = false;
  std::optional<ProxyState> last_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The changes and checks running; the manager's end cancels them.
  TaskScope tasks_;
};

}  // namespace norvane
