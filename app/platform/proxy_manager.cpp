/*
 * Keeps the desktop's proxy settings in step with the latest ProxyState and applies them again
 * when a read shows them changed. A new state goes through handleChange, which starts or stops the
 * proxy through the controller and then rearms the timer. While monitoring is on, each tick runs a
 * check that reads the settings through the plugin and may start the controller again. Changes and
 * checks are background tasks that can interleave at each co_await and share overridden_ and
 * reapplying_, so what was read before a wait must be tested again after it.
 */
#include "app/platform/proxy_manager.h"

#include <exception>

#include "app/applog/diagnostic_log.h"
#include "app/platform/system_proxy.h"
#include "app/platform/system_proxy_controller.h"

namespace norvane {

namespace {

// Cancellation passes through without a warning; other exceptions end here as one warning. Both
// parameters are taken by value so that they live in this coroutine's frame while the task runs.
QCoro::Task<> guarded(QCoro::Task<> task, ProxyManager::Warn warn) {
  try {
    co_await task;
  } catch (const TaskCancelled&) {
    throw;
  } catch (const std::exception& error) {
    warn(QStringLiteral("System proxy task failed: %1").arg(QString::fromUtf8(error.what())));
  } catch (...) {
    warn(QStringLiteral("System proxy task failed: unknown error"));
  }
}

QStringList toStringList(const std::vector<std::string>& items) {
  QStringList list;
  for (const auto& item : items) list.append(QString::fromStdString(item));
  return list;
}

}  // namespace

ProxyManager::ProxyManager(SystemProxyController& controller, ProxyPlugin* proxy,
                           std::function<ProxyState()> currentState, Warn warn, std::chrono::milliseconds period,
                           QObject* parent)
    : QObject(parent),
      controller_(controller),
      proxy_(proxy),
      currentState_(std::move(currentState)),
      warn_(std::move(warn)) {
  if (!warn_) warn_ = [](const QString& text) { CommonPrint::instance().log(text, LogLevel::warning); };
  timer_.setInterval(period);
  // A tick does not wait for the check before it, so slow checks can overlap; reapplying_ keeps
  // them from starting the proxy twice.
  connect(&timer_, &QTimer::timeout, this, [this] { runInBackground([this] { return check(currentState_()); }); });
}

ProxyManager::~ProxyManager() { *alive_ = false; }

void ProxyManager::init() { onProxyState(currentState_()); }

void ProxyManager::onProxyState(const ProxyState& next) {
  if (last_ && *last_ == next) return;
  auto previous = std::exchange(last_, next);
  runInBackground([&] { return handleChange(std::move(previous), next); });
}

bool ProxyManager::shouldMonitor(const ProxyState& value) const {
  return proxy_ && value.isStart && value.systemProxy && value.port > 0;
}

void ProxyManager::runInBackground(const std::function<QCoro::Task<>()>& make) {
  // The lambdas passed in capture locals by reference, so make has to be called before this
  // returns.
  tasks_.spawn([&] { return guarded(make(), warn_); });
}

QCoro::Task<> ProxyManager::handleChange(std::optional<ProxyState> previous, ProxyState next) {
  std::weak_ptr<bool> alive = alive_;
  // A first state or a flipped isStart begins a new run, in which an override is warned about
  // afresh.
  if (!previous || previous->isStart != next.isStart) {
    overridden_ = false;
    reapplying_ = false;
  }
  co_await updateProxy(next);
  if (alive.expired()) co_return;
  // Rearming comes after the update, or the immediate check would read settings that the start has
  // not written yet.
  rearm(next);
}

QCoro::Task<> ProxyManager::updateProxy(const ProxyState& value) {
  std::weak_ptr<bool> alive = alive_;
  auto warn = warn_;
  if (value.isStart && value.systemProxy) {
    if (value.port < 1) {
      co_await controller_.stop();
      co_return;
    }
    const bool started = co_await controller_.start(static_cast<int>(value.port), toStringList(value.bassDomain));
    if (!started) {
      warn(QStringLiteral("System proxy skipped: mixed proxy is unavailable on port %1").arg(value.port));
    }
    co_return;
  }
  co_await controller_.stop();
}

void ProxyManager::rearm(const ProxyState& value) {
  timer_.stop();
  if (shouldMonitor(value)) {
    runInBackground([&] { return check(value); });
    timer_.start();
    return;
  }
  overridden_ = false;
  reapplying_ = false;
}

QCoro::Task<> ProxyManager::check(ProxyState value) {
  if (!shouldMonitor(value)) co_return;
  std::weak_ptr<bool> alive = alive_;
  // Taken before the read: a start or stop requested meanwhile raises the generation, and the
  // answer then describes outdated settings and is dropped below.
  const auto generation = controller_.generation();
  auto applied = co_await proxy_->isProxyApplied(static_cast<int>(value.port));
  if (alive.expired()) co_return;
  auto current = currentState_();
  if (!shouldMonitor(current) || controller_.generation() != generation || !(current == value)) co_return;
  if (!applied) co_return;  // undetermined: nothing changes
  if (*applied) {
    overridden_ = false;
    co_return;
  }
  // One warning per override: if a reapply fails, the next tick tries again silently, until a
  // check finds the proxy applied and clears the flag.
  if (!overridden_) warn_(QStringLiteral("System proxy was overridden, reapplying proxy settings"));
  overridden_ = true;
  if (reapplying_) co_return;
  reapplying_ = true;
  auto again = currentState_();
  if (!shouldMonitor(again) || !(again == current)) {
    reapplying_ = false;
    co_return;
  }
  auto warn = warn_;
  bool started = false;
  try {
    started = co_await controller_.start(static_cast<int>(again.port), toStringList(again.bassDomain));
  } catch (const TaskCancelled&) {
    throw;
  } catch (...) {
    // Without this reset a failed start would block later reapplies until a new run or the end of
    // monitoring.
    if (!alive.expired()) reapplying_ = false;
    throw;
  }
  if (!started) {
    warn(QStringLiteral("System proxy reapply skipped: mixed proxy is unavailable on port %1").arg(again.port));
  }
  if (!alive.expired()) reapplying_ = false;
}

}  // namespace norvane
