import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets

// Shown while the client runs on its cached panel configuration.
Rectangle {
    objectName: "offlineModeBanner"
    implicitHeight: row.implicitHeight + 24
    radius: 12
    color: Theme.colorScheme.errorContainer

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32
        spacing: 12
        CommonIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: "cloud_off"
            size: 22
            color: Theme.colorScheme.onErrorContainer
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 34
            text: AppLocalizations.offlineModeUsingCachedNodes
            wrapMode: Text.Wrap
            font.pixelSize: 14 * Theme.textScale
            font.bold: true
            color: Theme.colorScheme.onErrorContainer
        }
    }
}
