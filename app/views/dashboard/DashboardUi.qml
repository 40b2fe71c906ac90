pragma Singleton
import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// The dashboard's option sheets: TUN, system proxy and VPN.
QtObject {
    // Each sheet's file is made when it is first shown: the sheets import
    // this module, whose singleton this is, so a static reference to them
    // would be a cycle.
    function showTunOptions(context) {
        Sheets.showSheet(Qt.createComponent("TunOptionsSheet.qml"), context, {}, undefined);
    }
    function showSystemProxyOptions(context) {
        Sheets.showSheet(Qt.createComponent("SystemProxyOptionsSheet.qml"), context, {}, undefined);
    }
    function showVpnOptions(context) {
        Sheets.showSheet(Qt.createComponent("VpnOptionsSheet.qml"), context, {}, undefined);
    }
}
