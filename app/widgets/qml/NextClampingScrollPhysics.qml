import QtQuick
import Norvane.Widgets

// Clamping physics for a scroll view: it cannot be dragged or flung past
// its ends, and when it finds itself beyond one (its content shrank under
// it) it snaps to that end at once instead of springing back.
QtObject {
    id: physics

    property Flickable flickable

    function _snapIfBeyond() {
        const f = flickable;
        if (!f || f.moving)
            return;
        const vertical = f.contentHeight > f.height || f.flickableDirection === Flickable.VerticalFlick;
        const pixels = vertical ? f.contentY - f.originY : f.contentX - f.originX;
        const max = vertical ? Math.max(0, f.contentHeight - f.height + f.topMargin + f.bottomMargin)
                             : Math.max(0, f.contentWidth - f.width + f.leftMargin + f.rightMargin);
        const min = vertical ? -f.topMargin : -f.leftMargin;
        const b = Kit.clampingBallistic(pixels, min, max, 0);
        if (b.kind !== "snap")
            return;
        if (vertical)
            f.contentY = b.target + f.originY;
        else
            f.contentX = b.target + f.originX;
    }

    onFlickableChanged: {
        if (!flickable)
            return;
        flickable.boundsBehavior = Flickable.StopAtBounds;
        flickable.rebound = _instant;
        _snapIfBeyond();
    }
    readonly property Transition _instant: Transition {}
    readonly property Connections _watch: Connections {
        target: physics.flickable
        function onContentHeightChanged() { Qt.callLater(physics._snapIfBeyond); }
        function onContentWidthChanged() { Qt.callLater(physics._snapIfBeyond); }
        function onHeightChanged() { Qt.callLater(physics._snapIfBeyond); }
        function onMovementEnded() { physics._snapIfBeyond(); }
    }
}
