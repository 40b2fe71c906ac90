import QtQuick
import Norvane.Theme
import Norvane.Widgets

// The badge of a node pinned by hand in a group whose node the core chooses.
Rectangle {
    objectName: "computedMark"
    implicitWidth: 20
    implicitHeight: 20
    radius: width / 2
    color: Theme.colorScheme.secondaryContainer
    SelectIcon {
        anchors.centerIn: parent
        width: 16
        height: 16
    }
}
