// Slows further attempts down after repeated failures: once more than ten
// attempts in a row failed, each next attempt first waits a growing delay,
// until one succeeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/component/slowdown/backoff.h"

namespace harlix::component::slowdown {

class SlowDown {
 public:
  // Factor 2 with jitter, 10 ms to 1 s.
  SlowDown();

  // Waits the back-off's next delay, or until ctx ends (its error).
  Task<Error> Wait(const ContextPtr& ctx);
  // Books the outcome of one attempt.
  void Failed() { err_times_.fetch_add(1); }
  void Succeeded() {
    err_times_.store(0);
    backoff_.Reset();
  }
  bool ShouldWait() const { return err_times_.load() > 10; }
  Backoff& backoff() { return backoff_; }

 private:
  std::atomic<std::int64_t> err_times_{0};
  Backoff backoff_;
};
using SlowDownPtr = std::shared_ptr<SlowDown>;

inline SlowDownPtr New() { return std::make_shared<SlowDown>(); }

// Runs `op` (a callable returning Task<Result<T>>) through `s`: waits first
// after more than ten failures in a row (the wait's error is returned and
// `op` not run), then books the outcome.
template <class Op>
auto Do(SlowDown& s, ContextPtr ctx, Op op) -> decltype(op()) {
  if (s.ShouldWait()) {
    Error err = co_await s.Wait(ctx);
    if (err) co_return Fail(err);
  }
  auto result = co_await op();
  if (result.has_value()) {
    s.Succeeded();
  } else {
    s.Failed();
  }
  co_return result;
}

}  // namespace harlix::component::slowdown
