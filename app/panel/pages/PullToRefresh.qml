import QtQuick
import Norvane.Theme
import Norvane.Widgets

// Pull-to-refresh over a list: dragging the list down past its top by
// `threshold` and letting go asks for a refresh. The indicator follows the
// pull (a ring 2.5 wide) at the list's top edge.
Item {
    id: pull

    property Flickable flickable: null
    property real threshold: 64
    // A refresh asked for while false is not reported.
    property bool active: true
    signal refresh()

    readonly property real distance: flickable ? Math.max(0, flickable.originY - flickable.contentY - flickable.topMargin) : 0
    // The pull went far enough while the finger was down.
    property bool _armed: false

    x: flickable ? flickable.x + (flickable.width - width) / 2 : 0
    y: flickable ? flickable.y + Math.min(distance, threshold) - height : 0
    width: 36
    height: 36
    z: 3
    visible: distance > 0
    opacity: Math.min(1, distance / threshold)

    Connections {
        target: pull.flickable
        function onContentYChanged() {
            if (pull.flickable.dragging && pull.distance >= pull.threshold)
                pull._armed = true;
        }
        function onDraggingChanged() {
            if (pull.flickable.dragging)
                return;
            const armed = pull._armed;
            pull._armed = false;
            if (armed && pull.active)
                pull.refresh();
        }
    }

    Rectangle {
        objectName: "pullIndicator"
        anchors.fill: parent
        radius: width / 2
        color: Theme.colorScheme.surfaceContainerHigh
        border.width: 2.5
        border.color: pull._armed ? Theme.colorScheme.primary : Theme.colorScheme.outlineVariant
        CommonIcon {
            anchors.centerIn: parent
            glyph: "refresh"
            size: 20
            rotation: pull.distance * 4
            color: Theme.colorScheme.primary
        }
    }
}
