import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// The network speed: a line chart of the recent samples (two zero points
// first, so the baseline stays in the scale) and the latest rates.
CommonCard {
    id: tile

    objectName: "networkSpeed"
    infoLabel: AppLocalizations.networkSpeed
    infoIcon: "speed"
    implicitHeight: DashboardModel.widgetHeight(2, Theme.textScale)

    LineChart {
        objectName: "speedChart"
        anchors.fill: parent
        anchors.topMargin: 16
        color: Theme.colorScheme.primary
        duration: 0
        points: DashboardModel.speedPoints
    }

    Text {
        objectName: "speedText"
        parent: tile
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 20 * Theme.apFactor - height / 2
        text: DashboardModel.speedText
        font.pixelSize: 12 * Theme.textScale
        color: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.8)
    }
}
