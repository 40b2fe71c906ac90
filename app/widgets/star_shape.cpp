/*
 * Lists the star's tips and valleys by angle around the rectangle's centre, then joins them with
 * straight edges, bending each corner with a quadratic curve whose control point is the corner
 * itself.
 */
#include "app/widgets/star_shape.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace norvane::widgets {

QPainterPath roundedStarPath(const QRectF& rect, double points, const StarStyle& style) {
  QPainterPath path;
  if (points < 2 || rect.isEmpty()) return path;
  const QPointF c = rect.center();
  const double outer = std::min(rect.width(), rect.height()) / 2, inner = outer * style.innerRatio;
  const double step = std::numbers::pi / points;  // tip to valley
  // Corners from the top clockwise until the full turn.
  std::vector<std::pair<QPointF, bool>> corners;  // position, is a tip
  for (int i = 0;; ++i) {
    const double angle = i * step;
    // The tolerance keeps rounding error from adding the top tip twice. With 2.5 points the step
    // is 72°, giving five corners, the last a tip at 288°.
    if (angle >= 2 * std::numbers::pi - 1e-9) break;
    const bool tip = i % 2 == 0;
    const double r = tip ? outer : inner;
    corners.push_back({c + QPointF(std::sin(angle) * r, -std::cos(angle) * r), tip});
  }
  const std::size_t n = corners.size();
  const auto cut = [&](std::size_t i, std::size_t towards) {
    // Halved so that even with full rounding at both ends the two cuts on an edge meet in its
    // middle and never cross.
    const double share = (corners[i].second ? style.pointRounding : style.valleyRounding) / 2;
    return corners[i].first + (corners[towards].first - corners[i].first) * share;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t prev = (i + n - 1) % n, next = (i + 1) % n;
    const QPointF in = cut(i, prev), out = cut(i, next);
    if (i == 0)
      path.moveTo(in);
    else
      path.lineTo(in);
    path.quadTo(corners[i].first, out);
  }
  path.closeSubpath();
  return path;
}

}  // namespace norvane::widgets
