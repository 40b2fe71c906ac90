import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The way to the deeper engine settings: network, DNS, the app's added
// rules and the override scripts, each opened beside it (pushed in a narrow
// window).
AdaptiveSheetScaffold {
    id: view
    objectName: "advancedConfigView"

    readonly property DnsSettings dns: DnsSettings {}

    function sideOpen(page) {
        return { kind: "open", page: page, maxWidth: 760, blur: false, forcePage: false };
    }

    title: AppLocalizations.advancedConfig

    Flickable {
        anchors.fill: parent
        contentHeight: rows.implicitHeight
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        ListSection {
            id: rows
            width: parent.width
            isFirst: true

            SettingItem {
                objectName: "networkItem"
                glyph: "vpn_key"
                title: AppLocalizations.network
                subtitle: AppLocalizations.networkDesc
                delegate: view.sideOpen(networkPage)
            }
            SettingItem {
                objectName: "dnsItem"
                glyph: "dns"
                title: view.dns.fixedTitles.dns
                subtitle: AppLocalizations.dnsDesc
                delegate: view.sideOpen(dnsPage)
            }
            SettingItem {
                objectName: "addedRulesItem"
                glyph: "rule"
                title: AppLocalizations.addedRules
                subtitle: AppLocalizations.controlGlobalAddedRules
                delegate: view.sideOpen(rulesPage)
            }
            SettingItem {
                objectName: "scriptsItem"
                glyph: "code"
                title: AppLocalizations.script
                subtitle: AppLocalizations.overrideScript
                delegate: view.sideOpen(scriptsPage)
            }
        }
    }

    Component {
        id: networkPage
        NetworkView {}
    }
    Component {
        id: dnsPage
        DnsView {}
    }
    Component {
        id: rulesPage
        AddedRulesView {}
    }
    Component {
        id: scriptsPage
        ScriptsView {}
    }
}
