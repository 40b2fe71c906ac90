/*
 * Tests the scheme generator in two ways: exact colours for known seeds, and properties that must
 * hold over a grid of seeds, variants and brightness. The exact cases catch a shift in palettes,
 * tones or colour conversion, while the grid reads tones back from the finished colours and checks
 * contrast and distance. Two further tests pin the grey variant and the contrast helpers,
 * including their -1 result.
 */
#include "app/theme/dynamic_scheme.h"

#include <gtest/gtest.h>

namespace norvane::theme {
namespace {

using V = DynamicSchemeVariant;

// The comparison includes alpha, so the expected values carry the ff of an opaque colour.
QRgb rgb(const QColor& c) { return c.rgba(); }

// Published schemes of two seeds: the tonal-spot scheme of #6750A4 (the
// design system's baseline seed) and the primaries of pure blue by variant.
TEST(ColorSchemeFromSeed, PublishedReferenceSchemes) {
  // One expected colour per row. role points to a member of ColorScheme, so a single loop can
  // check different fields, and name tells the rows apart in a failure.
  struct Case {
    QRgb seed;
    V variant;
    bool dark;
    QColor ColorScheme::*role;
    QRgb expected;
    const char* name;
  };
  const Case cases[] = {
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::primary, 0xff65558f, "primary"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::primaryContainer, 0xffe9ddff, "primaryContainer"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::secondary, 0xff625b71, "secondary"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::secondaryContainer, 0xffe8def8, "secondaryContainer"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::tertiary, 0xff7e5260, "tertiary"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::surface, 0xfffdf7ff, "surface"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::onSurface, 0xff1d1b20, "onSurface"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::surfaceContainer, 0xfff2ecf4, "surfaceContainer"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::surfaceContainerHighest, 0xffe6e0e9, "surfaceContainerHighest"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::outlineVariant, 0xffcac4cf, "outlineVariant"},
      {0xff6750a4, V::tonalSpot, false, &ColorScheme::inverseSurface, 0xff322f35, "inverseSurface"},
      {0xff6750a4, V::tonalSpot, true, &ColorScheme::primary, 0xffcfbdfe, "dark primary"},
      {0xff6750a4, V::tonalSpot, true, &ColorScheme::surface, 0xff141218, "dark surface"},
      {0xff6750a4, V::tonalSpot, true, &ColorScheme::surfaceContainer, 0xff211f24, "dark surfaceContainer"},
      {0xff0000ff, V::tonalSpot, false, &ColorScheme::primary, 0xff555992, "blue tonal spot"},
      {0xff0000ff, V::vibrant, false, &ColorScheme::primary, 0xff343dff, "blue vibrant"},
      {0xff0000ff, V::content, false, &ColorScheme::primary, 0xff0001bb, "blue content"},
      // The content and fidelity variants keep the seed itself as the container.
      {0xff0000ff, V::content, false, &ColorScheme::primaryContainer, 0xff0000ff, "blue content container"},
      {0xff0000ff, V::fidelity, true, &ColorScheme::primaryContainer, 0xff0000ff, "blue fidelity dark container"},
  };
  for (const Case& c : cases) {
    const ColorScheme scheme = colorSchemeFromSeed(c.seed, c.dark, c.variant);
    EXPECT_EQ(rgb(scheme.*c.role), c.expected) << c.name << ": " << qPrintable((scheme.*c.role).name());
  }
}

// Whatever the seed and variant, text colours keep a contrast of at least
// 4.5 with what they stand on (the accessible minimum for body text), and a
// container differs from its accent colour by at least 10 tones.
TEST(ColorSchemeFromSeed, TextKeepsItsContrastForEverySeedAndVariant) {
  // Black and white put the seed's tone at the ends of the scale, where the pairs of the fidelity
  // variants run into the clamp and the container has to move to keep the distance.
  const QRgb seeds[] = {0xff6750a4, 0xff0000ff, 0xffff0000, 0xff00ff00, 0xffffff00, 0xff795548,
                        0xff03a9f4, 0xffbbc9cc, 0xff4a90e2, 0xff000000, 0xffffffff, 0xff9c8b00};
  const V variants[] = {V::tonalSpot,  V::fidelity, V::monochrome, V::neutral,   V::vibrant,
                        V::expressive, V::content,  V::rainbow,    V::fruitSalad};
  // Measures the tone of the finished 8-bit colour, not the exact one the generator computed.
  const auto tone = [](const QColor& c) { return colorspace::lstarFromArgb(c.rgba()); };
  for (QRgb seed : seeds)
    for (V variant : variants)
      for (bool dark : {false, true}) {
        SCOPED_TRACE(testing::Message() << std::hex << seed << " variant " << std::dec << static_cast<int>(variant)
                                        << (dark ? " dark" : " light"));
        const ColorScheme s = colorSchemeFromSeed(seed, dark, variant);
        // The fixed text role appears twice because it has to be readable on both the plain and
        // the dim fixed colour.
        const std::pair<QColor, QColor> pairs[] = {
            {s.onPrimary, s.primary},
            {s.onPrimaryContainer, s.primaryContainer},
            {s.onSecondary, s.secondary},
            {s.onSecondaryContainer, s.secondaryContainer},
            {s.onTertiary, s.tertiary},
            {s.onTertiaryContainer, s.tertiaryContainer},
            {s.onError, s.error},
            {s.onErrorContainer, s.errorContainer},
            {s.onSurface, s.surface},
            {s.onInverseSurface, s.inverseSurface},
            {s.onPrimaryFixed, s.primaryFixed},
            {s.onPrimaryFixed, s.primaryFixedDim},
        };
        // The limits here and below sit a little under the 4.5 and 10 the generator aims for,
        // since rounding to 8-bit channels shifts each tone slightly.
        for (const auto& [text, back] : pairs) EXPECT_GE(contrastRatioOfTones(tone(text), tone(back)), 4.4);
        EXPECT_GE(std::abs(tone(s.primaryContainer) - tone(s.primary)), 9.5);
        EXPECT_GE(std::abs(tone(s.tertiaryContainer) - tone(s.tertiary)), 9.5);
      }
}

// The seed is a vivid blue, so equal channels show that its hue is dropped. Primary starts at tone
// 0 in a light scheme and 100 in a dark one, which are exactly black and white; the loop samples
// the secondary, tertiary and both neutral palettes.
TEST(ColorSchemeFromSeed, MonochromeIsGreyWithBlackOrWhitePrimary) {
  const ColorScheme light = colorSchemeFromSeed(0xff0000ff, false, V::monochrome);
  const ColorScheme dark = colorSchemeFromSeed(0xff0000ff, true, V::monochrome);
  EXPECT_EQ(rgb(light.primary), 0xff000000);
  EXPECT_EQ(rgb(dark.primary), 0xffffffff);
  for (const QColor& c : {light.secondary, light.tertiaryContainer, light.surface, dark.outline})
    EXPECT_TRUE(c.red() == c.green() && c.green() == c.blue()) << qPrintable(c.name());
}

TEST(Contrast, RatiosAndTheTonesThatReachThem) {
  // The two ends of the scale give the largest ratio there is, 105 / 5.
  EXPECT_DOUBLE_EQ(contrastRatioOfTones(0, 100), 21.0);
  EXPECT_DOUBLE_EQ(contrastRatioOfTones(50, 50), 1.0);
  // Beyond reach: no tone is that much lighter than white or darker than black.
  EXPECT_EQ(lighterTone(100, 3), -1);
  // The solution would need a luminance of 5 / 3 - 5, which is below zero.
  EXPECT_EQ(darkerTone(0, 3), -1);
  // Comes to about 86.5, including the 0.4 that lighterTone adds, which is why the ratio can be
  // checked without a tolerance.
  const double lighter = lighterTone(40, 4.5);
  EXPECT_GT(lighter, 40);
  EXPECT_GE(contrastRatioOfTones(40, lighter), 4.5);
  // Dark backgrounds get light text, light ones dark text.
  EXPECT_GT(foregroundTone(30, 4.5), 30);
  // A lighter tone would need a luminance of about 206, so the result can only be dark, at about
  // 27.
  EXPECT_LT(foregroundTone(70, 4.5), 70);
}

}  // namespace
}  // namespace norvane::theme
