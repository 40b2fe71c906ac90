import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Dashboard

// The dashboard's app-bar title: a pill as wide as its content, centred in
// the title's height, with a badge coloured by the core's status, the
// status text from 380 wide and the version from 520; a tap restarts the
// core after asking, except while it is connecting.
Item {
    implicitWidth: pill.implicitWidth
    implicitHeight: pill.implicitHeight

    AbstractButton {
        id: pill

        readonly property string status: DashboardModel.coreStatus
        readonly property real _windowWidth: Window.width
        readonly property color badgeColor: status === "connected" ? Theme.colorScheme.primary : status === "disconnected" ? Theme.colorScheme.error : "orange"

        function coreStatusText(status) {
            if (status === "connected")
                return AppLocalizations.connected;
            if (status === "disconnected")
                return AppLocalizations.disconnected;
            return AppLocalizations.connecting;
        }

        function handleConnection() {
            const status = DashboardModel.coreStatus;
            if (status === "connecting")
                return;
            Sheets.showCommonDialog(Sheets.messageDialog, pill, {
                text: status === "connected" ? AppLocalizations.forceRestartCoreTip : AppLocalizations.restartCoreTip
            }, confirmed => {
                if (confirmed === true)
                    AppController.restartCore();
            });
        }

        objectName: "coreStatusPill"
        enabled: status !== "connecting"
        hoverEnabled: true
        ToolTip.visible: hovered
        ToolTip.text: AppLocalizations.coreStatus
        onClicked: handleConnection()
        padding: 6
        rightPadding: 12
        background: Rectangle {
            radius: height / 2
            color: pill.hovered ? Theme.opacity10(Theme.colorScheme.onSurface) : Theme.colorScheme.surfaceContainer
        }
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, parent.width)
        height: implicitHeight
        contentItem: Row {
            spacing: 8
            Rectangle {
                objectName: "coreStatusBadge"
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                radius: 12
                color: pill.badgeColor
                CommonIcon {
                    anchors.centerIn: parent
                    glyph: pill.status === "connected" ? "check" : pill.status === "disconnected" ? "close" : "sync"
                    size: 16
                    color: "white"
                }
            }
            Text {
                objectName: "coreStatusText"
                visible: DashboardModel.showsStatusText(pill._windowWidth)
                anchors.verticalCenter: parent.verticalCenter
                text: pill.coreStatusText(pill.status)
                font.pixelSize: 14 * Theme.textScale
                font.bold: true
                elide: Text.ElideRight
                color: Theme.colorScheme.onSurface
            }
            Rectangle {
                visible: DashboardModel.showsVersion(pill._windowWidth)
                anchors.verticalCenter: parent.verticalCenter
                width: 1
                height: 14
                color: Theme.colorScheme.outlineVariant
            }
            Text {
                objectName: "coreVersion"
                visible: DashboardModel.showsVersion(pill._windowWidth)
                anchors.verticalCenter: parent.verticalCenter
                text: DashboardModel.versionText
                font.pixelSize: 12 * Theme.textScale
                color: Theme.colorScheme.onSurfaceVariant
            }
        }
    }
}
