/*
 * Checks the card colour functions against one fixed scheme, with the expected tints computed
 * through theme::blend instead of typed in by hand. The first test walks a table of type,
 * selection and interaction for the background, then tries a scheme without container colours. The
 * second covers the outline, which may be absent, and the foreground.
 */
#include "app/widgets/card_style.h"

#include <gtest/gtest.h>

#include "app/theme/color_ext.h"

namespace norvane::widgets {
namespace {

// The six colours all differ, so an untinted result taken from the wrong role cannot match by
// chance.
theme::ColorScheme scheme() {
  theme::ColorScheme s;
  s.primary = QColor(0x20, 0x60, 0xC0);
  s.surface = QColor(0xF7, 0xF8, 0xFA);
  s.surfaceContainerLow = QColor(0xFF, 0xFF, 0xFF);
  s.surfaceContainer = QColor(0xF1, 0xF3, 0xF6);
  s.outlineVariant = QColor(0xDD, 0xE2, 0xEA);
  s.onSurfaceVariant = QColor(0x44, 0x47, 0x4E);
  return s;
}

TEST(CardStyle, BackgroundByTypeSelectionAndState) {
  const theme::ColorScheme s = scheme();
  const auto tint = [&](double o, const QColor& base) { return theme::blend(s.primary, base, o); };
  // press sets all three flags, so its rows also show that pressing outranks hover and focus: a
  // filled unselected card expects 0.08, not the 0.05 of hovering.
  const Interaction rest, hover{false, true, false}, press{true, true, true}, focus{false, false, true};
  const struct {
    CardType type;
    bool selected;
    Interaction state;
    QColor expected;
  } cases[] = {
      {CardType::filled, true, rest, tint(0.12, s.surfaceContainerLow)},
      {CardType::filled, true, hover, tint(0.12, s.surfaceContainerLow)},  // hovering alone changes nothing
      {CardType::filled, true, press, tint(0.16, s.surfaceContainerLow)},
      {CardType::filled, false, rest, s.surfaceContainer},
      {CardType::filled, false, hover, tint(0.05, s.surfaceContainer)},
      {CardType::filled, false, press, tint(0.08, s.surfaceContainer)},
      {CardType::plain, true, rest, tint(0.10, s.surfaceContainerLow)},
      {CardType::plain, true, press, tint(0.14, s.surfaceContainerLow)},
      {CardType::plain, false, rest, s.surfaceContainerLow},
      {CardType::plain, false, focus, tint(0.035, s.surfaceContainerLow)},
      {CardType::plain, false, press, tint(0.06, s.surfaceContainerLow)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cardBackground(s, c.type, c.selected, c.state), c.expected)
        << static_cast<int>(c.type) << c.selected << c.state.pressed << c.state.hovered << c.state.focused;
  // Without container colours the surface stands in.
  theme::ColorScheme bare = s;
  // QColor() is invalid, which marks a role as absent. Both container roles are cleared so that
  // neither can stand in for the other.
  bare.surfaceContainer = bare.surfaceContainerLow = QColor();
  EXPECT_EQ(cardBackground(bare, CardType::filled, false, rest), s.surface);
}

TEST(CardStyle, OutlineAndForeground) {
  const theme::ColorScheme s = scheme();
  const Interaction rest, hover{false, true, false};
  EXPECT_EQ(cardOutline(s, CardType::filled, true, hover), std::nullopt);
  EXPECT_EQ(cardOutline(s, CardType::plain, false, rest), theme::withOpacity(s.outlineVariant, 0.48));
  // 153 is 0.6 × 255, stronger than the 0.48 at rest. A selected card goes the other way, from the
  // full primary to 204, which is 0.8 × 255.
  EXPECT_EQ(cardOutline(s, CardType::plain, false, hover)->alpha(), 153);
  EXPECT_EQ(cardOutline(s, CardType::plain, true, rest), s.primary);
  EXPECT_EQ(cardOutline(s, CardType::plain, true, hover)->alpha(), 204);
  EXPECT_EQ(cardForeground(s, true), s.primary);
  EXPECT_EQ(cardForeground(s, false), s.onSurfaceVariant);
}

}  // namespace
}  // namespace norvane::widgets
