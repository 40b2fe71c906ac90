/*
 * Registers callbacks that report through a channel or a promise, fires them with Emit and checks
 * which ones ran and that Emit came back before they ended.
 */
#include "Harlix/common/utils/callback.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::utils {
namespace {

TEST(CallbackTest, EmitRunsEachRegisteredCallbackInATask) {
  Callback<int> cb;
  Chan<std::string> got(16);
  auto a = cb.Register([&](int v) { got.TrySend("a" + std::to_string(v)); });
  auto b = cb.Register([&](int v) { got.TrySend("b" + std::to_string(v)); });
  cb.Emit(harlix::testing::Tasks(), 1);
  // The two tasks may report in either order, so the results are compared as a multiset.
  std::multiset<std::string> seen;
  for (int i = 0; i < 2; ++i) seen.insert(*testing::RunTask(got.Recv()));
  EXPECT_EQ(seen, (std::multiset<std::string>{"a1", "b1"}));

  EXPECT_TRUE(a->Close().IsNil());
  EXPECT_TRUE(a->Close().IsNil());  // a second close removes nothing more
  cb.Emit(harlix::testing::Tasks(), 2);
  EXPECT_EQ(*testing::RunTask(got.Recv()), "b2");
  auto late = cb.Register([&](int v) { got.TrySend("c" + std::to_string(v)); });
  b->Close();
  cb.Emit(harlix::testing::Tasks(), 3);
  EXPECT_EQ(*testing::RunTask(got.Recv()), "c3");
  // With `a` and `b` closed, "c3" is the one message expected from the third Emit, so the channel
  // must now be empty.
  EXPECT_FALSE(got.TryRecv().has_value());
}

TEST(CallbackTest, EmitDoesNotWaitForCallbacks) {
  Callback<bool> cb;
  std::promise<void> release, done;
  // get_future may be called once per promise, so this callback can run only once. The five-second
  // bound lets the task end even if the test never releases it.
  auto c = cb.Register([&](bool) {
    // Holds its own task until the test lets it go.
    release.get_future().wait_for(std::chrono::seconds(5));
    done.set_value();
  });
  cb.Emit(harlix::testing::Tasks(), true);  // returns although the callback is still held
  auto finished = done.get_future();
  // A time-out here means the callback has not reached set_value, although Emit has already
  // returned.
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace harlix::common::utils
