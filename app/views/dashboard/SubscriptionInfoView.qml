import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Dashboard

// A subscription's usage under a profile or a provider: a bar of used over
// total and one line "used / total · expiry". Nothing without a record or
// a total.
Column {
    id: view

    // {upload, download, total, expire} or undefined.
    property var subscriptionInfo
    readonly property var _usage: DashboardModel.subscriptionUsage(subscriptionInfo, AppLocalizations.infiniteTime)
    readonly property bool _shown: _usage.line !== undefined

    objectName: "subscriptionInfoView"
    spacing: 0

    ProgressBar {
        id: bar
        objectName: "usageBar"
        visible: view._shown
        width: parent.width
        height: 6
        value: view._shown ? view._usage.progress : 0
        background: Rectangle {
            radius: 3
            color: Qt.rgba(Theme.colorScheme.primary.r, Theme.colorScheme.primary.g, Theme.colorScheme.primary.b, 38 / 255)
        }
        contentItem: Item {
            Rectangle {
                width: bar.visualPosition * parent.width
                height: parent.height
                radius: 3
                color: Theme.colorScheme.primary
            }
        }
    }
    Item {
        visible: view._shown
        width: 1
        height: 8
    }
    Text {
        objectName: "usageLine"
        visible: view._shown
        width: parent.width
        text: view._shown ? view._usage.line : ""
        font.pixelSize: 12 * Theme.textScale
        font.weight: Font.Medium
        elide: Text.ElideRight
        color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
    }
    Item {
        visible: view._shown
        width: 1
        height: 4
    }
}
