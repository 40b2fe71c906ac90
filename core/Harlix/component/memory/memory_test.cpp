/*
 * Checks the figures of the running test process, whose resident size must be positive and within
 * its virtual size, and the error for pid -1.
 */
#include "Harlix/component/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace harlix::component::memory {
namespace {

TEST(MemoryTest, OwnProcessAndMissingProcess) {
  auto own = GetMemoryInfo(static_cast<std::int32_t>(getpid()));
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  EXPECT_GT(own->rss, 0u);
  EXPECT_GE(own->vms, own->rss);
  EXPECT_FALSE(GetMemoryInfo(-1).has_value());
}

}  // namespace
}  // namespace harlix::component::memory
