import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The panel's traffic records of the account: per record its date, the rate
// the node counted with, and the upload, download and total.
CommonScaffold {
    id: page

    objectName: "trafficDetailsPage"
    title: AppLocalizations.trafficDetails

    TrafficModel {
        id: model
    }
    Timer {
        interval: 0
        running: true
        onTriggered: model.load()
    }
    actions: [
        CommonIconButton {
            objectName: "trafficRefresh"
            glyph: "refresh"
            enabled: !model.loading
            onClicked: model.load()
        }
    ]

    PanelRefreshChrome {
        blocking: model.loading && !model.loadedOnce
        refreshing: model.loading && model.loadedOnce
    }
    PanelEmptyState {
        objectName: "trafficEmpty"
        anchors.fill: parent
        visible: model.loadedOnce && model.records.length === 0
        glyph: "donut_large"
        message: AppLocalizations.noData
        onRefresh: model.load()
    }
    PullToRefresh {
        flickable: list
        active: !model.loading
        onRefresh: model.load()
    }
    ListView {
        id: list
        anchors.fill: parent
        visible: model.records.length > 0
        anchors.margins: 16
        spacing: 12
        clip: true
        model: model.records
        // qmllint disable unqualified
        delegate: Rectangle {
            id: card
            required property var modelData
            objectName: "trafficCard"
            width: list.width
            height: 100
            radius: 16
            color: Theme.colorScheme.surfaceContainerLow
            border.color: Theme.colorScheme.outlineVariant
            Text {
                x: 16
                y: 14
                text: card.modelData.date
                font.bold: true
                color: Theme.colorScheme.onSurface
            }
            Rectangle {
                x: parent.width - width - 16
                y: 12
                width: rate.implicitWidth + 16
                height: 24
                radius: 12
                color: Theme.dark ? "#1B5E20" : "#E8F5E9"
                Text {
                    id: rate
                    objectName: "trafficRate"
                    anchors.centerIn: parent
                    text: AppLocalizations.speed + ": " + card.modelData.rate
                    font.pixelSize: 12 * Theme.textScale
                    color: Theme.dark ? "#C8E6C9" : "#1B5E20"
                }
            }
            Row {
                x: 16
                y: 46
                width: parent.width - 32
                Repeater {
                    model: [
                        { glyph: "upload", label: AppLocalizations.upload, value: card.modelData.upload, tint: "#43A047" },
                        { glyph: "download", label: AppLocalizations.download, value: card.modelData.download, tint: "#1E88E5" },
                        { glyph: "donut_large", label: AppLocalizations.orderTotal, value: card.modelData.total, tint: Theme.colorScheme.primary }
                    ]
                    delegate: Column {
                        id: column
                        required property var modelData
                        width: (card.width - 32) / 3
                        Row {
                            spacing: 4
                            CommonIcon {
                                glyph: column.modelData.glyph
                                size: 14
                                color: Theme.colorScheme.onSurfaceVariant
                            }
                            Text {
                                text: column.modelData.label
                                font.pixelSize: 12 * Theme.textScale
                                color: Theme.colorScheme.onSurfaceVariant
                            }
                        }
                        Text {
                            objectName: "trafficValue"
                            text: column.modelData.value
                            font.bold: true
                            color: column.modelData.tint
                        }
                    }
                }
            }
        }
        // qmllint enable unqualified
    }
}
