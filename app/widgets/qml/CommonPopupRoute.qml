import QtQuick
import QtQuick.Controls
import Norvane.Widgets

// The popup of a CommonPopupBox: its right edge at `anchor.x + 48` and its
// top at `anchor.y − 8` (window coordinates), kept 16 from the window's
// right and bottom edges and never past its left or top edge; it follows
// the anchor while open. It opens over 250 ms with a fade, a slide of 2 %
// of its height from above and a slightly overshooting growth from its
// top-right corner, and closes through the same curves backwards. A tap
// outside or Escape closes it; every close answers once.
Popup {
    id: popupRoute

    property Component builder
    property point anchor: Qt.point(0, 0)
    // 0 closed, 1 open: the route's animation.
    property real progress: 0
    readonly property Item content: _body.content
    property var _result
    signal answered(var result)

    readonly property point _placed: Kit.overflowAwarePosition(Qt.point(anchor.x + 48, anchor.y - 8),
                                                                parent ? parent.width : 0,
                                                                parent ? parent.height : 0, width, height)

    modal: true

    // It takes the keyboard while open, so Escape closes it and reaches

    // nothing behind it.

    focus: true
    dim: false
    padding: 0
    x: _placed.x
    y: _placed.y - 0.02 * height * (1 - Kit.bezier(0, 0, 0.58, 1, progress))
    opacity: Kit.bezier(0, 0, 0.58, 1, progress)
    scale: Kit.bezier(0.175, 0.885, 0.32, 1.275, progress)
    transformOrigin: Popup.TopRight
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: answered(_result)

    enter: Transition {
        NumberAnimation {
            property: "progress"
            from: 0
            to: 1
            duration: Kit.motionDuration(250)
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "progress"
            to: 0
            duration: Kit.motionDuration(250)
        }
    }

    background: null
    // Held outside the deferred contentItem so that the ids inside it bind at once.
    contentItem: _body
    property SheetHolder _body: SheetHolder {
        builder: popupRoute.builder
        onFinished: result => {
            popupRoute._result = result;
            popupRoute.close();
        }
    }
}
