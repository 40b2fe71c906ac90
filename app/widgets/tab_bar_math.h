// The segmented tab bar's geometry and motion: segment widths, which segment
// a position falls on, the thumb's spring and its shrink while dragged.
#pragma once

#include <QRectF>
#include <QSizeF>
#include <vector>

namespace norvane::widgets {

// A critically damped spring from 0 to 1 (mass 1, stiffness 503.551,
// damping 44.8799 = 2·√503.551) starting at rest.
struct ThumbSpring {
  static constexpr double kMass = 1.0;
  static constexpr double kStiffness = 503.551;
  static constexpr double kDamping = 44.8799;
  // Position at `seconds` after the start.
  static double value(double seconds);
  // Settled within `tolerance` of 1 from this time on.
  static double settleTime(double tolerance = 0.001);
};

inline constexpr double kSegmentMinHeight = 28.0;
inline constexpr double kSegmentPadding = 20.0;  // 10 each side
inline constexpr double kSeparatorWidth = 1.0;

// Equal width of the n segments for the offered width limits and the
// segments' natural label widths.
double segmentWidth(double minWidth, double maxWidth, const std::vector<double>& labelWidths);

// Index of the first segment whose right edge reaches x (separators count in
// the offsets); left of the first gives 0, beyond the last n − 1.
int closestSegmentIndex(double x, double segmentWidth, int count);

// More than 50 outside the bar (pointer relative to the bar's centre).
bool draggedTooFar(QSizeF bar, double dx, double dy);

enum class SegmentLocation { leftmost, rightmost, inbetween };
// The thumb rectangle scaled by s, keeping its outer edge at the bar's ends.
QRectF scaledThumb(const QRectF& thumb, double scale, SegmentLocation location);

}  // namespace norvane::widgets
