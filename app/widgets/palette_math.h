// The colour palette's geometry: a hue ring around a saturation/value
// square, and what a press or drag at a point changes.
#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>

namespace norvane::widgets {

inline constexpr double kPaletteTrackWidth = 20.0;
inline constexpr double kPaletteGap = 8.0;

// Degrees in [0, 360): 0 to the right, growing clockwise (screen axes).
double vectorToHue(QPointF v);
QPointF hueToVector(QPointF centre, double radians, double radius);

struct PaletteHsv {
  double hue = 0, saturation = 0, value = 0;
};

enum class PaletteTarget { none, square, ring };

// What a press at `v` (relative to the centre) hits in a box of `size`.
PaletteTarget paletteHit(QSizeF size, QPointF v);
// The colour after a press or drag on `target` at `v`; the square clamps,
// the ring takes the angle whatever the distance.
PaletteHsv paletteChange(QSizeF size, QPointF v, PaletteTarget target, PaletteHsv current);
// Centres of the square's thumb and of the ring's thumb.
QPointF squareThumb(QSizeF size, const PaletteHsv& hsv);
QPointF ringThumb(QSizeF size, double hue);
// The colour of hue, saturation and value with `alpha` kept.
QColor paletteColor(const PaletteHsv& hsv, int alpha);

}  // namespace norvane::widgets
