#include "Harlix/tunnel/road/retry.h"

#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/loopback/detector.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/slowdown/backoff.h"
#include "Harlix/component/tls/reality.h"

namespace harlix::tunnel::road {

bool ShouldStopRetry(const Error& err) {
  namespace resolver = component::resolver;
  return err.Is(resolver::ErrIPNotFound()) || err.Is(resolver::ErrIPVersion()) || err.Is(resolver::ErrIPv6Disabled()) ||
         err.Is(component::loopback::ErrRejectLoopback()) ||
         // Another full handshake and decoy request to the same port would
         // only repeat the refusal, and a burst of them is itself a pattern.
         err.Is(component::tls::ErrRealityAuthenticationFailed());
}

Task<bool> RetryPause(const ContextPtr& ctx, int attempt) {
  using namespace std::chrono_literals;
  const component::slowdown::Backoff backoff(2, true, 10ms, 1s);
  const TimePoint until = Clock::now() + backoff.ForAttempt(attempt);
  Event never;
  co_await never.Wait(until, ctx.get());
  co_return !ctx->Done();
}

}  // namespace harlix::tunnel::road
