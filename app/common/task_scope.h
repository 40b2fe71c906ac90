// The owner of background coroutines on the Qt loop (a controller's, an
// operation's). A wait that a coroutine of the scope suspends in belongs to
// the scope; cancelling the scope resumes every such wait at once with
// TaskCancelled, so the coroutines unwind and their frames are freed instead
// of staying suspended on an answer, a timer or a sleep that will never come.
// The application's end cancels every scope still alive.
#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <utility>

namespace norvane {

// Thrown at a wait whose scope was cancelled. Not a std::exception, so that
// handlers of ordinary failures let it pass up to the scope's runner.
struct TaskCancelled {};

class TaskScope {
 public:
  // A suspended wait that the scope can cancel: cancelWait() resumes it at
  // once, and its awaiter then throws TaskCancelled.
  class Wait {
   public:
    virtual void cancelWait() = 0;

   protected:
    ~Wait() = default;
  };

  struct State;

  TaskScope();
  // Cancels the scope.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts the task `make()` gives inside the scope (the waits of its first
  // steps belong to the scope too) and keeps it until it ends; a value it
  // ends with is dropped.
  template <class F>
  void spawn(F make) {
    Enter inside(state_);
    adopt(dropValue(make()));
  }
  // The task `make()` gives, started inside the scope, for the caller to
  // await: its waits belong to the scope.
  template <class F>
  auto in(F make) {
    Enter inside(state_);
    return make();
  }
  // Keeps an already started task until it ends; only its later waits
  // resumed by the scope's waits belong to the scope.
  void adopt(QCoro::Task<> task);

  // Cancels every wait of the scope; waits it starts later are cancelled at
  // once.
  void cancel();
  bool cancelled() const;
  // The tasks started through the scope and not yet ended.
  int running() const;

  // The scope the calling code runs in: the scope of the task running now,
  // else the thread's root scope.
  static std::shared_ptr<State> current();
  // Cancels every scope of the thread, and the waits the root holds now.
  static void cancelAll();

  // Registers a suspended wait with its scope, which holds it until it is
  // resumed (release) or cancelled; false, and nothing is kept, when the
  // scope is already cancelled.
  static bool hold(const std::shared_ptr<State>& scope, std::shared_ptr<Wait> wait);
  static void release(const std::weak_ptr<State>& scope, const Wait* wait);

  // Makes `scope` the current scope while it lives (a resumed wait's
  // coroutine runs in the scope it waited in).
  class Enter {
   public:
    explicit Enter(std::shared_ptr<State> scope);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    std::shared_ptr<State> previous_;
  };

 private:
  static QCoro::Task<> dropValue(QCoro::Task<> task) { return task; }
  template <class T>
  static QCoro::Task<> dropValue(QCoro::Task<T> task) {
    co_await task;
  }

  std::shared_ptr<State> state_;
};

}  // namespace norvane
