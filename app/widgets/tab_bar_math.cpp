/*
 * Stateless arithmetic for a segmented bar: a closed-form spring curve, a numeric search for its
 * settling time, and helpers for layout, hit testing and dragging that take plain sizes and
 * positions.
 */
#include "app/widgets/tab_bar_math.h"

#include <algorithm>
#include <cmath>

namespace norvane::widgets {

double ThumbSpring::value(double seconds) {
  // Critically damped (damping² = 4·mass·stiffness, to four decimals): one
  // repeated root −ω with ω = damping / (2·mass).
  const double omega = kDamping / (2.0 * kMass);
  return 1.0 - (1.0 + omega * seconds) * std::exp(-omega * seconds);
}

double ThumbSpring::settleTime(double tolerance) {
  // Bisection works because value() rises steadily towards 1; hi stays on the settled side, given
  // that the spring settles within 10 seconds.
  double lo = 0.0, hi = 10.0;
  for (int i = 0; i < 80; ++i) {
    const double mid = (lo + hi) / 2;
    (1.0 - value(mid) <= tolerance ? hi : lo) = mid;
  }
  return hi;
}

double segmentWidth(double minWidth, double maxWidth, const std::vector<double>& labelWidths) {
  const double n = static_cast<double>(labelWidths.size());
  const double separators = kSeparatorWidth * (n - 1);
  double width = (minWidth - separators) / n;
  for (double label : labelWidths) width = std::max(width, label + kSegmentPadding);
  // The cap comes last, so the maximum wins over the labels. At least one label is needed, as n
  // divides.
  return std::min(width, (maxWidth - separators) / n);
}

int closestSegmentIndex(double x, double segmentWidth, int count) {
  for (int i = 0; i < count; ++i) {
    // A separator belongs to the segment on its right: with width 99.5, x = 100 gives index 1.
    const double right = (i + 1) * segmentWidth + i * kSeparatorWidth;
    if (right >= x) return i;
  }
  return count - 1;
}

bool draggedTooFar(QSizeF bar, double dx, double dy) {
  const double ox = std::max(0.0, std::abs(dx) - bar.width() / 2);
  const double oy = std::max(0.0, std::abs(dy) - bar.height() / 2);
  return ox * ox + oy * oy > 2500.0;
}

QRectF scaledThumb(const QRectF& thumb, double scale, SegmentLocation location) {
  const double w = thumb.width();
  const double delta = location == SegmentLocation::leftmost    ? w - w * scale
                       : location == SegmentLocation::rightmost ? w * scale - w
                                                                : 0.0;
  QRectF out(0, 0, w * scale, thumb.height() * scale);
  // At width 100 and scale 0.95 the leftmost centre moves left by 2.5, which puts the left edge
  // back in place.
  out.moveCenter(thumb.center() - QPointF(delta / 2, 0));
  return out;
}

}  // namespace norvane::widgets
