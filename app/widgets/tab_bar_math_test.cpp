#include "app/widgets/tab_bar_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane::widgets {
namespace {

TEST(ThumbSpring, CriticallyDampedAndSettlesWithoutOvershoot) {
  EXPECT_NEAR(ThumbSpring::kDamping, 2 * std::sqrt(ThumbSpring::kStiffness * ThumbSpring::kMass), 1e-4);
  // ω = 22.43995: the position at a few times.
  const std::pair<double, double> table[] = {
      {0.0, 0.0}, {0.05, 0.3090}, {0.1, 0.6560}, {0.2, 0.9383}, {0.3, 0.9908},
  };
  for (auto [t, x] : table) EXPECT_NEAR(ThumbSpring::value(t), x, 5e-4) << t;
  double last = 0;
  for (double t = 0.005; t < 1.0; t += 0.005) {
    const double x = ThumbSpring::value(t);
    EXPECT_GE(x, last);
    EXPECT_LE(x, 1.0);
    last = x;
  }
  // Within 0.1 % of the target after about 412 ms, the controllers' duration.
  EXPECT_NEAR(ThumbSpring::settleTime(0.001), 0.412, 0.01);
}

TEST(TabBarGeometry, SegmentWidthsAndHits) {
  // Held to exactly 200 with narrow labels: (200 − 1) / 2 = 99.5 each.
  EXPECT_DOUBLE_EQ(segmentWidth(200, 200, {40, 79.4}), 99.5);
  // Loose limits: the widest label plus padding, capped by the maximum.
  EXPECT_DOUBLE_EQ(segmentWidth(0, 500, {30, 50, 40}), 70);
  EXPECT_DOUBLE_EQ(segmentWidth(0, 101, {30, 80}), 50);
  const struct {
    double x;
    int index;
  } hits[] = {{-10, 0}, {0, 0}, {99.5, 0}, {100, 1}, {199, 1}, {500, 1}};
  for (auto h : hits) EXPECT_EQ(closestSegmentIndex(h.x, 99.5, 2), h.index) << h.x;
}

TEST(TabBarGeometry, DragFarAndThumbScaling) {
  const QSizeF bar(200, 30);
  EXPECT_FALSE(draggedTooFar(bar, 100 + 50, 0));
  EXPECT_TRUE(draggedTooFar(bar, 100 + 50.1, 0));
  EXPECT_TRUE(draggedTooFar(bar, 100 + 40, 15 + 31));  // 40² + 31² > 50²
  const QRectF thumb(0, 0, 100, 30);
  EXPECT_EQ(scaledThumb(thumb, 0.95, SegmentLocation::leftmost), QRectF(0, 0.75, 95, 28.5));
  EXPECT_EQ(scaledThumb(QRectF(100, 0, 100, 30), 0.95, SegmentLocation::rightmost), QRectF(105, 0.75, 95, 28.5));
  EXPECT_EQ(scaledThumb(thumb, 0.95, SegmentLocation::inbetween), QRectF(2.5, 0.75, 95, 28.5));
}

}  // namespace
}  // namespace norvane::widgets
