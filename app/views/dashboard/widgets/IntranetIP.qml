import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// The machine's local address: a spinner while it is re-read, "No network"
// without one, else the address.
CommonCard {
    id: tile

    readonly property var _ip: DashboardModel.localIp

    objectName: "intranetIp"
    infoLabel: AppLocalizations.intranetIP
    infoIcon: "devices"
    implicitHeight: DashboardModel.widgetHeight(1, Theme.textScale)

    FadeThroughBox {
        anchors.fill: parent
        anchors.leftMargin: 16 * Theme.apFactor
        anchors.rightMargin: 16 * Theme.apFactor
        key: tile._ip === undefined ? "loading" : tile._ip
        sourceComponent: tile._ip === undefined ? spinner : address
    }
    Component {
        id: spinner
        CommonCircleLoading {
            objectName: "ipSpinner"
            width: 16
            height: 16
        }
    }
    Component {
        id: address
        TooltipText {
            objectName: "ipText"
            // A leaving address keeps no text once the address is re-read.
            text: DashboardModel.localIp === undefined ? "" : DashboardModel.localIp === "" ? AppLocalizations.noNetwork : DashboardModel.localIp
            font.pixelSize: 15 * Theme.textScale
            color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
        }
    }
}
