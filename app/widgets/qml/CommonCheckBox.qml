import QtQuick
import QtQuick.Controls
import Norvane.Theme

// A round check box; `changed` receives the new value, the box itself keeps
// showing `value` until the owner passes the new one.
AbstractButton {
    id: box

    property bool value: false
    signal changed(bool value)

    implicitWidth: 24
    implicitHeight: 24
    onClicked: box.changed(!box.value)
    background: Rectangle {
        radius: width / 2
        color: box.value ? Theme.colorScheme.primary : "transparent"
        border.width: box.value ? 0 : 2
        border.color: Theme.colorScheme.onSurfaceVariant
    }
    contentItem: CommonIcon {
        visible: box.value
        glyph: "\ue5ca"
        size: 16
        color: Theme.colorScheme.onPrimary
    }
}
