import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// The memory of the app and the core, sampled while the tile is shown; a
// click asks the core to collect its garbage.
CommonCard {
    id: tile

    readonly property var _shown: DashboardModel.trafficShow(DashboardModel.memory)

    objectName: "memoryInfo"
    infoLabel: AppLocalizations.memoryInfo
    infoIcon: "memory"
    implicitHeight: DashboardModel.widgetHeight(1, Theme.textScale)
    tapAction: () => sampler.requestGc()

    MemorySampler {
        id: sampler
    }

    // The body fills the card's content area, so its own size never feeds
    // back into the card's.
    Item {
        anchors.fill: parent
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 16 * Theme.apFactor
            spacing: 8
            Text {
                objectName: "memoryValue"
                text: tile._shown.value
                font.pixelSize: 15 * Theme.textScale
                color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
            }
            Text {
                objectName: "memoryUnit"
                text: tile._shown.unit
                font.pixelSize: 15 * Theme.textScale
                color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
            }
        }
    }
}
