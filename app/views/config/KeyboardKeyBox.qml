import QtQuick
import Norvane.Theme

// One key of a combination: its label on a small filled card.
Rectangle {
    id: box

    property string label

    implicitWidth: Math.max(40, text.implicitWidth + 20)
    implicitHeight: 40
    radius: 8
    color: Theme.colorScheme.secondaryContainer

    Text {
        id: text
        objectName: "keyLabel"
        anchors.centerIn: parent
        text: box.label
        font.pixelSize: 16 * Theme.textScale
        color: Theme.colorScheme.onSecondaryContainer
    }
}
