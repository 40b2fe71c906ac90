#include "app/widgets/control_styles.h"

#include <gtest/gtest.h>

#include "app/theme/client_theme.h"
#include "app/theme/color_ext.h"

namespace norvane::widgets {
namespace {

theme::ColorScheme scheme() { return theme::clientTheme(0xFF4A90E2, false, DynamicSchemeVariant::content, false); }

// The rows cover all four combinations of the two flags. Both disabled rows expect the same
// values, so focus changes nothing there; only the enabled, focused row gets the 3 wide outline.
TEST(RemoteFocusableIconButton, ColoursByStateWithDisabledBeforeFocused) {
  const theme::ColorScheme s = scheme();
  const struct {
    bool disabled, focused;
    QColor background, foreground, outline;
    double width;
  } cases[] = {
      {false, false, s.surfaceContainerLow, s.onSurface, s.outlineVariant, 1},
      {false, true, s.primary, s.onPrimary, s.primary, 3},
      {true, false, s.surfaceContainer, s.onSurfaceVariant, s.outlineVariant, 1},
      {true, true, s.surfaceContainer, s.onSurfaceVariant, s.outlineVariant, 1},
  };
  for (const auto& c : cases) {
    const FocusableButtonColors got = remoteFocusableIconButtonColors(s, c.disabled, c.focused);
    // The streamed flags name the failing row: the enabled, focused one prints as "falsetrue".
    EXPECT_EQ(got.background, c.background) << c.disabled << c.focused;
    EXPECT_EQ(got.foreground, c.foreground) << c.disabled << c.focused;
    EXPECT_EQ(got.outline, c.outline) << c.disabled << c.focused;
    EXPECT_EQ(got.outlineWidth, c.width) << c.disabled << c.focused;
    // Outside the table because it must not vary with the state, not even when disabled.
    EXPECT_EQ(got.overlay, theme::withOpacity(s.primary, 0.12));
  }
  // Without container and variant roles the surface and background stand in.
  theme::ColorScheme bare = s;
  bare.surfaceContainer = bare.surfaceContainerLow = bare.outlineVariant = bare.onSurfaceVariant = QColor();
  EXPECT_EQ(remoteFocusableIconButtonColors(bare, false, false).background, s.surface);
  EXPECT_EQ(remoteFocusableIconButtonColors(bare, false, false).outline, s.onBackground);
  EXPECT_EQ(remoteFocusableIconButtonColors(bare, true, false).background, s.surface);
  EXPECT_EQ(remoteFocusableIconButtonColors(bare, true, false).foreground, s.onSurface);
}

// Flags left out of a row are false, so {} is the thumb at rest. Disabled, like hovered, keeps the
// width at 4 despite focus.
TEST(SliderStyle, ThumbNarrowsOnlyForFocusOrPressWithoutHover) {
  const struct {
    SliderState state;
    double width;
  } cases[] = {
      {{}, 4},
      {{.disabled = true, .focused = true}, 4},
      {{.hovered = true}, 4},
      {{.hovered = true, .focused = true}, 4},  // hovered wins over focused
      {{.focused = true}, 2},
      {{.pressed = true}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(sliderThumbSize(c.state), QSizeF(c.width, 44)) << c.width;
}

TEST(SliderStyle, OverlayByStateAndColoursWithStandIns) {
  const theme::ColorScheme s = scheme();
  // The opacities reveal the order: dragged beats hovered (0.1, not 0.08), and hovered beats
  // focused (0.08, not 0.1).
  EXPECT_EQ(sliderOverlay(s, {.hovered = true, .dragged = true}), theme::withOpacity(s.primary, 0.1));
  EXPECT_EQ(sliderOverlay(s, {.hovered = true, .focused = true}), theme::withOpacity(s.primary, 0.08));
  EXPECT_EQ(sliderOverlay(s, {.focused = true}), theme::withOpacity(s.primary, 0.1));
  EXPECT_EQ(sliderOverlay(s, {}).alpha(), 0);

  const SliderColors c = sliderColors(s);
  EXPECT_EQ(c.activeTrack, s.primary);
  EXPECT_EQ(c.inactiveTrack, s.secondaryContainer);
  // QColor stores channels as integers, so 0.54 does not read back exactly; the expected alpha
  // takes the same rounding through withOpacity.
  EXPECT_EQ(c.secondaryActiveTrack.alphaF(), theme::withOpacity(s.primary, 0.54).alphaF());
  EXPECT_EQ(c.disabledInactiveTrack, theme::withOpacity(s.onSurface, 0.12));
  theme::ColorScheme bare = s;
  bare.secondaryContainer = bare.onSecondaryContainer = bare.inverseSurface = bare.onInverseSurface = QColor();
  const SliderColors b = sliderColors(bare);
  EXPECT_EQ(b.inactiveTrack, s.secondary);
  EXPECT_EQ(b.inactiveTickMark, s.onSecondary);
  EXPECT_EQ(b.disabledActiveTickMark, s.surface);
  // The indicator and its text must fall back to different roles, or the value could not be read.
  EXPECT_EQ(b.valueIndicator, s.onSurface);
  EXPECT_EQ(b.valueIndicatorText, s.surface);
}

TEST(NavigationBarStyle, DisabledFadesToAlpha97SelectedIsPrimary) {
  const theme::ColorScheme s = scheme();
  EXPECT_EQ(navigationBarItemColor(s, false, true), s.primary);
  EXPECT_EQ(navigationBarItemColor(s, false, false), s.onSurfaceVariant);
  // Selected as well as disabled: the result must come from onSurfaceVariant, not primary. rgb()
  // leaves the alpha out, so colour and fade are checked separately.
  const QColor disabled = navigationBarItemColor(s, true, true);
  EXPECT_EQ(disabled.alpha(), 97);
  EXPECT_EQ(disabled.rgb(), s.onSurfaceVariant.rgb());
}

TEST(TextStyle, VariantsChangeOnlyTheirOwnField) {
  const QColor ink(0x12, 0x34, 0x56);
  EXPECT_EQ(toLight(ink), QColor(0x12, 0x34, 0x56, 204));
  EXPECT_EQ(toLighter(ink), QColor(0x12, 0x34, 0x56, 153));
  EXPECT_FALSE(toLight(QColor()).isValid());  // a style without colour keeps none
  EXPECT_FALSE(toLighter(QColor()).isValid());

  QFont body;
  body.setPixelSize(14);
  body.setFamilies({QStringLiteral("Noto Sans")});
  EXPECT_EQ(toBold(body).weight(), 700);
  EXPECT_EQ(toBold(body).pixelSize(), 14);
  // The whole list is compared: the new family replaces the old ones instead of joining them.
  EXPECT_EQ(toJetBrainsMono(body).families(), QStringList{QStringLiteral("JetBrainsMono")});
  EXPECT_EQ(toJetBrainsMono(body).pixelSize(), 14);
  EXPECT_EQ(adjustSize(body, 2).pixelSize(), 16);
  EXPECT_EQ(adjustSize(body, -3).pixelSize(), 11);
  // A font set in points reports a pixel size of -1, so the amount must go to the point size, and
  // the half point must survive: 10.5 + 1 = 11.5.
  QFont points;
  points.setPointSizeF(10.5);
  EXPECT_DOUBLE_EQ(adjustSize(points, 1).pointSizeF(), 11.5);
}

}  // namespace
}  // namespace norvane::widgets
