/*
 * Checks that the shared detector answers false, and that a counting detection answering true is
 * asked once for two queries.
 */
#include "app/platform/tv_device_detector.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(TvDeviceDetector, DesktopIsNoTelevisionAndTheAnswerIsKept) {
  EXPECT_FALSE(TvDeviceDetector::shared().isAndroidTv());
  int asked = 0;
  TvDeviceDetector television([&] {
    ++asked;
    return true;
  });
  EXPECT_TRUE(television.isAndroidTv());
  EXPECT_TRUE(television.isAndroidTv());
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace norvane
