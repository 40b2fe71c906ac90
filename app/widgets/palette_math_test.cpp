#include "app/widgets/palette_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane::widgets {
namespace {

// A 250 × 250 box: ring from radius 105 to 125, square half side
// (105 − 8) / √2 ≈ 68.59.
const QSizeF kBox(250, 250);
const double kHalf = 97 / std::sqrt(2.0);

TEST(Palette, HitTesting) {
  const struct {
    QPointF v;
    PaletteTarget target;
  } cases[] = {
      {{0, 0}, PaletteTarget::square},       {{kHalf - 0.1, -kHalf + 0.1}, PaletteTarget::square},
      {{kHalf + 1, 0}, PaletteTarget::none},  // the gap between square and ring
      {{105, 0}, PaletteTarget::ring},       {{0, -125}, PaletteTarget::ring},
      {{125.1, 0}, PaletteTarget::none},     {{90, 90}, PaletteTarget::none},
  };
  for (const auto& c : cases) EXPECT_EQ(paletteHit(kBox, c.v), c.target) << c.v.x() << "," << c.v.y();
  // A non-square box follows its shorter side.
  EXPECT_EQ(paletteHit(QSizeF(400, 250), QPointF(110, 0)), PaletteTarget::ring);
}

TEST(Palette, ChangesOnSquareAndRing) {
  const PaletteHsv start{10, 0.5, 0.5};
  // Square: top-right corner is full saturation and value; beyond it clamps.
  const PaletteHsv corner = paletteChange(kBox, {kHalf, -kHalf}, PaletteTarget::square, start);
  EXPECT_DOUBLE_EQ(corner.saturation, 1.0);
  EXPECT_DOUBLE_EQ(corner.value, 1.0);
  EXPECT_EQ(corner.hue, 10);
  const PaletteHsv pinned = paletteChange(kBox, {-500, 500}, PaletteTarget::square, start);
  EXPECT_EQ(pinned.saturation, 0.0);
  EXPECT_EQ(pinned.value, 0.0);
  // Ring: angles in screen axes, hue 90 at the bottom; the distance does not matter.
  const struct {
    QPointF v;
    double hue;
  } ring[] = {{{10, 0}, 0}, {{0, 3}, 90}, {{-50, 0}, 180}, {{0, -200}, 270}, {{1, 1}, 45}};
  for (const auto& r : ring) EXPECT_NEAR(paletteChange(kBox, r.v, PaletteTarget::ring, start).hue, r.hue, 1e-9);
  EXPECT_EQ(paletteChange(kBox, {1, 1}, PaletteTarget::none, start).hue, 10);
}

TEST(Palette, ThumbsAndColour) {
  EXPECT_EQ(squareThumb(kBox, {0, 0.5, 0.5}), QPointF(125, 125));
  const QPointF grey = ringThumb(kBox, 0);  // saturation 0 starts at hue 0: right
  EXPECT_NEAR(grey.x(), 125 + 115, 1e-9);
  EXPECT_NEAR(grey.y(), 125, 1e-9);
  const QColor c = paletteColor({120, 1, 1}, 0x80);
  EXPECT_EQ(c.rgba(), 0x8000FF00u);
}

}  // namespace
}  // namespace norvane::widgets
