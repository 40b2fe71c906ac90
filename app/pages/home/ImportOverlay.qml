import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n

// While the account's subscription is imported: a translucent black layer
// that takes every pointer input, with a card holding a spinner and the
// "importing" text.
Rectangle {
    id: overlay

    property bool shown: false

    objectName: "importOverlay"
    visible: shown
    color: Qt.rgba(0, 0, 0, 0.46)

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        preventStealing: true
        onWheel: wheel => wheel.accepted = true
    }

    Rectangle {
        anchors.centerIn: parent
        width: content.implicitWidth + 48
        height: content.implicitHeight + 48
        radius: 16
        color: Theme.colorScheme.surfaceContainerHigh
        Column {
            id: content
            anchors.centerIn: parent
            spacing: 16
            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                running: overlay.shown
            }
            Text {
                objectName: "importingText"
                anchors.horizontalCenter: parent.horizontalCenter
                text: AppLocalizations.importingSubscribe
                color: Theme.colorScheme.onSurface
                font.pixelSize: 14 * Theme.textScale
            }
        }
    }
}
