// The theme colour choices as the theme page and the sign-in frame's colour
// dialog change them: the colour list's additions, deletions and reset, and
// the colour grid's columns.
#pragma once

#include <cstdint>
#include <optional>

#include "app/models/settings_parts.h"

namespace norvane::config {

// The list with `argb` appended; none when the list already holds that exact
// 32-bit value: colours compare with their alpha, so 0x004A90E2 is not
// 0xFF4A90E2.
std::optional<ThemeProps> addThemeColor(ThemeProps theme, std::int64_t argb);
// The first entry equal to `argb` removed; when it was the primary colour,
// the default accent is chosen if the list still holds it, else the system
// colour.
ThemeProps deleteThemeColor(ThemeProps theme, std::int64_t argb);
// Primary colour, colour list and scheme variant back to their defaults;
// the rest kept.
ThemeProps resetThemeColors(ThemeProps theme);
bool themeColorsAtDefaults(const ThemeProps& theme);

// Columns of the colour grid `width` wide: at least 3, else one per 96 started.
int themeColorColumns(double width);
// The side of one square of that grid, the squares 16 apart.
double themeColorSide(double width);

}  // namespace norvane::config
