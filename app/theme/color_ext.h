// Colour operations the screens share: fixed-alpha variants, HSL lighten
// and darken, blends towards black or white or over another colour, and the
// "#RRGGBB" form.
#pragma once

#include <QColor>
#include <QString>

#include "app/enum/log_level_color.h"  // darken
#include "app/theme/color_scheme.h"

namespace norvane::theme {

// The alpha (of 255) that each named opacity sets; the names give a rough
// percentage, the values are the ones the design uses (10 % is 15, not 26).
enum class Opacity : int {
  opacity0 = 0,
  opacity10 = 15,
  opacity15 = 38,
  opacity30 = 77,
  opacity38 = 97,
  opacity50 = 128,
  opacity60 = 153,
  opacity80 = 204,
};

// The colour with its alpha replaced (not multiplied).
QColor withAlpha(const QColor& color, Opacity opacity);
QColor withOpacity(const QColor& color, double opacity);

// HSL lightness raised by amount/100 (clamped); unchanged for amount ≤ 0,
// white above 100. Black counts as saturation 0.
QColor lighten(const QColor& color, double amount);
using norvane::darken;

// Each channel interpolated towards black (light theme) or white (dark
// theme) by `factor` (0..1).
QColor blendDarken(const QColor& color, double factor, bool dark);

// `color` at `opacity` composited over the opaque `base`.
QColor blend(const QColor& color, const QColor& base, double opacity);

// The WCAG 2 contrast ratio of two opaque colours, 1 (equal luminance) to
// 21 (black on white); body text wants at least 4.5.
double contrastRatio(const QColor& a, const QColor& b);

// "#" and two upper-case hexadecimal digits for each of red, green and blue.
QString hex(const QColor& color);

// Surface black and the surface container darkened by 5.
ColorScheme toPureBlack(ColorScheme scheme);

}  // namespace norvane::theme
