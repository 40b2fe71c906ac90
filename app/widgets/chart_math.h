// The geometry of the kit's two charts: the smoothed line with its filled
// area, and the donut whose segments animate on a logarithmic scale.
#pragma once

#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <vector>

namespace norvane::widgets {

// Points scaled into 0..1 on both axes by the series' own extremes; a
// constant coordinate becomes 0; fewer than two points give none.
std::vector<QPointF> normalizedPoints(const std::vector<QPointF>& points);
// Current points moved from the previous ones by t; extra points stand still.
std::vector<QPointF> interpolatedPoints(const std::vector<QPointF>& previous, const std::vector<QPointF>& current,
                                        double t);
// Through normalised points on a w × h box (larger values higher): quadratic
// segments to the midpoints, a straight line to the last point.
QPainterPath linePath(const std::vector<QPointF>& normalized, QSizeF size);
// The area under the line drawn in the top 70 % of the box, closed 4 below it.
QPainterPath lineFillPath(const QPainterPath& line, QSizeF size);

// A donut value: stored as value + 1 so that 0 has a logarithm.
struct DonutValue {
  double stored;
  static DonutValue of(double value) { return {value + 1.0}; }
};

double donutLogTransform(double value);  // 0 below 0.1, else log10(v) + 1
double donutInverseLogTransform(double t);
// Old values moved towards new ones on the log scale; lists of different
// length are not animated.
std::vector<DonutValue> interpolatedDonut(const std::vector<DonutValue>& old, const std::vector<DonutValue>& data,
                                          double t);

struct DonutArc {
  std::size_t index;
  double startRadians, sweepRadians;
};
struct DonutGeometry {
  QRectF arcRect;  // the ring's centre line
  double strokeWidth;
  std::vector<DonutArc> arcs;
};
// Clockwise from the top with round-capped gaps; items whose share is not
// positive are skipped without a gap.
DonutGeometry donutGeometry(const std::vector<DonutValue>& items, QSizeF size, double strokeWidth);

}  // namespace norvane::widgets
