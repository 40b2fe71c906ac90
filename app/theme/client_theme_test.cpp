/*
 * Checks the theme builder from seed to finished scheme, and the small helpers beside it.
 * Container text contrast is tried over a grid of seeds and variants, while the palettes and the
 * pure-black overrides are compared colour by colour. The expected palette values are written out
 * again here as literals, so a palette change in the builder needs the same change in these tests.
 * Each test builds its own schemes and shares no state with the others.
 */
#include "app/theme/client_theme.h"

#include <gtest/gtest.h>

#include "app/models/settings_parts.h"
#include "app/theme/color_ext.h"
#include "app/theme/dynamic_scheme.h"
#include "app/theme/hct.h"

namespace norvane::theme {
namespace {

using V = DynamicSchemeVariant;

// The client palette swaps the containers for tints of its own; their text
// colours must still read on them, whatever the seed, variant and brightness.
TEST(ClientTheme, ContainerTextStaysReadableOnTheClientContainers) {
  // Black and white are included as the seeds with no hue. With 9 variants, 2 brightnesses and
  // pure black on or off, the 6 seeds make 216 schemes.
  const QRgb seeds[] = {0xFF4A90E2, 0xFF000000, 0xFFFFFFFF, 0xFF6750A4, 0xFFFFFF00, 0xFF00FF00};
  const V variants[] = {V::tonalSpot,  V::fidelity, V::monochrome, V::neutral,   V::vibrant,
                        V::expressive, V::content,  V::rainbow,    V::fruitSalad};
  const auto tone = [](const QColor& c) { return colorspace::lstarFromArgb(c.rgba()); };
  for (QRgb seed : seeds)
    for (V variant : variants)
      for (bool dark : {false, true})
        for (bool pureBlack : {false, true}) {
          // std::hex stays in force on the stream, so std::dec must follow the seed or the variant
          // number would print in hexadecimal too.
          SCOPED_TRACE(testing::Message() << std::hex << seed << std::dec << " variant " << static_cast<int>(variant)
                                          << (dark ? " dark" : " light") << (pureBlack ? " black" : ""));
          const ColorScheme s = clientTheme(seed, dark, variant, pureBlack);
          // The builder keeps a generated text colour only at a ratio of 4.5 or more and otherwise
          // takes onSurface without measuring it, so this also covers that fallback. Pure black
          // leaves these three containers and their text colours as they were.
          EXPECT_GE(contrastRatioOfTones(tone(s.onPrimaryContainer), tone(s.primaryContainer)), 4.4);
          EXPECT_GE(contrastRatioOfTones(tone(s.onSecondaryContainer), tone(s.secondaryContainer)), 4.4);
          EXPECT_GE(contrastRatioOfTones(tone(s.onTertiaryContainer), tone(s.tertiaryContainer)), 4.4);
        }
}

TEST(ClientTheme, SurfacesOfTheLightAndDarkPalettes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const ColorScheme generated = colorSchemeFromSeed(0xFF4A90E2, dark, V::content);
    const ColorScheme s = clientTheme(0xFF4A90E2, dark, V::content, false);
    const QColor primary = generated.primary;
    const QColor low(dark ? 0xFF171A1F : 0xFFFFFFFF);
    const QColor mid(dark ? 0xFF1D2127 : 0xFFF1F3F6);
    EXPECT_EQ(s.surface, QColor(dark ? 0xFF101216 : 0xFFF7F8FA));
    EXPECT_EQ(s.surfaceDim, QColor(dark ? 0xFF0B0D10 : 0xFFE7E9ED));
    EXPECT_EQ(s.surfaceBright, QColor(dark ? 0xFF22262D : 0xFFFFFFFF));
    EXPECT_EQ(s.surfaceContainerLowest, QColor(dark ? 0xFF0B0D10 : 0xFFFFFFFF));
    EXPECT_EQ(s.surfaceContainerLow, low);
    // Worked for a primary with red 0 in the light theme: 0 × 0.035 + 241 × 0.965 = 232.6, so red
    // becomes 233.
    EXPECT_EQ(s.surfaceContainer, blend(primary, mid, dark ? 0.08 : 0.035));
    EXPECT_EQ(s.surfaceContainerHigh, mid);
    EXPECT_EQ(s.surfaceContainerHighest, QColor(dark ? 0xFF262B33 : 0xFFE5E9EF));
    EXPECT_EQ(s.primaryContainer, blend(primary, low, dark ? 0.18 : 0.08));
    // Holds only without pure black, which replaces surfaceContainer afterwards and leaves the
    // secondary and tertiary containers tinted.
    EXPECT_EQ(s.secondaryContainer, s.surfaceContainer);
    EXPECT_EQ(s.tertiaryContainer, s.surfaceContainer);
    EXPECT_EQ(s.outlineVariant, QColor(dark ? 0xFF363C46 : 0xFFDDE2EA));
    EXPECT_EQ(s.surfaceTint.alpha(), 0);
    // Roles outside the client palette stay as generated.
    EXPECT_EQ(s.primary, generated.primary);
    EXPECT_EQ(s.onSurface, generated.onSurface);
  }
}

TEST(ClientTheme, PureBlackChangesOnlyTheDarkTheme) {
  // Compares whole schemes, so a change to any role of the light theme fails here.
  EXPECT_EQ(clientTheme(0xFF4A90E2, false, V::content, true), clientTheme(0xFF4A90E2, false, V::content, false));
  const ColorScheme black = clientTheme(0xFF4A90E2, true, V::content, true);
  EXPECT_EQ(black.surface, QColor(Qt::black));
  EXPECT_EQ(black.surfaceDim, QColor(Qt::black));
  EXPECT_EQ(black.surfaceContainerLowest, QColor(Qt::black));
  EXPECT_EQ(black.surfaceContainerLow, QColor(0xFF090A0D));
  // toPureBlack first sets this role to a darkened container; the fixed colour must be assigned
  // after that call to win.
  EXPECT_EQ(black.surfaceContainer, QColor(0xFF111318));
  EXPECT_EQ(black.surfaceContainerHigh, QColor(0xFF191C22));
  EXPECT_EQ(black.surfaceContainerHighest, QColor(0xFF242832));
}

TEST(ClientTheme, TextScaleIsClamped) {
  const struct {
    bool enable;
    double setting, system, expected;
  } cases[] = {
      {true, 2.0, 1.0, 1.4},  {true, 0.5, 1.0, 0.8},  {true, 1.2, 3.0, 1.2},
      {false, 2.0, 1.1, 1.1}, {false, 1.0, 2.5, 1.4}, {false, 1.0, 0.3, 0.8},
  };
  // The clamp applies to both sources: a setting of 2.0 and a system factor of 2.5 each end at
  // 1.4. An enabled setting of 1.2 ignores the system's 3.0.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(effectiveTextScale(TextScale{c.enable, c.setting}, c.system), c.expected);
}

TEST(ClientTheme, DerivedColoursBlendTowardsBlackOrWhiteOnce) {
  ColorScheme light;
  light.primaryContainer = QColor(200, 100, 0);
  light.secondaryContainer = QColor(100, 200, 50);
  CommonTheme theme(light, 1.0);
  // Towards black by 0.3: 200 − 60 = 140 and 100 − 30 = 70.
  EXPECT_EQ(theme.darken3PrimaryContainer(), QColor(140, 70, 0));
  EXPECT_EQ(theme.darken2SecondaryContainer(), QColor(80, 160, 40));
  ColorScheme dark = light;
  dark.dark = true;
  dark.primaryContainer = QColor();  // falls back to primary
  dark.primary = QColor(0, 0, 0);
  // A new object is needed because the cache belongs to one theme build. Towards white, 0 + 255 ×
  // 0.3 = 76.5 rounds to 77.
  EXPECT_EQ(CommonTheme(dark, 1.0).darken3PrimaryContainer(), QColor(77, 77, 77));
}

}  // namespace
}  // namespace norvane::theme
