import QtQuick
import QtQuick.Controls
import Norvane.Theme

// A square icon button with the app's rounded hover highlight.
AbstractButton {
    id: button

    property string glyph
    property real iconSize: 24
    property color iconColor: Theme.colorScheme.onSurfaceVariant

    implicitWidth: 40
    implicitHeight: 40
    contentItem: CommonIcon {
        glyph: button.glyph
        size: button.iconSize
        color: button.iconColor
    }
    background: Rectangle {
        radius: 12
        color: button.down || button.hovered ? Theme.withOpacity(Theme.colorScheme.primary, 0.08) : "transparent"
    }
}
