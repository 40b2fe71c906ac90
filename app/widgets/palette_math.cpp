/*
 * Converts between points in the box and HSV values. A point measured from the centre gives the
 * part it hits and then the changed HSV; the thumb functions go the other way, back to positions
 * in the box. Both directions share the same radii, so a thumb lands under the press that moved
 * it. paletteChange takes the target as given and doesn't test the point again, so a drag may
 * leave the part it began on.
 */
#include "app/widgets/palette_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvane::widgets {
namespace {

double shortSide(QSizeF size) { return std::min(size.width(), size.height()); }
double innerRadius(QSizeF size) { return shortSide(size) / 2 - kPaletteTrackWidth; }
// The square's corners lie on a circle kPaletteGap inside the ring, hence the division by √2. A
// 200 box gives (80 − 8) / √2 ≈ 50.9.
double squareHalfSide(QSizeF size) { return (innerRadius(size) - kPaletteGap) / std::numbers::sqrt2; }

}  // namespace

// atan2 answers −180 to 180; adding 360 before fmod lifts the negative half, so straight up gives
// −90, then 270.
double vectorToHue(QPointF v) { return std::fmod(std::atan2(v.y(), v.x()) * 180.0 / std::numbers::pi + 360.0, 360.0); }

QPointF hueToVector(QPointF centre, double radians, double radius) {
  return centre + QPointF(std::cos(radians) * radius, std::sin(radians) * radius);
}

PaletteTarget paletteHit(QSizeF size, QPointF v) {
  const double hs = squareHalfSide(size);
  if (std::abs(v.x()) < hs && std::abs(v.y()) < hs) return PaletteTarget::square;
  const double r = innerRadius(size);
  const double distance = std::hypot(v.x(), v.y());
  if (r <= distance && distance <= r + kPaletteTrackWidth) return PaletteTarget::ring;
  return PaletteTarget::none;
}

PaletteHsv paletteChange(QSizeF size, QPointF v, PaletteTarget target, PaletteHsv current) {
  const double hs = squareHalfSide(size);
  switch (target) {
    case PaletteTarget::square:
      current.saturation = std::clamp(0.5 + v.x() * 0.5 / hs, 0.0, 1.0);
      // Screen y grows downwards, so value subtracts where saturation adds.
      current.value = std::clamp(0.5 - v.y() * 0.5 / hs, 0.0, 1.0);
      break;
    case PaletteTarget::ring:
      current.hue = vectorToHue(v);
      break;
    case PaletteTarget::none:
      break;
  }
  return current;
}

QPointF squareThumb(QSizeF size, const PaletteHsv& hsv) {
  const double hs = squareHalfSide(size);
  return QPointF(size.width() / 2, size.height() / 2) +
         QPointF((2 * hsv.saturation - 1) * hs, (1 - 2 * hsv.value) * hs);
}

QPointF ringThumb(QSizeF size, double hue) {
  // The extra full turn leaves the point unchanged. The radius is the middle of the track.
  return hueToVector(QPointF(size.width() / 2, size.height() / 2), (hue + 360) * std::numbers::pi / 180,
                     shortSide(size) / 2 - kPaletteTrackWidth / 2);
}

QColor paletteColor(const PaletteHsv& hsv, int alpha) {
  return QColor::fromHsvF(static_cast<float>(hsv.hue / 360.0), static_cast<float>(hsv.saturation),
                          static_cast<float>(hsv.value), alpha / 255.0f)
      .toRgb();
}

}  // namespace norvane::widgets
