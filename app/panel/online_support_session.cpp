#include "app/panel/online_support_session.h"

#include <QDebug>

namespace norvane::panel {

OnlineSupportSessionControl& OnlineSupportSessionControl::instance() {
  static OnlineSupportSessionControl control;
  return control;
}

bool OnlineSupportSessionControl::takePendingReset() {
  const bool pending = pending_;
  pending_ = false;
  return pending;
}

QCoro::Task<> OnlineSupportSessionControl::reset() {
  if (!reset_) {
    pending_ = true;
    co_return;
  }
  if (!running_) {
    Completer<bool> done;
    running_ = done;
    scope_.spawn([this, done] { return runReset(done); });
  }
  const auto running = *running_;
  co_await running.wait();
}

QCoro::Task<> OnlineSupportSessionControl::runReset(Completer<bool> done) {
  try {
    co_await reset_();
  } catch (const std::exception& error) {
    qWarning().noquote() << QStringLiteral("[OnlineSupport] Session reset failed: ") +
                                QString::fromUtf8(typeid(error).name());
  }
  running_.reset();
  done.complete(true);
}

OnlineSupportSession::OnlineSupportSession(OnlineSupportSessionControl& control,
                                           std::function<QCoro::Task<>()> clearBrowsingData, QObject* parent)
    : QObject(parent), control_(control), clearBrowsingData_(std::move(clearBrowsingData)) {
  tail_.complete(true);
  control.registerReset([this] { return scheduleReset(); });
  // A sign-out before the chat was ever opened is carried out now.
  if (control.takePendingReset()) scope_.spawn([this] { return scheduleReset(); });
}

OnlineSupportSession::~OnlineSupportSession() {
  control_.registerReset({});
  scope_.cancel();
}

void OnlineSupportSession::setLoading(SupportLoadingState state, int progress) {
  loadingState_ = state;
  progress_ = progress;
  emit changed();
}

QCoro::Task<> OnlineSupportSession::inChain(std::function<QCoro::Task<>()> change) {
  const Completer<bool> previous = tail_;
  Completer<bool> mine;
  tail_ = mine;
  co_await previous.wait();
  co_await change();
  mine.complete(true);
}

QCoro::Task<> OnlineSupportSession::scheduleReset() {
  const std::function<QCoro::Task<>()> change = [this] { return resetNow(); };
  co_await inChain(change);
}

QCoro::Task<> OnlineSupportSession::resetNow() {
  qDebug().noquote() << QStringLiteral("[OnlineSupport] Resetting session after logout");
  ++resets_;
  logoutResetRunning_ = true;
  for (const QMetaObject::Connection& connection : subscriptions_) QObject::disconnect(connection);
  subscriptions_.clear();
  loadingState_ = SupportLoadingState::none;
  progress_ = 0;
  errorMessage_.reset();
  errorStatus_.reset();
  emit changed();
  if (clearBrowsingData_) co_await clearBrowsingData_();
  logoutResetRunning_ = false;
  emit changed();
}

}  // namespace norvane::panel
