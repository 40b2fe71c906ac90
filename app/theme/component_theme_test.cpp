/*
 * Checks that the component map carries the expected radii, sizes and colours, and that roles left
 * invalid are replaced by other roles of the same scheme. Both tests take a scheme from
 * clientTheme, pass it to componentTheme and read the nested result through one lookup helper.
 * Colours are compared with the scheme's own fields, so a change in colour generation alone
 * doesn't break them.
 */
#include "app/theme/component_theme.h"

#include <gtest/gtest.h>

#include "app/theme/client_theme.h"
#include "app/theme/color_ext.h"

namespace norvane::theme {
namespace {

// An unknown element gives an empty map and an unknown key an invalid QVariant, so a misspelt name
// fails the comparison instead of crashing.
QVariant at(const QVariantMap& theme, const char* element, const char* key) {
  return theme.value(QString::fromLatin1(element)).toMap().value(QString::fromLatin1(key));
}

TEST(ComponentTheme, SurfacesRadiiAndOutlinesOfTheCommonComponents) {
  const ColorScheme s = clientTheme(0xFF4A90E2, true, DynamicSchemeVariant::content, false);
  const QVariantMap t = componentTheme(s);
  const struct {
    const char* element;
    const char* key;
    QVariant expected;
  } cases[] = {
      {"general", "scaffold", s.surface},
      {"general", "splash", withOpacity(s.primary, 0.10)},
      {"appBar", "elevation", 0},
      {"card", "color", s.surfaceContainerLow},
      {"card", "radius", 14},
      {"card", "outline", withOpacity(s.outlineVariant, 0.72)},
      {"dialog", "radius", 16},
      {"dialog", "elevation", 10},
      {"bottomSheet", "bottomRadius", 0},
      {"textInput", "contentInset", 14},
      {"textInput", "focusedOutlineWidth", 1.4},
      {"filledButton", "minimumHeight", 44},
      {"outlinedButton", "verticalInset", 11},
      {"chip", "selected", s.primaryContainer},
      {"chip", "radius", 10},
      {"popupMenu", "elevation", 8},
      {"snackBar", "background", s.inverseSurface},
      {"divider", "color", withOpacity(s.outlineVariant, 0.72)},
  };
  for (const auto& c : cases) EXPECT_EQ(at(t, c.element, c.key), c.expected) << c.element << "." << c.key;
}

TEST(ComponentTheme, MissingRolesFallBack) {
  ColorScheme s = clientTheme(0xFF4A90E2, false, DynamicSchemeVariant::content, false);
  // A default QColor is invalid, which marks these five roles as missing; the other roles keep
  // their generated values and serve as the expected fallbacks.
  s.outlineVariant = s.surfaceContainerLow = s.primaryContainer = s.inverseSurface = s.onInverseSurface = QColor();
  const QVariantMap t = componentTheme(s);
  EXPECT_EQ(at(t, "card", "color").value<QColor>(), s.surface);
  EXPECT_EQ(at(t, "textInput", "outline").value<QColor>(), s.onBackground);
  EXPECT_EQ(at(t, "chip", "selected").value<QColor>(), s.primary);
  EXPECT_EQ(at(t, "snackBar", "background").value<QColor>(), s.onSurface);
  EXPECT_EQ(at(t, "snackBar", "text").value<QColor>(), s.surface);
}

}  // namespace
}  // namespace norvane::theme
