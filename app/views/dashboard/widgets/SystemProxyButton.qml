import QtQuick
import Norvane.L10n
import Norvane.Dashboard

// The system-proxy tile: its switch is the system-proxy setting; a click
// opens the system-proxy options.
SwitchTile {
    objectName: "systemProxyButton"
    title: AppLocalizations.systemProxy
    glyph: "shuffle"
    compactSwitch: true
    isOn: DashboardModel.systemProxy
    onSwitched: on => DashboardModel.systemProxy = on
    onOpenOptions: DashboardUi.showSystemProxyOptions(this)
}
