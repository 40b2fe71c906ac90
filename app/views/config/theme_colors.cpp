/*
 * Works on theme records by value: an edit gets its own copy, changes it and hands it back, and
 * storing the result is left to the caller. Colours to add or delete are matched on their low 32
 * bits. The grid's square side is derived from its column count, so both must be asked with the
 * same width.
 */
#include "app/views/config/theme_colors.h"

#include <algorithm>
#include <cmath>

namespace norvane::config {
namespace {

// Masking both sides makes a sign-extended value match its unsigned form: -1 and 0xFFFFFFFF count
// as one colour.
constexpr std::int64_t kArgbMask = 0xFFFFFFFFLL;
constexpr double kColorGap = 16;

}  // namespace

std::optional<ThemeProps> addThemeColor(ThemeProps theme, std::int64_t argb) {
  const std::int64_t value = argb & kArgbMask;
  for (const std::int64_t held : theme.primaryColors) {
    if ((held & kArgbMask) == value) return std::nullopt;
  }
  theme.primaryColors.push_back(value);
  return theme;
}

ThemeProps deleteThemeColor(ThemeProps theme, std::int64_t argb) {
  const std::int64_t value = argb & kArgbMask;
  auto& list = theme.primaryColors;
  const auto found =
      std::find_if(list.begin(), list.end(), [&](std::int64_t held) { return (held & kArgbMask) == value; });
  if (found == list.end()) return theme;
  list.erase(found);
  // This runs even when a duplicate of the colour stays in the list, since only its first entry
  // was erased.
  if (theme.primaryColor && (*theme.primaryColor & kArgbMask) == value) {
    const auto accent = ThemeProps::defaultThemeProps().primaryColor;
    const bool kept = accent && std::find(list.begin(), list.end(), *accent) != list.end();
    theme.primaryColor = kept ? accent : std::nullopt;
  }
  return theme;
}

ThemeProps resetThemeColors(ThemeProps theme) {
  const ThemeProps defaults = ThemeProps::defaultThemeProps();
  theme.primaryColor = defaults.primaryColor;
  theme.primaryColors = defaults.primaryColors;
  theme.schemeVariant = defaults.schemeVariant;
  return theme;
}

bool themeColorsAtDefaults(const ThemeProps& theme) {
  const ThemeProps defaults = ThemeProps::defaultThemeProps();
  return theme.primaryColor == defaults.primaryColor && theme.primaryColors == defaults.primaryColors &&
         theme.schemeVariant == defaults.schemeVariant;
}

int themeColorColumns(double width) {
  // The negated comparison also catches NaN, which must not reach the cast to int.
  if (!(width > 0)) return 3;
  return std::max(3, static_cast<int>(std::ceil(width / 96)));
}

double themeColorSide(double width) {
  const int columns = themeColorColumns(width);
  // In a very narrow grid the gaps alone exceed the width: at 20 the side would be (20 - 32) / 3,
  // so it is held at 0.
  return std::max(0.0, (width - (columns - 1) * kColorGap) / columns);
}

}  // namespace norvane::config
