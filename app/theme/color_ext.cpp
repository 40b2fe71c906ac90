/*
 * Implements the shared colour arithmetic as functions that return new values and leave their
 * arguments alone. Blends work on 8-bit red, green and blue, lightening goes through HSL and back,
 * and contrast goes through linear light. The pure-black step changes two roles of a scheme copy.
 */
#include "app/theme/color_ext.h"

#include <algorithm>
#include <cmath>

namespace norvane::theme {

QColor withAlpha(const QColor& color, Opacity opacity) {
  QColor c = color;
  c.setAlpha(static_cast<int>(opacity));
  return c;
}

QColor withOpacity(const QColor& color, double opacity) {
  QColor c = color;
  c.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
  return c;
}

QColor lighten(const QColor& color, double amount) {
  if (amount <= 0) return color;
  if (amount > 100) return QColor(255, 255, 255, color.alpha());
  const QColor hsl = color.toHsl();
  // rgb() reports an opaque value, so black matches here whatever its alpha.
  const float saturation = color.rgb() == qRgb(0, 0, 0) ? 0.0f : hsl.hslSaturationF();
  const double lightness = std::clamp(hsl.lightnessF() + amount / 100.0, 0.0, 1.0);
  return QColor::fromHslF(hsl.hslHueF(), saturation, static_cast<float>(lightness), hsl.alphaF()).toRgb();
}

QColor blendDarken(const QColor& color, double factor, bool dark) {
  const int target = dark ? 255 : 0;
  const auto mix = [&](int channel) { return static_cast<int>(std::lround(channel + (target - channel) * factor)); };
  return QColor(mix(color.red()), mix(color.green()), mix(color.blue()), color.alpha());
}

QColor blend(const QColor& color, const QColor& base, double opacity) {
  const auto mix = [&](int top, int bottom) {
    return static_cast<int>(std::lround(top * opacity + bottom * (1.0 - opacity)));
  };
  // No alpha is passed on, so the result is opaque even when an input is translucent.
  return QColor(mix(color.red(), base.red()), mix(color.green(), base.green()), mix(color.blue(), base.blue()));
}

namespace {
// WCAG 2 relative luminance of an sRGB colour.
double relativeLuminance(const QColor& c) {
  const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  // Sorting by luminance makes the argument order irrelevant, and the 0.05 keeps the divisor above
  // zero for black.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString hex(const QColor& color) { return color.name(QColor::HexRgb).toUpper(); }

ColorScheme toPureBlack(ColorScheme scheme) {
  // Read before surface turns black, or the fallback would darken black instead of the old
  // surface.
  const QColor container = scheme.surfaceContainer.isValid() ? scheme.surfaceContainer : scheme.surface;
  scheme.surface = QColor(Qt::black);
  scheme.surfaceContainer = darken(container, 5);
  return scheme;
}

}  // namespace norvane::theme
