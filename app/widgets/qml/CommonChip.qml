import QtQuick
import Norvane.Theme

// A chip: an action chip calls `pressed` on a tap; a delete chip calls it
// only through its delete mark, and its label does nothing.
Rectangle {
    id: chip

    property string label
    property bool deletable: false
    property string avatar
    property font labelFont: Qt.font({ pixelSize: 13 * Theme.textScale })
    signal pressed()

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 32
    radius: 10
    color: Theme.colorScheme.surfaceContainerLow
    border.color: Theme.colorScheme.outlineVariant
    border.width: 1
    clip: true

    MouseArea {
        objectName: "chipTapArea"
        anchors.fill: parent
        enabled: !chip.deletable
        onClicked: chip.pressed()
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        CommonIcon {
            visible: chip.avatar.length > 0
            glyph: chip.avatar
            size: 18
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "chipLabel"
            leftPadding: 4
            rightPadding: 4
            text: chip.label
            font: chip.labelFont
            color: Theme.colorScheme.onSurfaceVariant
            anchors.verticalCenter: parent.verticalCenter
        }
        CommonIconButton {
            objectName: "chipDelete"
            visible: chip.deletable
            glyph: "\ue5cd"
            iconSize: 16
            implicitWidth: 20
            implicitHeight: 20
            anchors.verticalCenter: parent.verticalCenter
            onClicked: chip.pressed()
        }
    }
}
