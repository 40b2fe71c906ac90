import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// One provider as a list row: its name, its age and entry count, its
// source's usage, and the chips that load it from a file or (a provider
// with a URL) from its source again, a spinner in Sync's place while it
// refreshes.
Item {
    id: item
    objectName: "providerItem"

    required property var provider
    signal syncRequested()
    signal uploadRequested()

    readonly property bool _hasUsage: Object.keys(provider.subscriptionInfo).length > 0

    implicitHeight: column.implicitHeight + 24

    Column {
        id: column
        x: 16
        y: 12
        width: item.width - 32
        spacing: 6
        Text {
            objectName: "providerName"
            width: parent.width
            text: item.provider.name
            elide: Text.ElideRight
            font.pixelSize: 16 * Theme.textScale
            color: Theme.colorScheme.onSurface
        }
        Text {
            objectName: "providerDesc"
            visible: item.provider.desc.length > 0
            width: parent.width
            text: item.provider.desc
            elide: Text.ElideRight
            font.pixelSize: 13 * Theme.textScale
            color: Theme.colorScheme.onSurfaceVariant
        }
        SubscriptionInfoView {
            visible: item._hasUsage
            width: parent.width
            subscriptionInfo: item._hasUsage ? item.provider.subscriptionInfo : undefined
        }
        Row {
            spacing: 8
            topPadding: 2
            CommonChip {
                objectName: "providerUploadChip"
                label: AppLocalizations.upload
                avatar: "\ue2c6"
                onPressed: item.uploadRequested()
            }
            CommonChip {
                objectName: "providerSyncChip"
                visible: item.provider.canSync && !item.provider.isUpdating
                label: AppLocalizations.sync
                avatar: "\ue627"
                onPressed: item.syncRequested()
            }
            Item {
                visible: item.provider.canSync && item.provider.isUpdating
                width: 32
                height: 32
                CommonCircleLoading {
                    objectName: "providerSpinner"
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                }
            }
        }
    }
}
