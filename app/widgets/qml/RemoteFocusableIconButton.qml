import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// A square icon button whose keyboard or remote-control focus is plain to
// see: it fills with the primary colour and wears a ring of 3 while
// focused. Disabled, it never shows the focus.
AbstractButton {
    id: button

    property string glyph
    property real size: 40
    property real radius: 12
    readonly property var _colors: Kit.remoteFocusableColors(Theme.colorScheme, !enabled, activeFocus)

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 0
    contentItem: CommonIcon {
        glyph: button.glyph
        size: Math.round(button.size * 0.5)
        color: button._colors.foreground
    }
    background: Rectangle {
        objectName: "focusableBackground"
        radius: button.radius
        color: button._colors.background
        border.color: button._colors.outline
        border.width: button._colors.outlineWidth
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button._colors.overlay
            visible: button.down || button.hovered
        }
    }
}
