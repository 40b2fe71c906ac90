import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// The traffic totals: a donut of upload and download (each plus one, so
// zero totals still draw two halves), a legend when it fits, and the two
// amounts with their units.
CommonCard {
    id: tile

    readonly property var _total: DashboardModel.totalTraffic
    readonly property color _upColor: DashboardModel.darken3PrimaryContainer(Theme.colorScheme)
    readonly property color _downColor: DashboardModel.darken2SecondaryContainer(Theme.colorScheme)

    objectName: "trafficUsage"
    infoLabel: AppLocalizations.trafficUsage
    infoIcon: "data_saver_off"
    implicitHeight: DashboardModel.widgetHeight(2, Theme.textScale)

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 12
        spacing: 8

        Item {
            id: upper
            Layout.fillWidth: true
            Layout.fillHeight: true
            DonutChart {
                id: donut
                objectName: "trafficDonut"
                width: Math.min(upper.height, upper.width)
                height: width
                duration: 300
                data: [{
                        value: tile._total.up + 1,
                        color: tile._upColor
                    }, {
                        value: tile._total.down + 1,
                        color: tile._downColor
                    }]
            }
            Column {
                id: legend
                objectName: "trafficLegend"
                readonly property real _widest: Math.max(upMetrics.advanceWidth, downMetrics.advanceWidth)
                visible: _widest + 24 <= upper.width - donut.width
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: donut.right
                anchors.leftMargin: 12
                spacing: 4
                TextMetrics {
                    id: upMetrics
                    font.pixelSize: 12 * Theme.textScale
                    text: AppLocalizations.upload
                }
                TextMetrics {
                    id: downMetrics
                    font.pixelSize: 12 * Theme.textScale
                    text: AppLocalizations.download
                }
                Repeater {
                    model: [{
                            label: AppLocalizations.upload,
                            color: tile._upColor
                        }, {
                            label: AppLocalizations.download,
                            color: tile._downColor
                        }]
                    Row {
                        required property var modelData
                        spacing: 4
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 20
                            height: 8
                            radius: 3
                            color: parent.modelData.color
                        }
                        Text {
                            text: parent.modelData.label
                            font.pixelSize: 12 * Theme.textScale
                            color: Theme.colorScheme.onSurface
                        }
                    }
                }
            }
        }

        Repeater {
            model: [{
                    glyph: "arrow_upward",
                    color: tile._upColor,
                    value: tile._total.upValue,
                    unit: tile._total.upUnit,
                    name: "upTotal"
                }, {
                    glyph: "arrow_downward",
                    color: tile._downColor,
                    value: tile._total.downValue,
                    unit: tile._total.downUnit,
                    name: "downTotal"
                }]
            RowLayout {
                required property var modelData
                objectName: modelData.name
                Layout.fillWidth: true
                spacing: 8
                CommonIcon {
                    glyph: parent.modelData.glyph
                    size: 14
                    color: parent.modelData.color
                }
                Text {
                    objectName: "amount"
                    Layout.fillWidth: true
                    text: parent.modelData.value
                    font.pixelSize: 12 * Theme.textScale
                    elide: Text.ElideRight
                    color: Theme.colorScheme.onSurface
                }
                Text {
                    objectName: "unit"
                    text: parent.modelData.unit
                    font.pixelSize: 12 * Theme.textScale
                    color: Kit.toLighter(Theme.colorScheme.onSurface)
                }
            }
        }
    }
}
