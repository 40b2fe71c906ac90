import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// Under the start button: the run time and the latest rates while running,
// "Start Connection" otherwise; its height stays that of the taller form,
// and the two cross-fade over 300 ms.
Item {
    id: status

    property bool running: false
    readonly property var _scheme: Theme.colorScheme

    implicitHeight: Math.ceil(Math.max(timerMetrics.height + 8 + Math.max(rateMetrics.height, 14), labelMetrics.height))

    TextMetrics {
        id: timerMetrics
        font: timer.font
        text: "00:00:00"
    }
    TextMetrics {
        id: rateMetrics
        font.pixelSize: 12 * Theme.textScale
        font.bold: true
        text: "0 KB/s"
    }
    TextMetrics {
        id: labelMetrics
        font: label.font
        text: AppLocalizations.startConnection
    }

    Column {
        id: runningForm
        objectName: "runningStatus"
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        opacity: status.running ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: Kit.motionDuration(300); easing.type: status.running ? Easing.OutCubic : Easing.InCubic }
        }
        Text {
            id: timer
            objectName: "runTime"
            anchors.horizontalCenter: parent.horizontalCenter
            text: DashboardModel.runTimeText
            font: Kit.toJetBrainsMono(Qt.font({
                pixelSize: 24 * Theme.textScale,
                bold: true
            }))
            color: status._scheme.onSurface
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 4
            CommonIcon {
                glyph: "arrow_downward"
                size: 14
                color: status._scheme.primary
            }
            Text {
                objectName: "downRate"
                text: DashboardModel.downRate
                font.pixelSize: 12 * Theme.textScale
                font.bold: true
                color: status._scheme.onSurfaceVariant
            }
            Item {
                width: 4
                height: 1
            }
            CommonIcon {
                glyph: "arrow_upward"
                size: 14
                color: "#FF5252"
            }
            Text {
                objectName: "upRate"
                text: DashboardModel.upRate
                font.pixelSize: 12 * Theme.textScale
                font.bold: true
                color: status._scheme.onSurfaceVariant
            }
        }
    }

    Text {
        id: label
        objectName: "startConnection"
        anchors.centerIn: parent
        text: AppLocalizations.startConnection
        font.pixelSize: 16 * Theme.textScale
        font.bold: true
        color: status._scheme.onSurface
        opacity: status.running ? 0 : 1
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: Kit.motionDuration(300); easing.type: status.running ? Easing.InCubic : Easing.OutCubic }
        }
    }
}
