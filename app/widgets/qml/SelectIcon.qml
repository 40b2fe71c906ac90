import QtQuick
import Norvane.Theme

// The check mark over a selected item.
Rectangle {
    implicitWidth: 24
    implicitHeight: 24
    radius: width / 2
    color: Theme.colorScheme.inversePrimary
    Behavior on color { ColorAnimation { duration: 200 } }
    CommonIcon {
        anchors.centerIn: parent
        glyph: "\ue5ca"
        size: 16
        color: Theme.colorScheme.primary
    }
}
