#include "app/theme/hct.h"

#include <gtest/gtest.h>

#include "app/theme/tonal_palette.h"

namespace norvane::theme {
namespace {

// Appearance of the sRGB primaries and the extremes under the default
// viewing conditions, as published with the CAM16-based colour system.
TEST(Cam16, PublishedAppearanceOfPrimaries) {
  struct Case {
    QRgb argb;
    double hue, chroma, j, m, s, q;
  };
  const Case cases[] = {
      {0xffff0000, 27.408, 113.357, 46.445, 89.494, 91.889, 105.988},
      {0xff00ff00, 142.139, 108.410, 79.331, 85.587, 78.604, 138.520},
      {0xff0000ff, 282.788, 87.230, 25.465, 68.867, 93.674, 78.481},
      {0xffffffff, 209.492, 2.869, 100.0, 2.265, 12.068, 155.521},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argb);
    const Cam16 cam = Cam16::fromArgb(c.argb);
    EXPECT_NEAR(cam.hue, c.hue, 0.001);
    EXPECT_NEAR(cam.chroma, c.chroma, 0.001);
    EXPECT_NEAR(cam.j, c.j, 0.001);
    EXPECT_NEAR(cam.m, c.m, 0.001);
    EXPECT_NEAR(cam.s, c.s, 0.001);
    EXPECT_NEAR(cam.q, c.q, 0.001);
  }
  const Cam16 black = Cam16::fromArgb(0xff000000);
  EXPECT_EQ(black.chroma, 0.0);
  EXPECT_EQ(black.j, 0.0);
}

TEST(Hct, EverySrgbColourSurvivesTheRoundTrip) {
  // Each channel in steps of 15 (and the ends): 18³ colours.
  for (int r = 0; r <= 255; r += 15)
    for (int g = 0; g <= 255; g += 15)
      for (int b = 0; b <= 255; b += 15) {
        const QRgb argb = qRgb(r, g, b);
        const Hct hct = Hct::fromArgb(argb);
        ASSERT_EQ(Hct::solve(hct.hue(), hct.chroma(), hct.tone()), argb) << std::hex << argb;
      }
}

TEST(Hct, TooMuchChromaGivesTheMostSrgbHoldsAtThatToneAndHue) {
  for (double hue : {15.0, 90.0, 142.0, 220.0, 282.0, 330.0})
    for (double tone : {10.0, 30.0, 50.0, 70.0, 90.0}) {
      SCOPED_TRACE(testing::Message() << "hue " << hue << " tone " << tone);
      const Hct most = Hct::from(hue, 200.0, tone);
      EXPECT_NEAR(most.tone(), tone, 0.5);
      EXPECT_NEAR(most.hue(), hue, 3.0);
      EXPECT_LT(most.chroma(), 200.0);
      // A little more chroma than that is out of sRGB: asking for it changes nothing.
      EXPECT_EQ(Hct::solve(hue, most.chroma() + 2.0, tone), most.toArgb());
    }
}

TEST(Hct, GreysAndTheEndsOfTheToneScale) {
  EXPECT_EQ(Hct::solve(123.0, 0.0, 50.0), 0xff777777);
  EXPECT_EQ(Hct::solve(123.0, 40.0, 0.0), 0xff000000);
  EXPECT_EQ(Hct::solve(123.0, 40.0, 100.0), 0xffffffff);
}

// The published tones of the palette of pure blue's hue and chroma.
TEST(TonalPalette, PublishedTonesOfBlue) {
  const Hct blue = Hct::fromArgb(0xff0000ff);
  const TonalPalette palette = TonalPalette::fromHct(blue);
  const std::pair<int, QRgb> tones[] = {
      {100, 0xffffffff}, {95, 0xfff1efff}, {90, 0xffe0e0ff}, {80, 0xffbec2ff}, {70, 0xff9da3ff}, {60, 0xff7c84ff},
      {50, 0xff5a64ff},  {40, 0xff343dff}, {30, 0xff0000ef}, {20, 0xff0001ac}, {10, 0xff00006e}, {0, 0xff000000},
  };
  for (auto [tone, argb] : tones) EXPECT_EQ(palette.tone(tone), argb) << "tone " << tone;
}

}  // namespace
}  // namespace norvane::theme
