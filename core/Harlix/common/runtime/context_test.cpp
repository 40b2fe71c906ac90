// Context deadlines that share the runtime's clock work.
#include "Harlix/common/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace harlix {
namespace {

using namespace std::chrono_literals;

// Deadlines set in any order each end their own context on time, also after
// an earlier context was dropped or cancelled, and never before.
TEST(Context, EveryDeadlineEndsItsContextOnTime) {
  struct Case {
    Duration after;
    enum { kKeep, kDrop, kCancel } what;
  } cases[] = {
      {300ms, Case::kKeep},  {100ms, Case::kKeep}, {40ms, Case::kDrop},  {200ms, Case::kKeep},
      {80ms, Case::kCancel}, {100ms, Case::kKeep}, {150ms, Case::kDrop}, {250ms, Case::kKeep},
  };
  Context::WithTimeout(Context::Background(), 1s);  // starts the runtime first
  const TimePoint start = Clock::now();
  struct Live {
    ContextPtr ctx;
    CancelFunc cancel;
    std::shared_ptr<std::atomic<TimePoint::rep>> ended;
  };
  std::vector<Live> live;
  for (const Case& c : cases) {
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), start + c.after);
    auto ended = std::make_shared<std::atomic<TimePoint::rep>>(0);
    ctx->AfterFunc([ended] { ended->store(Clock::now().time_since_epoch().count()); });
    if (c.what == Case::kCancel) cancel();
    if (c.what == Case::kDrop) ctx.reset();
    live.push_back({ctx, cancel, ended});
  }
  // Waits for the deadlines themselves (bounded), not for a fixed time.
  const auto all_done = [&] {
    for (const auto& l : live) {
      if (l.ctx && !l.ctx->Done()) return false;
    }
    return true;
  };
  for (const auto until = Clock::now() + 3s; !all_done() && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  for (size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    if (c.what == Case::kDrop) continue;
    ASSERT_TRUE(live[i].ctx->Done());
    if (c.what == Case::kCancel) {
      EXPECT_TRUE(live[i].ctx->Err().Is(errors::Canceled()));
      continue;
    }
    EXPECT_TRUE(live[i].ctx->Err().Is(errors::DeadlineExceeded()));
    const TimePoint ended{Duration(live[i].ended->load())};
    EXPECT_GE(ended, start + c.after) << "ended early";
    EXPECT_LT(ended, start + c.after + 250ms) << "ended late";
  }
  for (auto& l : live) l.cancel();
}

}  // namespace
}  // namespace harlix
