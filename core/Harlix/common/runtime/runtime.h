// The executor every engine task runs on: N workers (one per core, at least
// two), each an io_context run by exactly one thread, plus a bounded pool for
// blocking work.
//
// The threading rule: a task runs on one worker for its whole life. A task
// spawned from a worker starts on that worker; sockets, timers and context
// deadlines made on a worker belong to it; an awaited completion resumes the
// task on its own worker, and a wake-up from another thread is posted there.
// Crossing to another worker is explicit (TaskGroup::SpawnOn). State that all
// workers read is an immutable snapshot or a concurrent container.
//
// Every task has an owner: tasks start only through a TaskGroup
// (task_group.h), whose closing cancels them and can await their end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Harlix/common/runtime/task.h"

namespace boost::asio {
class io_context;
}

namespace harlix {

// What the runtime is made with.
struct RuntimeOptions {
  // Where failures that escape spawned tasks go (the engine logs them at
  // error level); empty writes them to standard error.
  std::function<void(std::string_view)> on_task_failure;
};

class Runtime {
 public:
  // Starts the process-wide runtime with `options`. The program's owner (the
  // engine, a test program's main) does it before any other use; false when
  // the runtime was already running, whose options then stay.
  static bool Start(RuntimeOptions options);
  // The process-wide runtime; started with default options on first use when
  // nothing started it. The worker count is the number of cores (at least
  // two), or HARLIX_WORKERS when set.
  static Runtime& Default();
  // Stops the default runtime and joins its threads; tasks still waiting are
  // abandoned. Called at the very end of main and of test programs.
  static void Shutdown();

  // The calling worker's io_context; outside any worker (start-up, tests,
  // the blocking pool) the next worker's, round robin.
  boost::asio::io_context& io();
  boost::asio::io_context& worker(int index);
  int workers() const;
  // The index of the next worker in round-robin order.
  int NextWorker();
  // The processor worker `index` is held to, or -1 when it runs wherever the
  // kernel puts it. Each worker is held to one processor of the set the
  // process may run on, in order (worker i on the set's i-th, round again
  // when there are more workers than processors): a connection's events
  // then find its worker on the processor where they are handled, with its
  // caches warm, instead of waking a processor that has been idle.
  int WorkerCpu(int index) const;

  // The index of the worker the calling thread runs, or -1 outside them.
  static int CurrentWorker();

  struct Impl;

 private:
  friend class TaskGroup;
  friend Task<void> RunBlockingRaw(void (*fn)(void*), void* arg);
  // Starts `task` as an independent task: on the calling worker, or on the
  // next worker round robin when called outside the workers (or on
  // `worker` when it is 0 or more). It starts later from the worker's
  // queue, never inside the caller (a caller may hold a lock the task
  // takes). A failure that escapes it (an exception) is reported through
  // the task failure handler and never ends the process. Only TaskGroup
  // starts tasks, so that each has an owner.
  static void Detach(int worker, Task<void> task, std::string name);
  friend void ReportTaskFailure(std::string_view name, std::exception_ptr failure);
  explicit Runtime(RuntimeOptions options);
  std::unique_ptr<Impl> impl_;
};

// Reports a failure that escaped a task named `name` to the runtime's
// on_task_failure.
void ReportTaskFailure(std::string_view name, std::exception_ptr failure);

// Runs `task` on a worker and blocks the calling thread (which must not be a
// worker) until it ends; rethrows what escaped it.
void BlockOnVoid(Task<void> task);

template <class T>
T BlockOn(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    BlockOnVoid(std::move(task));
  } else {
    std::optional<T> out;
    BlockOnVoid(
        [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(std::move(task), out));
    return std::move(*out);
  }
}

// Runs `first` in the calling task and `second` beside it as a task of its
// own on the calling worker, started at once, and returns when both have
// ended: for two halves of one job that always run to their end together
// (the two directions of a relay). Cheaper than a TaskGroup: no context, no
// queue trip to start, no lock. The caller owns `second`; what escapes it is
// reported under `name` like a spawned task's failure, and what escapes
// `first` is rethrown once `second` has ended. On a worker only.
Task<void> RunBoth(Task<void> first, Task<void> second, std::string_view name);

// Suspends the calling task for a duration or until a time point of the
// runtime's clock (time_source.h).
Task<void> Sleep(Duration d);
Task<void> SleepUntil(TimePoint t);
// Lets other ready tasks of the worker run before the calling task goes on.
Task<void> Yield();

// Runs `fn(arg)` on the blocking pool and resumes the calling task on its
// own worker when it is done; what `fn` throws is rethrown in the task. The
// pool holds at most kBlockingQueueLimit jobs, queued or running: a caller
// beyond that waits for a place. Plain pointers on purpose: GCC 12 may
// destroy temporaries with destructors twice inside a co_await.
Task<void> RunBlockingRaw(void (*fn)(void*), void* arg);
inline constexpr int kBlockingThreads = 8;
inline constexpr int kBlockingQueueLimit = 256;

// Runs `f` on the blocking pool and resumes the calling task with its result.
template <class F>
auto RunBlocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await RunBlockingRaw(
        +[](void* p) { (*static_cast<F*>(p))(); }, &f);
  } else {
    struct Call {
      F* f;
      std::optional<R>* out;
    };
    std::optional<R> out;
    Call call{&f, &out};
    co_await RunBlockingRaw(
        +[](void* p) {
          auto* c = static_cast<Call*>(p);
          c->out->emplace((*c->f)());
        },
        &call);
    co_return std::move(*out);
  }
}

// The same for a type-erased function.
Task<void> RunBlockingVoid(std::function<void()> f);

}  // namespace harlix
