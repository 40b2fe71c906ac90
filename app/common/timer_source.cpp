#include "app/common/timer_source.h"

#include <QCoreApplication>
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

  // Never inside the timer's own signal: a firing timer has left the table.
  void stop(Id id) override { delete timers_.take(id); }

  // Timers still pending when the application ends never fire.
  void clear() {
    qDeleteAll(timers_);
    timers_.clear();
  }

 private:
  Id lastId_ = 0;
  QHash<Id, QTimer*> timers_;
};

}  // namespace

TimerSource& TimerSource::qtLoop() {
  static QtTimerSource source;
  static const bool cleared = [] {
    qAddPostRoutine([] { source.clear(); });
    return true;
  }();
  (void)cleared;
  return source;
}

}  // namespace norvane
