import QtQuick
import Norvane.Theme

// The check mark over a selected item.
Rectangle {
    id: icon

    // The scheme it is coloured from (a preview passes its own).
    property var colorScheme: Theme.colorScheme
    implicitWidth: 24
    implicitHeight: 24
    radius: width / 2
    color: icon.colorScheme.inversePrimary
    Behavior on color { ColorAnimation { duration: 200 } }
    CommonIcon {
        anchors.centerIn: parent
        glyph: "\ue5ca"
        size: 16
        color: icon.colorScheme.primary
    }
}
