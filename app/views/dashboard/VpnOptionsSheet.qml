import QtQuick
import Norvane.Dashboard

// The VPN options: the VPN switch, its system proxy and the stack.
OptionsSheet {
    objectName: "vpnOptions"
    title: DashboardModel.vpnLabel
    rows: ["VPNItem", "VpnSystemProxyItem", "TunStackItem"]
}
