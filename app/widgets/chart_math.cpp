/*
 * Turns chart data into shapes without painting or keeping state. For the line, points are
 * normalised, blended with the previous set, mapped to a path and closed into an area; for the
 * donut, values are blended on the log scale and then laid out as arcs. The blends take t from 0
 * to 1 and return as many entries as the new data has.
 */
#include "app/widgets/chart_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ranges>

namespace norvane::widgets {

std::vector<QPointF> normalizedPoints(const std::vector<QPointF>& points) {
  // This also keeps minmax from running on an empty range, which is undefined.
  if (points.size() < 2) return {};
  const auto [minX, maxX] = std::ranges::minmax(points | std::views::transform(&QPointF::x));
  const auto [minY, maxY] = std::ranges::minmax(points | std::views::transform(&QPointF::y));
  const auto scale = [](double v, double lo, double hi) {
    // When all values are equal this is 0 / 0, a NaN, which becomes 0. Otherwise 15 in the range
    // 10 to 20 gives 0.5.
    const double r = (v - lo) / (hi - lo);
    return std::isnan(r) ? 0.0 : r;
  };
  std::vector<QPointF> out;
  for (const QPointF& p : points) out.emplace_back(scale(p.x(), minX, maxX), scale(p.y(), minY, maxY));
  return out;
}

std::vector<QPointF> interpolatedPoints(const std::vector<QPointF>& previous, const std::vector<QPointF>& current,
                                        double t) {
  std::vector<QPointF> out;
  for (std::size_t i = 0; i < current.size(); ++i)
    out.push_back(i < previous.size() ? previous[i] + (current[i] - previous[i]) * t : current[i]);
  return out;
}

QPainterPath linePath(const std::vector<QPointF>& normalized, QSizeF size) {
  QPainterPath path;
  if (normalized.empty()) return path;
  // Flips y, because painter coordinates grow downwards: on a 100 × 70 box (0.5, 1) maps to (50,
  // 0).
  const auto map = [&](QPointF p) { return QPointF(p.x() * size.width(), (1.0 - p.y()) * size.height()); };
  path.moveTo(map(normalized.front()));
  // Inner points are control points, so the curve bends towards them without touching them. With
  // two points the loop does not run and only the straight line remains.
  for (std::size_t i = 1; i + 1 < normalized.size(); ++i)
    path.quadTo(map(normalized[i]), map((normalized[i] + normalized[i + 1]) / 2.0));
  path.lineTo(map(normalized.back()));
  return path;
}

QPainterPath lineFillPath(const QPainterPath& line, QSizeF size) {
  QPainterPath fill = line;
  fill.lineTo(size.width(), size.height() + 4);
  fill.lineTo(0, size.height() + 4);
  fill.closeSubpath();
  return fill;
}

// The two branches meet at 0.1, where log10 is -1 and the result is 0, so the scale has no jump
// and is never negative.
double donutLogTransform(double value) { return value < 0.1 ? 0.0 : std::log10(value) + 1.0; }

double donutInverseLogTransform(double t) { return t <= 0 ? 0.0 : std::pow(10.0, t - 1.0); }

std::vector<DonutValue> interpolatedDonut(const std::vector<DonutValue>& old, const std::vector<DonutValue>& data,
                                          double t) {
  // Equal lengths are also what makes indexing old[i] below valid.
  if (data.empty() || old.size() != data.size()) return data;
  std::vector<DonutValue> out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const double a = donutLogTransform(old[i].stored);
    const double b = donutLogTransform(data[i].stored);
    out.push_back(DonutValue::of(donutInverseLogTransform(a + (b - a) * t)));
  }
  return out;
}

DonutGeometry donutGeometry(const std::vector<DonutValue>& items, QSizeF size, double strokeWidth) {
  DonutGeometry g{{}, strokeWidth, {}};
  double sum = 0;
  for (const DonutValue& v : items) sum += v.stored;
  if (items.empty() || sum <= 0) return g;
  const QPointF centre(size.width() / 2, size.height() / 2);
  const double radius = std::min(size.width(), size.height()) / 2;
  // The pen straddles the centre line, so half a stroke is taken off each side to keep the ring
  // inside the box.
  const double d = 2 * (radius - strokeWidth / 2);
  g.arcRect = QRectF(centre.x() - d / 2, centre.y() - d / 2, d, d);
  // Two round caps reach half a stroke each into the gap, together one stroke width, seen as a
  // chord of the circle; 1.2 leaves some space between them. Stroke 10 on d = 90 gives about 0.267
  // radians.
  const double gap = 2 * std::asin(strokeWidth / d) * 1.2;
  const double shared = 2 * std::numbers::pi - static_cast<double>(items.size()) * gap;
  // -π/2 is the top, and the half gap centres the first gap there.
  double start = gap / 2 - std::numbers::pi / 2;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const double sweep = items[i].stored / sum * shared;
    // Written as a negation so that a NaN is skipped too, as when the stroke is wider than d and
    // asin has no result.
    if (!(sweep > 0)) continue;
    g.arcs.push_back({i, start, sweep});
    start += sweep + gap;
  }
  return g;
}

}  // namespace norvane::widgets
