/*
 * Probes the star outline through point containment, bounding height and emptiness, so the tests
 * do not depend on how the path is split into elements.
 */
#include "app/widgets/star_shape.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane::widgets {
namespace {

TEST(StarShape, SharpTipsAndValleysLieOnTheirCircles) {
  const StarStyle sharp{0.5, 0, 0};
  const QPainterPath star = roundedStarPath(QRectF(0, 0, 100, 100), 4, sharp);
  // Tips at radius 50 (top, right, bottom, left); valleys at 25 between them.
  for (QPointF tip : {QPointF(50, 0), QPointF(100, 50), QPointF(50, 100), QPointF(0, 50)})
    EXPECT_TRUE(star.contains(tip + (QPointF(50, 50) - tip) * 0.02)) << tip.x() << "," << tip.y();
  // The first valley lies at 45°, so both its offsets from the centre are 25/√2, about 17.7.
  const double d = 25 / std::sqrt(2.0);
  EXPECT_TRUE(star.contains(QPointF(50 + d - 1, 50 - d + 1)));
  EXPECT_FALSE(star.contains(QPointF(50 + d + 2, 50 - d - 2)));
  EXPECT_TRUE(roundedStarPath(QRectF(0, 0, 100, 100), 1.5).isEmpty());
}

TEST(StarShape, RoundingKeepsTheShapeInsideTheSharpOne) {
  const QPainterPath sharp = roundedStarPath(QRectF(0, 0, 80, 80), 5, {0.8, 0, 0});
  const QPainterPath round = roundedStarPath(QRectF(0, 0, 80, 80), 5);
  EXPECT_LT(round.boundingRect().height(), sharp.boundingRect().height());
  // The neighbouring valleys lie about 14.1 lower; a quarter of that is cut, and the curve peaks
  // near y = 1.8.
  EXPECT_FALSE(round.contains(QPointF(40, 0.5)));  // the top tip is cut
  EXPECT_TRUE(sharp.contains(QPointF(40, 1.5)));
}

}  // namespace
}  // namespace norvane::widgets
