import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// The public address found by the app's IP check, with its country's flag;
// a spinner while a check runs without a result, "timeout" after a check
// in which every service failed.
CommonCard {
    id: tile

    readonly property var _state: DashboardModel.detection
    readonly property string _form: _state.hasResult ? "result" : _state.isLoading ? "loading" : "timeout"

    objectName: "networkDetection"
    implicitHeight: DashboardModel.widgetHeight(1, Theme.textScale)

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 16 * Theme.apFactor
        anchors.rightMargin: 8 * Theme.apFactor
        anchors.bottomMargin: 12 * Theme.apFactor
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: titleMetrics.height + 16
            spacing: 0
            Text {
                objectName: "flag"
                visible: tile._state.hasResult
                text: tile._state.hasResult ? tile._state.flag : ""
                font.family: "Twemoji"
                font.pixelSize: 16 * Theme.textScale
                color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
            }
            CommonIcon {
                objectName: "networkIcon"
                visible: !tile._state.hasResult
                glyph: "network_check"
                size: 20
                color: Theme.colorScheme.onSurfaceVariant
            }
            Item {
                implicitWidth: 8
            }
            TooltipText {
                Layout.fillWidth: true
                text: AppLocalizations.networkDetection
                font.pixelSize: 14 * Theme.textScale
                font.weight: Font.Medium
                color: Theme.colorScheme.onSurfaceVariant
            }
            Item {
                implicitWidth: 2
            }
            CommonIconButton {
                objectName: "detectionInfo"
                glyph: "info"
                iconSize: 16 * Theme.apFactor
                implicitWidth: iconSize + 16
                implicitHeight: implicitWidth
                onClicked: Sheets.showCommonDialog(Sheets.messageDialog, tile, {
                        text: AppLocalizations.detectionTip,
                        cancelable: false
                    })
            }
            TextMetrics {
                id: titleMetrics
                font.pixelSize: 16 * Theme.textScale
                text: "M"
            }
        }
        Item {
            Layout.fillHeight: true
        }
        FadeThroughBox {
            Layout.fillWidth: true
            Layout.preferredHeight: 22
            key: tile._form + (tile._state.ip || "")
            sourceComponent: tile._form === "result" ? ipText : tile._form === "loading" ? spinner : timeout
        }
    }
    Component {
        id: ipText
        TooltipText {
            objectName: "detectedIp"
            text: DashboardModel.detectedIp
            font.pixelSize: 15 * Theme.textScale
            color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
        }
    }
    Component {
        id: spinner
        Item {
            objectName: "detectionSpinner"
            width: 20
            height: 20
            CommonCircleLoading {
                anchors.fill: parent
                anchors.margins: 2
            }
        }
    }
    Component {
        id: timeout
        Text {
            objectName: "detectionTimeout"
            text: DashboardModel.timeoutLabel
            font.pixelSize: 15 * Theme.textScale
            color: "red"
        }
    }
}
