import QtQuick
import Norvane.Dashboard

// The VPN tile: its switch is the VPN setting; a click opens the VPN options.
SwitchTile {
    objectName: "vpnButton"
    title: DashboardModel.vpnLabel
    glyph: "stacked_line_chart"
    isOn: DashboardModel.vpnEnable
    onSwitched: on => DashboardModel.vpnEnable = on
    onOpenOptions: DashboardUi.showVpnOptions(this)
}
