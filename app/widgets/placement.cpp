#include "app/widgets/placement.h"

#include <algorithm>

namespace norvane::widgets {
namespace {
// Clamp that never fails: an empty range (the child is too large) gives 0.
double clampOrZero(double v, double lo, double hi) { return hi < lo ? 0.0 : std::clamp(v, lo, hi); }
}  // namespace

QPointF overflowAwarePosition(QPointF anchor, QSizeF available, QSizeF child) {
  return {clampOrZero(anchor.x() - child.width(), 0, available.width() - 16 - child.width()),
          clampOrZero(anchor.y(), 0, available.height() - 16 - child.height())};
}

QSizeF dialogContentLimits(QSizeF window) {
  return {std::min(window.width() - 40, 300.0), std::min(window.height() - 40, 500.0)};
}

UpdateDialogLayout resolveUpdateDialogLayout(double windowWidth) {
  UpdateDialogLayout layout;
  layout.width = std::clamp(windowWidth * 0.42, 360.0, 520.0);
  return layout;
}

}  // namespace norvane::widgets
