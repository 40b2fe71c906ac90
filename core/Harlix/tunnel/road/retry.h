// The dial loop of both roads: up to ten attempts with a growing, jittered
// pause between them (10 ms doubling up to 1 s), bounded by the caller's
// context, and stopped early by errors that no retry can mend.
#pragma once

#include <chrono>
#include <functional>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::tunnel::road {

// Whether retrying after `err` is pointless: the resolver found no address
// or none of the allowed version, the loopback detector refused the dial, or
// a REALITY server did not take the node's authentication.
bool ShouldStopRetry(const Error& err);

// Waits the pause after failed attempt number `attempt` (counting from 0);
// false when `ctx` ended first.
Task<bool> RetryPause(const ContextPtr& ctx, int attempt);

inline constexpr int kMaxRetry = 10;
// The time limit of a whole dial, retries included, on both roads.
inline constexpr Duration kDialTimeout = std::chrono::seconds(5);

// Calls `dial` until it succeeds, `ShouldStopRetry` says stop, ten attempts
// have failed, or `ctx` ends during a pause; `on_error` sees every failure.
// The result is that of the last call (its error, not the context's).
template <class T>
Task<Result<T>> Retry(ContextPtr ctx, std::function<Task<Result<T>>(ContextPtr)> dial,
                      std::function<void(const Error&)> on_error) {
  static_assert(kMaxRetry > 0);
  for (int attempt = 0;; ++attempt) {
    Result<T> result = co_await dial(ctx);
    if (result.has_value()) co_return std::move(result);
    if (on_error) on_error(result.error());
    if (ShouldStopRetry(result.error()) || attempt + 1 == kMaxRetry) co_return std::move(result);
    // Awaited apart from the test (GCC 12).
    const bool go_on = co_await RetryPause(ctx, attempt);
    if (!go_on) co_return std::move(result);
  }
}

}  // namespace harlix::tunnel::road
