// Clamping scroll physics: what a scroll view does when the finger lets go.
// A view held beyond its ends snaps straight to the nearer end instead of
// springing back; inside them it glides to a stop with friction, never past
// an end.
#pragma once

#include <QInputDevice>
#include <QPointingDevice>
#include <QString>

namespace norvane::widgets {

struct ScrollMetrics {
  double pixels = 0;     // the offset
  double minExtent = 0;  // the least offset
  double maxExtent = 0;  // the greatest offset
};

struct Ballistic {
  enum class Kind {
    none,      // nothing moves
    snap,      // jump to `target` (an end) at once
    friction,  // glide from the offset with the release velocity, clamped to the ends
  };
  Kind kind = Kind::none;
  double target = 0;
  bool operator==(const Ballistic&) const = default;
};

// Below this release speed (logical pixels per second) nothing glides.
inline constexpr double kToleranceVelocity = 50.0;

// `velocity` > 0 scrolls towards the greater offsets.
Ballistic clampingBallistic(const ScrollMetrics& m, double velocity, double toleranceVelocity = kToleranceVelocity);

// The app's scroll behaviour. Every pointer kind may start a drag-scroll
// (touch, stylus and its eraser end, trackpad, mouse, unknown), so a mouse
// drags lists like a finger.
bool dragScrollAccepted(QInputDevice::DeviceType device, QPointingDevice::PointerType pointer);
// Whether a scrollable is wrapped in the kit's scroll bar: vertical ones on
// desktop systems (`productType` as QSysInfo names it); none on Android, iOS
// and Fuchsia, and never a horizontal one.
bool wrapsWithScrollBar(Qt::Orientation orientation, const QString& productType);

}  // namespace norvane::widgets
