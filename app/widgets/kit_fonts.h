// The kit's font names and the installed fonts they stand for: "Icons" is
// the Material Icons font of fonts-material-design-icons-iconfont and
// "Twemoji" the colour emoji font of fonts-noto-color-emoji.
#pragma once

#include <QString>

namespace norvane::widgets {

inline constexpr char kIconFontFamily[] = "Icons";
inline constexpr char kEmojiFontFamily[] = "Twemoji";
// The target-like glyph of the icon font (a crosshair), the default icon of
// a proxy group.
inline constexpr char16_t kDefaultGroupGlyph = 0xE55C;

// Maps the kit's font names to the installed fonts (once per process; the
// font files are loaded from the Debian paths when the system's font list
// lacks them).
void installKitFonts();

}  // namespace norvane::widgets
