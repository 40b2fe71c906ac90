import QtQuick
import Norvane.Widgets
import Norvane.L10n

// What both layouts show while no group is shown: "No proxy" under the
// empty-proxies picture.
NullStatus {
    objectName: "proxiesEmpty"
    label: AppLocalizations.noProxy
    illustration: Component {
        ProxyEmptyIllustration {}
    }
}
