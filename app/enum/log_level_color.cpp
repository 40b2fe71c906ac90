/*
 * Maps a log level to its text colour, deriving the warning colour by lowering an accent's
 * lightness in HSL, which keeps its hue and saturation.
 */
#include "app/enum/log_level_color.h"

#include <algorithm>

namespace norvane {
namespace {
// Material Design accent colours (A200).
constexpr QRgb kOrangeAccent = 0xFFFFAB40;
constexpr QRgb kRedAccent = 0xFFFF5252;
}  // namespace

QColor darken(const QColor& color, int amount) {
  if (amount < 1) return color;
  if (amount > 100) return QColor(0, 0, 0, color.alpha());
  const QColor hsl = color.toHsl();
  // The default amount of 10 takes off 0.10, so 0.625 becomes 0.525; the floor keeps the lightness
  // within the range fromHslF accepts.
  const float lightness = std::max(0.0f, hsl.lightnessF() - amount / 100.0f);
  return QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), lightness, hsl.alphaF()).toRgb();
}

std::optional<QColor> logLevelColor(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return QColor(0xFFBDBDBD);
    case LogLevel::info:
      return std::nullopt;
    case LogLevel::warning:
      return darken(QColor(kOrangeAccent));
    case LogLevel::error:
      return QColor(kRedAccent);
    case LogLevel::silent:
      return QColor(0xFF616161);
  }
  return std::nullopt;
}

}  // namespace norvane
