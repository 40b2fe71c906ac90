// The executor every engine task runs on: one io_context served by one
// thread per core (at least two), plus a pool for blocking work.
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

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& Default();
  // Stops the default runtime and joins its threads; tasks still waiting are
  // abandoned. Called at the very end of main and of test programs.
  static void Shutdown();

  boost::asio::io_context& io();
  int threads() const;

  struct Impl;

 private:
  friend Task<void> RunBlockingRaw(void (*fn)(void*), void* arg);
  Runtime();
  std::unique_ptr<Impl> impl_;
};

// Starts `task` as an independent task on the default runtime. A failure that
// escapes it (an exception) is reported through the task failure handler and
// never ends the process.
void Spawn(Task<void> task, std::string name = "task");

// Where failures of spawned tasks go; the log package installs one that logs
// at error level. The default writes to standard error.
void SetTaskFailureHandler(std::function<void(std::string_view)> handler);

// Runs `task` on the default runtime and blocks the calling thread (which must
// not be a runtime thread) until it ends; rethrows what escaped it.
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

// Suspends the calling task for a duration or until a time point.
Task<void> Sleep(Duration d);
Task<void> SleepUntil(TimePoint t);
// Lets other ready tasks run before the calling task goes on.
Task<void> Yield();

// Runs `fn(arg)` on the blocking pool and resumes the calling task when it is
// done; what `fn` throws is rethrown in the task. Plain pointers on purpose:
// GCC 12 may destroy temporaries with destructors twice inside a co_await.
Task<void> RunBlockingRaw(void (*fn)(void*), void* arg);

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
