/*
 * Checks that four competing threads run the action once and that Reset allows one more run.
 */
#include "Harlix/common/once/once.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace harlix::common::once {
namespace {

TEST(OnceTest, ResetRearms) {
  Once o;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { o.Do([&] { runs++; }); });
  // All calls must have returned before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  Reset(o);
  o.Do([&] { runs++; });
  o.Do([&] { runs++; });
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace harlix::common::once
