#include "app/widgets/scroll_physics.h"

#include <cmath>

namespace norvane::widgets {

Ballistic clampingBallistic(const ScrollMetrics& m, double velocity, double toleranceVelocity) {
  if (m.pixels > m.maxExtent) return {Ballistic::Kind::snap, m.maxExtent};
  if (m.pixels < m.minExtent) return {Ballistic::Kind::snap, m.minExtent};
  if (std::abs(velocity) < toleranceVelocity) return {};
  if (velocity > 0 && m.pixels >= m.maxExtent) return {};
  if (velocity < 0 && m.pixels <= m.minExtent) return {};
  return {Ballistic::Kind::friction, m.pixels};
}

}  // namespace norvane::widgets
