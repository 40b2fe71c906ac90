// The outline of a rounded star: `points` tips (a real number, so the shape
// morphs between whole counts) on the circle fitted to a rectangle, the
// valleys at `innerRatio` of its radius, tips and valleys rounded.
#pragma once

#include <QPainterPath>
#include <QRectF>

namespace norvane::widgets {

struct StarStyle {
  double innerRatio = 0.8;
  double pointRounding = 0.5;   // share of the half edges cut off at a tip
  double valleyRounding = 0.1;  // and at a valley
};

// The corners are listed clockwise from the top, tip, valley, tip …; a
// fractional count leaves a narrower last tip before the first one.
QPainterPath roundedStarPath(const QRectF& rect, double points, const StarStyle& style = {});

}  // namespace norvane::widgets
