import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The DNS settings: the override switch, then the DNS section of the
// engine overrides and its fallback filter. Nothing is hidden or disabled
// by another setting; every change is written at once. The reset action
// puts the whole DNS section back to its defaults.
AdaptiveSheetScaffold {
    id: view
    objectName: "dnsView"

    readonly property DnsSettings settings: DnsSettings {
        onRefused: message => Sheets.showCommonDialog(refusal, view, { text: message }, undefined)
    }
    readonly property var write: (name, value) => view.settings.write(name, value)

    title: view.settings.fixedTitles.dns
    actions: [
        CommonIconButton {
            objectName: "dnsResetButton"
            glyph: "\ue042"
            ToolTip.visible: hovered
            ToolTip.text: AppLocalizations.reset
            onClicked: Sheets.showCommonDialog(resetQuestion, view, { title: AppLocalizations.reset, text: AppLocalizations.resetTip }, answer => {
                if (answer === true)
                    view.settings.reset();
            })
        }
    ]

    Flickable {
        anchors.fill: parent
        contentHeight: sections.implicitHeight
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: sections
            width: parent.width

            ValueRow {
                entry: ({ name: "overrideDns", kind: "switch", title: AppLocalizations.overrideDns,
                         subtitle: AppLocalizations.overrideDnsDesc })
                values: view.settings.values
                write: view.write
            }
            ListSection {
                title: AppLocalizations.options
                Repeater {
                    model: [
                        { name: "enable", kind: "switch", title: AppLocalizations.status,
                          subtitle: AppLocalizations.statusDesc },
                        { name: "listen", kind: "input", title: AppLocalizations.listen, showValue: true,
                          check: text => view.settings.fieldError("listen", text) },
                        { name: "useHosts", kind: "switch", title: AppLocalizations.useHosts },
                        { name: "useSystemHosts", kind: "switch", title: AppLocalizations.useSystemHosts },
                        { name: "ipv6", kind: "switch", title: view.settings.fixedTitles.ipv6 },
                        { name: "respectRules", kind: "switch", title: AppLocalizations.respectRules,
                          subtitle: AppLocalizations.respectRulesDesc },
                        { name: "preferH3", kind: "switch", title: view.settings.fixedTitles.preferH3, subtitle: AppLocalizations.preferH3Desc },
                        { name: "enhancedMode", kind: "options", title: AppLocalizations.dnsMode, showValue: true,
                          options: view.settings.modes },
                        { name: "fakeIpRange", kind: "input", title: AppLocalizations.fakeipRange, showValue: true },
                        { name: "fakeIpFilter", kind: "list", title: AppLocalizations.fakeipFilter },
                        { name: "defaultNameserver", kind: "list", title: AppLocalizations.defaultNameserver,
                          subtitle: AppLocalizations.defaultNameserverDesc },
                        { name: "nameserverPolicy", kind: "map", title: AppLocalizations.nameserverPolicy,
                          subtitle: AppLocalizations.nameserverPolicyDesc },
                        { name: "nameserver", kind: "list", title: AppLocalizations.nameserver,
                          subtitle: AppLocalizations.nameserverDesc },
                        { name: "fallback", kind: "list", title: AppLocalizations.fallback,
                          subtitle: AppLocalizations.fallbackDesc },
                        { name: "proxyServerNameserver", kind: "list", title: AppLocalizations.proxyNameserver,
                          subtitle: AppLocalizations.proxyNameserverDesc }
                    ]
                    ValueRow {
                        required property var modelData
                        entry: modelData
                        values: view.settings.values
                        write: view.write
                    }
                }
            }
            ListSection {
                title: AppLocalizations.fallbackFilter
                Repeater {
                    model: [
                        { name: "geoip", kind: "switch", title: view.settings.fixedTitles.geoip },
                        { name: "geoipCode", kind: "input", title: AppLocalizations.geoipCode, showValue: true },
                        { name: "geosite", kind: "list", title: view.settings.fixedTitles.geosite },
                        { name: "ipcidr", kind: "list", title: AppLocalizations.ipcidr },
                        { name: "domain", kind: "list", title: AppLocalizations.domain }
                    ]
                    ValueRow {
                        required property var modelData
                        entry: modelData
                        values: view.settings.values
                        write: view.write
                    }
                }
            }
        }
    }

    Component {
        id: resetQuestion
        MessageDialog {}
    }
    Component {
        id: refusal
        MessageDialog {
            cancelable: false
        }
    }
}
