/*
 * Decides how a released scroll view moves on, which devices may drag it, and which views get a
 * scroll bar. The functions keep no state: the answer depends on the arguments alone.
 */
#include "app/widgets/scroll_physics.h"

#include <cmath>

namespace norvane::widgets {

// The two range checks come first, so an offset beyond an end snaps whatever the velocity: 560
// with a greatest offset of 500 gives a snap to 500.
Ballistic clampingBallistic(const ScrollMetrics& m, double velocity, double toleranceVelocity) {
  if (m.pixels > m.maxExtent) return {Ballistic::Kind::snap, m.maxExtent};
  if (m.pixels < m.minExtent) return {Ballistic::Kind::snap, m.minExtent};
  if (std::abs(velocity) < toleranceVelocity) return {};
  if (velocity > 0 && m.pixels >= m.maxExtent) return {};
  if (velocity < 0 && m.pixels <= m.minExtent) return {};
  // Here `target` is the offset the glide starts from, not where it ends.
  return {Ballistic::Kind::friction, m.pixels};
}

// Device and pointer must both be accepted; a keyboard is refused whatever the pointer type.
bool dragScrollAccepted(QInputDevice::DeviceType device, QPointingDevice::PointerType pointer) {
  switch (device) {
    case QInputDevice::DeviceType::TouchScreen:
    case QInputDevice::DeviceType::TouchPad:
    case QInputDevice::DeviceType::Mouse:
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
    case QInputDevice::DeviceType::Puck:
    case QInputDevice::DeviceType::Unknown:
      break;
    default:
      return false;
  }
  switch (pointer) {
    case QPointingDevice::PointerType::Generic:
    case QPointingDevice::PointerType::Finger:
    case QPointingDevice::PointerType::Pen:
    case QPointingDevice::PointerType::Eraser:
    case QPointingDevice::PointerType::Cursor:
    case QPointingDevice::PointerType::Unknown:
      return true;
    default:
      return false;
  }
}

bool wrapsWithScrollBar(Qt::Orientation orientation, const QString& productType) {
  if (orientation != Qt::Vertical) return false;
  const QString system = productType.toLower();
  return system != QLatin1String("android") && system != QLatin1String("ios") && system != QLatin1String("fuchsia");
}

}  // namespace norvane::widgets
