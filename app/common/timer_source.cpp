#include "app/common/timer_source.h"

#include <QHash>
#include <QTimer>

namespace norvane {
namespace {

// Each timer is a single-shot QTimer owned by the table until it fires or is
// stopped. Precise timers keep a 600 ms delay within a few milliseconds.
class QtTimerSource final : public TimerSource {
 public:
  Id start(std::chrono::milliseconds duration, std::function<void()> onFire) override {
    const Id id = ++lastId_;
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, onFire = std::move(onFire)] {
      timers_.remove(id);
      timer->deleteLater();
      onFire();
    });
    timers_.insert(id, timer);
    timer->start(duration);
    return id;
  }

  void stop(Id id) override {
    if (QTimer* timer = timers_.take(id)) {
      timer->stop();
      timer->deleteLater();
    }
  }

 private:
  Id lastId_ = 0;
  QHash<Id, QTimer*> timers_;
};

}  // namespace

TimerSource& TimerSource::qtLoop() {
  static QtTimerSource source;
  return source;
}

}  // namespace norvane
