import QtQuick
import Norvane.L10n
import Norvane.Dashboard

// The system-proxy options: the switch and the bypassed domains.
OptionsSheet {
    objectName: "systemProxyOptions"
    title: AppLocalizations.systemProxy
    rows: ["SystemProxyItem", "BypassDomainItem"]
}
