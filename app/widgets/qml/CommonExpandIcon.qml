import QtQuick
import Norvane.Widgets

// An expand arrow that turns half a turn to point up while `expanded`
// (200 ms, fast-out-slow-in); made expanded, it starts turned.
CommonIcon {
    id: expandIcon

    property bool expanded: false
    // 0 pointing down, 1 pointing up.
    property real turn: expanded ? 1 : 0

    glyph: "\ue5cf"
    rotation: 180 * Kit.bezier(0.4, 0, 0.2, 1, turn)
    Behavior on turn {
        NumberAnimation { duration: Kit.motionDuration(200) }
    }
}
