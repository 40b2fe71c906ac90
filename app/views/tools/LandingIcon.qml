import QtQuick
import Norvane.Theme
import Norvane.Widgets

// An icon centred in a square box (24 a side unless given); the landing
// screens draw every icon of their cards, states, buttons and fields so.
Item {
    id: box

    property string glyph
    property real side: 24
    property real size: 24
    property color color: Theme.colorScheme.onSurfaceVariant

    implicitWidth: side
    implicitHeight: side

    CommonIcon {
        id: icon
        anchors.centerIn: parent
        glyph: box.glyph
        size: box.size
        color: box.color
    }
}
