/*
 * Waits out the next back-off delay on a local event that nothing sets, so the deadline or the end
 * of ctx finishes the wait. The attempt is counted even when ctx ends first.
 */
#include "Harlix/component/slowdown/slowdown.h"

#include "Harlix/common/runtime/sync.h"

namespace harlix::component::slowdown {

SlowDown::SlowDown() : backoff_(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)) {}

Task<Error> SlowDown::Wait(const ContextPtr& ctx) {
  const Duration delay = backoff_.NextDuration();
  Event never;
  co_await never.Wait(Clock::now() + delay, ctx.get());
  if (ctx) {
    Error err = ctx->Err();
    if (err) co_return err;
  }
  co_return Error();
}

}  // namespace harlix::component::slowdown
