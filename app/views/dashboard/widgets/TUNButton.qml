import QtQuick
import Norvane.L10n
import Norvane.Dashboard

// The TUN tile: its switch is the TUN flag; a click opens the TUN options.
SwitchTile {
    objectName: "tunButton"
    title: AppLocalizations.tun
    glyph: "stacked_line_chart"
    isOn: DashboardModel.tunEnable
    onSwitched: on => DashboardModel.tunEnable = on
    onOpenOptions: DashboardUi.showTunOptions(this)
}
