import QtQuick
import Norvane.Widgets

// Brings its content in once, when made: over 300 ms (ease-in-out) it fades
// in during the first 30 % and grows from 0.7 on a deceleration.
Item {
    id: box

    default property alias content: holder.data
    property real progress: 0

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        readonly property real t: Kit.bezier(0.42, 0, 0.58, 1, box.progress)
        opacity: Math.min(1, t / 0.3)
        scale: 0.7 + 0.3 * Kit.bezier(0, 0, 0.2, 1, t)
    }
    NumberAnimation on progress {
        from: 0
        to: 1
        duration: Kit.motionDuration(300)
    }
}
