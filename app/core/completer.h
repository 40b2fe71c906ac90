// A value that arrives once, awaited by any number of coroutines on the Qt
// loop, each with its own optional time limit. Waiters resume from the event
// loop, never inside complete(), so a completing caller is not re-entered.
// A wait belongs to the task scope it was made in: cancelling the scope
// resumes it at once with TaskCancelled.
#pragma once

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/task_scope.h"

namespace norvane {

template <class T>
class Completer {
 public:
  Completer() : state_(std::make_shared<State>()) {}

  bool isCompleted() const { return state_->value.has_value(); }
  const std::optional<T>& value() const { return state_->value; }

  // Answers false (and changes nothing) when a value is already there.
  bool complete(T value) {
    if (state_->value) return false;
    state_->value = std::move(value);
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    for (const auto& waiter : waiters) waiter->resumeLater();
    return true;
  }

  // The value, or none when `limit` passed first; throws TaskCancelled when
  // the wait's scope is cancelled first.
  QCoro::Task<std::optional<T>> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
    auto state = state_;
    Awaiter awaiter{state, limit, nullptr};
    co_await awaiter;
    std::optional<T> result = state->value;
    co_return result;
  }

 private:
  struct Waiter final : TaskScope::Wait, std::enable_shared_from_this<Waiter> {
    std::coroutine_handle<> handle;
    std::weak_ptr<TaskScope::State> scope;
    // Resumption is scheduled (or done); `ran` once the handle was resumed.
    bool resumed = false;
    bool ran = false;
    bool cancelled = false;
    std::unique_ptr<QTimer> timer;

    void resumeLater() {
      if (resumed) return;
      resumed = true;
      if (timer) timer->stop();
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [self = this->shared_from_this()] { self->run(); }, Qt::QueuedConnection);
    }
    void run() {
      if (ran) return;
      ran = true;
      TaskScope::release(scope, this);
      // The coroutine goes on in the scope it waited in.
      auto inside = scope.lock();
      TaskScope::Enter enter(inside ? inside : TaskScope::current());
      handle.resume();
    }
    void cancelWait() override {
      if (ran) return;
      cancelled = true;
      resumed = true;
      if (timer) timer->stop();
      ran = true;
      handle.resume();
    }
  };

  struct State {
    std::optional<T> value;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

  struct Awaiter {
    std::shared_ptr<State> state;
    std::optional<std::chrono::milliseconds> limit;
    // Held until the coroutine resumes, so the timer is never destroyed
    // inside its own signal.
    std::shared_ptr<Waiter> waiter;

    bool await_ready() const noexcept { return state->value.has_value(); }
    bool await_suspend(std::coroutine_handle<> handle) {
      waiter = std::make_shared<Waiter>();
      waiter->handle = handle;
      const auto scope = TaskScope::current();
      waiter->scope = scope;
      if (!TaskScope::hold(scope, waiter)) {
        waiter->cancelled = true;
        return false;
      }
      state->waiters.push_back(waiter);
      if (!limit) return true;
      waiter->timer = std::make_unique<QTimer>();
      waiter->timer->setSingleShot(true);
      waiter->timer->setTimerType(Qt::PreciseTimer);
      std::weak_ptr<State> weakState = state;
      std::weak_ptr<Waiter> weakWaiter = waiter;
      QObject::connect(waiter->timer.get(), &QTimer::timeout, [weakState, weakWaiter] {
        auto w = weakWaiter.lock();
        if (!w) return;
        if (auto s = weakState.lock()) std::erase(s->waiters, w);
        w->resumeLater();
      });
      waiter->timer->start(*limit);
      return true;
    }
    void await_resume() const {
      if (waiter && waiter->cancelled) throw TaskCancelled{};
    }
  };

  std::shared_ptr<State> state_;
};

// Waits `duration` on the Qt loop; the wait belongs to the task scope it was
// made in, which can cancel it (TaskCancelled).
inline QCoro::Task<> sleepFor(std::chrono::milliseconds duration) {
  const Completer<bool> never;
  co_await never.wait(duration);
}

}  // namespace norvane
