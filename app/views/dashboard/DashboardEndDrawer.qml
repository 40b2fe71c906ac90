import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Dashboard

// The dashboard's quick settings: seven feature cards (TUN, system proxy,
// intranet IP, bypass mode, added rules, override script, landing proxy) in
// a grid of one or two columns.
Item {
    id: drawer

    property string type: "sideSheet"
    readonly property var _grid: DashboardModel.drawerGrid(width, Theme.textScale)

    // The bypass-mode switch: turning it on asks first and needs the
    // remote configuration's campus hosts; either way a rebuild follows.
    function setBypassMode(on) {
        if (!on) {
            DashboardModel.setBypassMode(false);
            AppController.setupTravineConfigDebounce();
            return;
        }
        Sheets.showCommonDialog(Sheets.messageDialog, drawer, {
            title: AppLocalizations.bypassMode,
            text: DashboardModel.warningMarkup(AppLocalizations.passthroughWarning)
        }, confirmed => {
            if (confirmed !== true)
                return;
            if (DashboardModel.campusHosts.length === 0) {
                AppController.showNotifier(AppLocalizations.tip + "：" + AppLocalizations.noCloudHostsConfig);
                return;
            }
            DashboardModel.setBypassMode(true);
            AppController.setupTravineConfigDebounce();
        });
    }

    // A management card's page (by its QML file), then `after`.
    function openPage(source, maxWidth, after) {
        if (source.length === 0)
            return;
        const component = Qt.createComponent(source);
        Sheets.showExtend(drawer, component, { maxWidth: maxWidth }, () => {
            if (after)
                after();
        });
    }

    objectName: "dashboardEndDrawer"
    implicitWidth: DashboardModel.drawerWidth(Window.width)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 8
            Layout.topMargin: 12
            Text {
                Layout.fillWidth: true
                text: AppLocalizations.options
                font.pixelSize: 22 * Theme.textScale
                font.bold: true
                elide: Text.ElideRight
                color: Theme.colorScheme.onSurface
            }
            CommonIconButton {
                objectName: "drawerClose"
                glyph: "close"
                onClicked: BaseNavigator.pop(drawer)
            }
        }
        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: grid.height + 40
            GridLayout {
                id: grid
                objectName: "drawerGrid"
                x: 20
                y: 20
                width: scroller.width - 40
                columns: drawer._grid.columns
                rowSpacing: 16
                columnSpacing: 16

                FeatureCard {
                    objectName: "tunCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: drawer._grid.cellHeight
                    kind: "toggle"
                    icon: "stacked_line_chart"
                    title: AppLocalizations.tun
                    active: DashboardModel.tunEnable
                    tapHandler: () => DashboardUi.showTunOptions(drawer)
                    action: Component {
                        Switch {
                            objectName: "tunSwitch"
                            checked: DashboardModel.tunEnable
                            hoverEnabled: false
                            onToggled: {
                                const on = checked;
                                checked = Qt.binding(() => DashboardModel.tunEnable);
                                DashboardModel.tunEnable = on;
                            }
                        }
                    }
                }
                FeatureCard {
                    objectName: "systemProxyCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: drawer._grid.cellHeight
                    kind: "toggle"
                    icon: "shuffle"
                    title: AppLocalizations.systemProxy
                    active: DashboardModel.systemProxy
                    tapHandler: () => DashboardUi.showSystemProxyOptions(drawer)
                    action: Component {
                        Switch {
                            objectName: "systemProxySwitch"
                            checked: DashboardModel.systemProxy
                            hoverEnabled: false
                            onToggled: {
                                const on = checked;
                                checked = Qt.binding(() => DashboardModel.systemProxy);
                                DashboardModel.systemProxy = on;
                            }
                        }
                    }
                }
                FeatureCard {
                    objectName: "localIpCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: drawer._grid.cellHeight
                    kind: "info"
                    icon: "computer"
                    title: AppLocalizations.intranetIP
                    summary: DashboardModel.localIp === undefined ? DashboardModel.loopbackAddress : DashboardModel.localIp
                }
                FeatureCard {
                    objectName: "bypassModeCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: drawer._grid.cellHeight
                    kind: "toggle"
                    icon: "school"
                    title: AppLocalizations.bypassMode
                    active: DashboardModel.bypassMode
                    action: Component {
                        Switch {
                            objectName: "bypassSwitch"
                            checked: DashboardModel.bypassMode
                            hoverEnabled: false
                            onToggled: {
                                const wanted = checked;
                                checked = Qt.binding(() => DashboardModel.bypassMode);
                                drawer.setBypassMode(wanted);
                            }
                        }
                    }
                }
                FeatureCard {
                    objectName: "addedRulesCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: drawer._grid.cellHeight
                    kind: "management"
                    icon: "rule_folder"
                    title: AppLocalizations.addedRules
                    summary: DashboardModel.rulesCount + AppLocalizations.entries
                    tapHandler: () => drawer.openPage(DashboardModel.viewSource("AddedRulesView"), 480)
                }
                FeatureCard {
                    objectName: "overrideScriptCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: drawer._grid.cellHeight
                    kind: "management"
                    icon: "rocket_launch"
                    title: AppLocalizations.overrideScript
                    summary: DashboardModel.scriptsCount + AppLocalizations.entries
                    tapHandler: () => drawer.openPage(DashboardModel.viewSource("ScriptsView"), 440)
                }
                FeatureCard {
                    id: landingCard
                    readonly property var _store: DashboardModel.landingProxy
                    objectName: "landingProxyCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: drawer._grid.cellHeight
                    kind: "management"
                    icon: "alt_route"
                    title: AppLocalizations.landingProxy
                    loading: _store.loading === true
                    summary: _store.failed === true ? AppLocalizations.configLoadFailed : (_store.name || AppLocalizations.none)
                    tapHandler: () => drawer.openPage(DashboardModel.viewSource("LandingProxyView"), 440, () => DashboardModel.reloadLandingProxy(true))
                }
            }
        }
    }
}
