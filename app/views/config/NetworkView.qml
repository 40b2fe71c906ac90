import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The network settings: the system proxy with its bypass list, then TUN
// with the automatic system DNS and the stack. Every change is written at once.
AdaptiveSheetScaffold {
    id: view
    objectName: "networkView"

    readonly property NetworkSettings settings: NetworkSettings {}
    readonly property var write: (name, value) => view.settings.write(name, value)

    title: AppLocalizations.network

    Flickable {
        anchors.fill: parent
        contentHeight: sections.implicitHeight
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: sections
            width: parent.width

            ListSection {
                isFirst: true
                title: AppLocalizations.system
                Repeater {
                    model: [
                        { name: "systemProxy", kind: "switch", title: AppLocalizations.systemProxy,
                          subtitle: AppLocalizations.systemProxyDesc },
                        { name: "bypassDomain", kind: "list", title: AppLocalizations.bypassDomain,
                          subtitle: AppLocalizations.bypassDomainDesc }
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
                title: AppLocalizations.options
                Repeater {
                    model: [
                        { name: "tun", kind: "switch", title: AppLocalizations.tun, subtitle: AppLocalizations.tunDesc },
                        { name: "autoSetSystemDns", kind: "switch", title: AppLocalizations.autoSetSystemDns },
                        { name: "stack", kind: "options", title: AppLocalizations.stackMode, showValue: true,
                          options: view.settings.stacks }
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
}
