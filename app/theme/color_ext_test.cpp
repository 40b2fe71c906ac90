/*
 * Pins the shared colour operations to worked values: named alphas, HSL lightening and darkening,
 * blends, the hex form, contrast ratios and the pure-black step. Most comparisons are exact; the
 * HSL and contrast ones allow a small tolerance.
 */
#include "app/theme/color_ext.h"

#include <gtest/gtest.h>

namespace norvane::theme {
namespace {

TEST(ColorExt, NamedOpacitiesSetTheDesignsAlphas) {
  const std::pair<Opacity, int> table[] = {
      {Opacity::opacity0, 0},   {Opacity::opacity10, 15},  {Opacity::opacity15, 38},  {Opacity::opacity30, 77},
      {Opacity::opacity38, 97}, {Opacity::opacity50, 128}, {Opacity::opacity60, 153}, {Opacity::opacity80, 204},
  };
  // Replaced, not multiplied: a half-transparent colour gets the same alpha.
  for (QRgb base : {0xFF123456u, 0x80123456u})
    for (auto [opacity, alpha] : table) {
      // fromRgba keeps the alpha byte, whereas the QColor constructor taking a QRgb ignores it and
      // would make both bases opaque.
      const QColor c = withAlpha(QColor::fromRgba(base), opacity);
      EXPECT_EQ(c.alpha(), alpha);
      EXPECT_EQ(c.rgb() & 0xFFFFFF, 0x123456u);
    }
}

TEST(ColorExt, LightenAndDarkenInHsl) {
  struct Case {
    QRgb color;
    double amount;
    bool lightening;
    QRgb expected;
  };
  const Case cases[] = {
      {0xFF336699, 0, true, 0xFF336699},     // no amount: unchanged
      {0xFF336699, -5, true, 0xFF336699},    //
      {0xFF336699, 150, true, 0xFFFFFFFF},   // above 100: white
      {0xFF000000, 50, true, 0xFF808080},    // black lightens to grey (saturation 0)
      {0xFF808080, 60, true, 0xFFFFFFFF},    // clamped at lightness 1
      {0xFF336699, 20, true, 0xFF6699CC},    // lightness 0.4 → 0.6
      {0xFF336699, 0, false, 0xFF336699},    // below 1: unchanged
      {0xFF336699, 101, false, 0xFF000000},  // above 100: black
      {0xFF336699, 20, false, 0xFF1A334D},   // lightness 0.4 → 0.2
      {0xFF336699, 50, false, 0xFF000000},   // clamped at 0
  };
  for (const Case& c : cases) {
    const QColor in = QColor::fromRgba(c.color);
    // darken is called with a whole number, so the amounts of the darkening rows must be integers.
    const QColor out = c.lightening ? lighten(in, c.amount) : darken(in, static_cast<int>(c.amount));
    SCOPED_TRACE(testing::Message() << std::hex << c.color << std::dec << " by " << c.amount);
    // The trip through HSL and back can round a channel by one step.
    EXPECT_NEAR(out.red(), qRed(c.expected), 1);
    EXPECT_NEAR(out.green(), qGreen(c.expected), 1);
    EXPECT_NEAR(out.blue(), qBlue(c.expected), 1);
  }
  // The alpha of the input must survive the HSL conversion.
  EXPECT_EQ(lighten(QColor::fromRgba(0x40336699), 20).alpha(), 0x40);
}

TEST(ColorExt, BlendsAndHexForm) {
  EXPECT_EQ(blendDarken(QColor(200, 100, 0), 0.5, false), QColor(100, 50, 0));
  // Towards white by half: 200 + 27.5, 100 + 77.5 and 0 + 127.5, with the halves rounded up.
  EXPECT_EQ(blendDarken(QColor(200, 100, 0), 0.5, true), QColor(228, 178, 128));
  // Red is 255 × 0.25 = 63.75, so 64; blue is 255 × 0.75 = 191.25, so 191.
  EXPECT_EQ(blend(QColor(255, 0, 0), QColor(0, 0, 255), 0.25), QColor(64, 0, 191));
  EXPECT_EQ(hex(QColor::fromRgba(0x800A0B0C)), "#0A0B0C");
}

// Known WCAG figures: the extremes, order-independence, and #767676 on white,
// the lightest grey that passes 4.5:1.
TEST(ColorExt, ContrastRatioAsWcagMeasuresIt) {
  // White has luminance 1 and black 0, so the ratio is 1.05 / 0.05 = 21.
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0x4A, 0x90, 0xE2), QColor(0x4A, 0x90, 0xE2)), 1.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
  EXPECT_NEAR(contrastRatio(Qt::white, QColor(0x77, 0x77, 0x77)), 4.48, 0.01);
}

TEST(ColorExt, PureBlackKeepsADarkenedContainer) {
  ColorScheme scheme;
  scheme.surface = QColor(0x10, 0x12, 0x16);
  scheme.surfaceContainer = QColor(0x33, 0x33, 0x33);
  const ColorScheme black = toPureBlack(scheme);
  // scheme is passed by value, so it still holds its old surface for the second half of the test.
  EXPECT_EQ(black.surface, QColor(Qt::black));
  EXPECT_EQ(black.surfaceContainer, darken(QColor(0x33, 0x33, 0x33), 5));
  // Without a container the old surface is darkened instead.
  scheme.surfaceContainer = QColor();
  // This fails if the surface is overwritten before it is read as the fallback, since darkened
  // black is still black.
  EXPECT_EQ(toPureBlack(scheme).surfaceContainer, darken(QColor(0x10, 0x12, 0x16), 5));
}

}  // namespace
}  // namespace norvane::theme
