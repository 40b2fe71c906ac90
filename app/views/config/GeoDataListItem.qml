import QtQuick
import Norvane.Theme
import Norvane.Widgets

// One geo data file: its label; with an address, the local copy's size and
// age, the address, and the edit and sync actions (a spinner while the
// core downloads it).
Item {
    id: item

    property var row: ({})
    readonly property bool hasUrl: (row.url || "").length > 0
    signal syncRequested()
    signal editRequested()

    implicitHeight: column.implicitHeight + 24

    Column {
        id: column
        x: 16
        y: 12
        width: parent.width - 32
        spacing: 4

        Text {
            objectName: "geoTitle"
            width: parent.width
            text: item.row.label || ""
            font.pixelSize: 16 * Theme.textScale
            color: Theme.colorScheme.onSurface
        }
        Text {
            objectName: "geoFileLine"
            visible: item.hasUrl
            width: parent.width
            // An empty line of the same height while there is no file.
            text: item.row.fileDesc || " "
            font.pixelSize: 14 * Theme.textScale
            color: Theme.colorScheme.onSurfaceVariant
        }
        Text {
            objectName: "geoUrl"
            visible: item.hasUrl
            width: parent.width
            text: item.row.url || ""
            wrapMode: Text.WrapAnywhere
            font.pixelSize: 12 * Theme.textScale
            color: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.7)
        }
        Row {
            visible: item.hasUrl
            topPadding: 4
            spacing: 8
            CommonChip {
                objectName: "geoEditChip"
                width: Math.ceil(implicitWidth)
                avatar: "edit"
                label: AppLocalizations.edit
                onPressed: item.editRequested()
            }
            Item {
                width: Math.max(syncChip.implicitWidth, 32)
                height: 32
                CommonChip {
                    id: syncChip
                    objectName: "geoSyncChip"
                    width: Math.ceil(implicitWidth)
                    visible: !item.row.busy
                    avatar: "sync"
                    label: AppLocalizations.sync
                    onPressed: item.syncRequested()
                }
                CommonCircleLoading {
                    objectName: "geoSpinner"
                    visible: item.row.busy === true
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                }
            }
        }
    }
}
