/*
 * Awaits an update each time a single-shot timer expires and arms the timer again only once the
 * update has ended, so passes do not overlap.
 */
#include "app/controller/profile_update_timer.h"

#include "app/controller/app_controller.h"

namespace norvane {

ProfileUpdateTimer::ProfileUpdateTimer(QObject* parent)
    : ProfileUpdateTimer([] { return AppController::instance()->autoUpdateProfilesAsync(); }, kDefaultInterval,
                         parent) {}

ProfileUpdateTimer::ProfileUpdateTimer(std::function<QCoro::Task<>()> update, int interval, QObject* parent)
    : QObject(parent), update_(std::move(update)), interval_(interval) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
  timer_.start(interval_);
}

ProfileUpdateTimer::~ProfileUpdateTimer() { *alive_ = false; }

void ProfileUpdateTimer::setInterval(int interval) {
  if (interval == interval_) return;
  interval_ = interval;
  // A running wait starts over with the full new length. During an update the timer is idle, and
  // fire() picks up the new value when it arms it.
  if (timer_.isActive()) timer_.start(interval_);
  emit intervalChanged();
}

QCoro::Task<> ProfileUpdateTimer::fire() {
  // The object may be destroyed during the await, so the frame keeps this weak pointer and touches
  // members afterwards only if it still locks.
  std::weak_ptr<bool> alive = alive_;
  auto updating = update_();
  co_await updating;
  if (!alive.lock()) co_return;
  ++passes_;
  emit passesChanged();
  timer_.start(interval_);
}

}  // namespace norvane
