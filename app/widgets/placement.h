// Where popups and dialogs go: the popup beside its anchor kept inside the
// window, the small dialogs' content box and the update dialog's width.
#pragma once

#include <QPointF>
#include <QSizeF>

namespace norvane::widgets {

// Right edge at the anchor's x, top at its y, at least 16 from the right and
// bottom edges and never past the left or top (0 when it cannot fit).
QPointF overflowAwarePosition(QPointF anchor, QSizeF available, QSizeF child);
// The popup route's anchor: shifted by (48, −8) before placement.
inline constexpr QPointF kPopupAnchorShift{48, -8};

// The content box of the small dialogs: window width − 40 (at most 300) by
// at most window height − 40 (at most 500).
QSizeF dialogContentLimits(QSizeF window);

struct UpdateDialogLayout {
  double horizontalInset = 24, width = 360, titleSize = 20, subtitleSize = 14, bodySize = 14.5, actionTextSize = 14,
         actionHeight = 56;
};
UpdateDialogLayout resolveUpdateDialogLayout(double windowWidth);

}  // namespace norvane::widgets
