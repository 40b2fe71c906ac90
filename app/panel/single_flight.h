// One run at a time per key: a caller whose key equals the run in progress
// waits for that run instead of starting another; a caller with another key
// starts its own, which replaces the remembered one. The runs belong to the
// owner's task scope.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "app/common/task_scope.h"
#include "app/core/completer.h"

namespace norvane::panel {

template <class Key>
class SingleFlight {
 public:
  explicit SingleFlight(TaskScope& scope) : scope_(scope) {}

  QCoro::Task<> join(Key key, std::function<QCoro::Task<>()> make) {
    if (slot_ && slot_->key == key) {
      auto running = slot_->done;
      co_await running.wait();
      co_return;
    }
    Completer<bool> done;
    const quint64 id = ++next_;
    slot_.emplace();
    slot_->key = key;
    slot_->id = id;
    slot_->done = done;
    scope_.spawn([this, id, done, make] { return runThenForget(id, done, make); });
    co_await done.wait();
  }

 private:
  struct Slot {
    Key key;
    quint64 id = 0;
    Completer<bool> done;
  };

  QCoro::Task<> runThenForget(quint64 id, Completer<bool> done, std::function<QCoro::Task<>()> make) {
    co_await make();
    if (slot_ && slot_->id == id) slot_.reset();
    done.complete(true);
  }

  TaskScope& scope_;
  std::optional<Slot> slot_;
  quint64 next_ = 0;
};

}  // namespace norvane::panel
