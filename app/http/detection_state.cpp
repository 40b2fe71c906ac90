/*
 * Turns check triggers into published states: startCheck debounces, and checkIp cancels the
 * earlier token, awaits the request, then publishes the address or leaves the hide timer to end
 * the loading state. The object may be destroyed during the delay or the await, so both paths test
 * a QPointer before going on.
 */
#include "app/http/detection_state.h"

#include <QPointer>

#include "app/common/debouncer.h"

namespace norvane {

DetectionState::DetectionState(Request& request, TimerSource& timers, Inputs inputs,
                               std::chrono::milliseconds hideDelay)
    : request_(request), debouncer_(timers), inputs_(std::move(inputs)) {
  hideTimer_.setSingleShot(true);
  hideTimer_.setInterval(hideDelay);
  connect(&hideTimer_, &QTimer::timeout, this, [this] { publish({false, std::nullopt}); });
}

void DetectionState::publish(NetworkDetectionState state) {
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

void DetectionState::startCheck() {
  QPointer<DetectionState> self(this);
  debouncer_.call(
      FunctionTag::checkIp,
      [self] {
        if (self) self->checkIp();
      },
      std::chrono::milliseconds(1200));
}

void DetectionState::tryStartCheck() {
  if (!state_.isLoading && !state_.ipInfo) startCheck();
}

QCoro::Task<> DetectionState::checkIp() {
  if (inputs_.isInit && !inputs_.isInit()) co_return;
  // An unset isStart counts as no run. lastStart_ begins empty, which does not equal false, so the
  // test below cannot skip the first check.
  bool running = inputs_.isStart && inputs_.isStart();
  // Nothing changed since the last good check made outside a run.
  if (lastStart_ == false && !running && state_.ipInfo) co_return;
  // A timer left from an earlier failed check would end the loading state during this one.
  hideTimer_.stop();
  publish({true, std::nullopt});
  lastStart_ = running;
  if (token_) token_->cancel();
  auto token = std::make_shared<CancelToken>();
  token_ = token;
  QPointer<DetectionState> self(this);
  auto checking = request_.checkIp(token);
  const Outcome<std::optional<IpInfo>> result = co_await checking;
  if (!self) co_return;
  if (!result.has_value()) {
    // Cancelled by a newer check, which publishes its own result.
    publish({true, std::nullopt});
    co_return;
  }
  if (!*result) {
    hideTimer_.start();
    co_return;
  }
  publish({false, **result});
}

}  // namespace norvane
