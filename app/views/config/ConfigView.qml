import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The basic engine settings: one row per option, each writing its value at
// once; the five listener ports edited together in the port dialog.
AdaptiveSheetScaffold {
    id: view
    objectName: "configView"

    readonly property EngineSettings settings: EngineSettings {}

    title: AppLocalizations.basicConfig

    Flickable {
        anchors.fill: parent
        contentHeight: rows.implicitHeight
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        ListSection {
            id: rows
            width: parent.width

            SettingItem {
                objectName: "logLevelItem"
                glyph: "info"
                title: AppLocalizations.logLevel
                subtitle: view.settings.logLevel
                delegate: ({
                        kind: "options",
                        title: AppLocalizations.logLevel,
                        options: view.settings.logLevels,
                        value: view.settings.logLevel,
                        onChanged: level => {
                            if (level !== undefined && level !== null)
                                view.settings.logLevel = level;
                        }
                    })
            }
            SettingItem {
                objectName: "keepAliveIntervalItem"
                glyph: "timer"
                title: AppLocalizations.keepAliveIntervalDesc
                subtitle: view.settings.keepAliveInterval + " " + AppLocalizations.seconds
                delegate: ({
                        kind: "input",
                        title: AppLocalizations.keepAliveIntervalDesc,
                        value: view.settings.keepAliveInterval,
                        suffixText: AppLocalizations.seconds,
                        resetValue: "30",
                        validator: text => view.settings.intervalError(text),
                        onChanged: text => {
                            if (text !== undefined && text !== null)
                                view.settings.writeKeepAliveInterval(text);
                        }
                    })
            }
            SettingItem {
                objectName: "testUrlItem"
                glyph: "network_check"
                title: AppLocalizations.testUrl
                subtitle: view.settings.testUrl
                delegate: ({
                        kind: "input",
                        title: AppLocalizations.testUrl,
                        value: view.settings.testUrl,
                        resetValue: view.settings.defaultTestUrl,
                        validator: text => view.settings.testUrlError(text),
                        onChanged: text => {
                            if (text !== undefined && text !== null)
                                view.settings.writeTestUrl(text);
                        }
                    })
            }
            SettingItem {
                id: portItem
                objectName: "portItem"
                glyph: "lan"
                title: AppLocalizations.port
                subtitle: view.settings.ports[0]
                tapAction: () => Sheets.showCommonInputDialog(portDialog, portItem, { settings: view.settings }, undefined)
            }
            SettingItem {
                objectName: "hostsItem"
                glyph: "view_list"
                title: view.settings.hostsTitle // qmllint disable unqualified
                subtitle: AppLocalizations.hostsDesc
                delegate: ({
                        kind: "open",
                        page: hostsPage,
                        blur: true,
                        forcePage: true,
                        onChanged: entries => {
                            if (entries !== undefined && entries !== null)
                                view.settings.writeHosts(entries);
                        }
                    })
            }
            SettingItem {
                objectName: "ipv6Item"
                glyph: "looks_6"
                title: view.settings.ipv6Title
                subtitle: AppLocalizations.ipv6Desc
                delegate: ({ kind: "switch", value: view.settings.ipv6, onChanged: on => view.settings.ipv6 = on })
            }
            SettingItem {
                objectName: "allowLanItem"
                glyph: "device_hub"
                title: AppLocalizations.allowLan
                subtitle: AppLocalizations.allowLanDesc
                delegate: ({ kind: "switch", value: view.settings.allowLan, onChanged: on => view.settings.allowLan = on })
            }
            SettingItem {
                objectName: "unifiedDelayItem"
                glyph: "compress"
                title: AppLocalizations.unifiedDelay
                subtitle: AppLocalizations.unifiedDelayDesc
                delegate: ({ kind: "switch", value: view.settings.unifiedDelay, onChanged: on => view.settings.unifiedDelay = on })
            }
            SettingItem {
                objectName: "appendSystemDnsItem"
                glyph: "dns"
                title: AppLocalizations.appendSystemDns
                subtitle: AppLocalizations.appendSystemDnsTip
                delegate: ({ kind: "switch", value: view.settings.appendSystemDns, onChanged: on => view.settings.appendSystemDns = on })
            }
            SettingItem {
                objectName: "findProcessItem"
                glyph: "polymer"
                title: AppLocalizations.findProcessMode
                subtitle: AppLocalizations.findProcessModeDesc
                delegate: ({ kind: "switch", value: view.settings.findProcess, onChanged: on => view.settings.findProcess = on })
            }
            SettingItem {
                objectName: "tcpConcurrentItem"
                glyph: "double_arrow"
                title: AppLocalizations.tcpConcurrent
                subtitle: AppLocalizations.tcpConcurrentDesc
                delegate: ({ kind: "switch", value: view.settings.tcpConcurrent, onChanged: on => view.settings.tcpConcurrent = on })
            }
            SettingItem {
                objectName: "geodataLoaderItem"
                glyph: "memory"
                title: AppLocalizations.geodataLoader
                subtitle: AppLocalizations.geodataLoaderDesc
                delegate: ({ kind: "switch", value: view.settings.geodataLowMemory, onChanged: on => view.settings.geodataLowMemory = on })
            }
            SettingItem {
                objectName: "externalControllerItem"
                glyph: "api"
                title: AppLocalizations.externalController
                subtitle: AppLocalizations.externalControllerDesc
                delegate: ({ kind: "switch", value: view.settings.externalController, onChanged: on => view.settings.externalController = on })
            }
        }
    }

    Component {
        id: portDialog
        PortDialog {}
    }
    Component {
        id: hostsPage
        MapInputPage {
            objectName: "hostsPage"
            title: view.settings.hostsTitle // qmllint disable unqualified
            map: view.settings.hosts // qmllint disable unqualified
        }
    }
}
