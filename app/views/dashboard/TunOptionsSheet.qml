import QtQuick
import Norvane.L10n
import Norvane.Dashboard

// The TUN options: the TUN switch, the system DNS and the stack.
OptionsSheet {
    objectName: "tunOptions"
    title: AppLocalizations.tun
    rows: ["TUNItem", "AutoSetSystemDnsItem", "TunStackItem"]
}
