import QtQuick
import Norvane.Widgets
import Norvane.L10n
import Norvane.State
import Norvane.Proxies

// The proxies page: the groups in tabs or in one sectioned list, as the
// proxies style says, with a search over node names, a menu with the
// settings and (when the core reports providers) the providers, and in the
// tab layout a locate button and the floating delay-test button.
CommonScaffold {
    id: page

    // What the menu entries open; an entry without its component is disabled.
    property Component settingsSheet: Component {
        ProxiesSetting {}
    }
    property Component providersPage: Component {
        ProvidersView {}
    }

    readonly property alias pageState: pageState
    readonly property Item layoutView: bodyLoader.item as Item
    // The tab view while the tab layout is shown, else null.
    readonly property ProxiesTabView tabView: bodyLoader.item as ProxiesTabView

    objectName: "proxiesPage"
    title: AppLocalizations.proxies
    searchable: true
    onSearch: query => AppStore.proxiesQuery = query

    ProxiesPageState {
        id: pageState
        // Leaving the page ends the search.
        onPageLeft: page.handleExitSearching()
    }

    actions: [
        CommonIconButton {
            objectName: "pageLocateButton"
            visible: pageState.isTab
            glyph: "\ue39e"
            onClicked: {
                if (page.tabView)
                    page.tabView.scrollToGroupSelected();
            }
        },
        CommonPopupBox {
            id: menuBox
            width: 40
            height: 40
            popup: Component {
                CommonPopupMenu {
                    items: {
                        const entries = [{
                            label: AppLocalizations.settings,
                            icon: "\ue429",
                            onPressed: page.settingsSheet
                                       ? () => Sheets.showSheet(page.settingsSheet, page, {}, null) : undefined
                        }];
                        if (pageState.hasProviders)
                            entries.push({
                                label: AppLocalizations.providers,
                                icon: "\ue801",
                                onPressed: page.providersPage
                                           ? () => Sheets.showExtend(page, page.providersPage, { maxWidth: 360 }, null) : undefined
                            });
                        return entries;
                    }
                }
            }
            CommonIconButton {
                objectName: "menuButton"
                anchors.fill: parent
                glyph: "\ue5d4"
                onClicked: menuBox.open(Qt.point(0, pageState.isMobileView ? 0 : 20))
            }
        }
    ]

    floatingActionButton: pageState.isTab ? _fab : null

    property Item _fab: DelayTestButton {
        objectName: "delayTestButton"
        visible: pageState.isTab
        test: done => {
            if (page.tabView)
                page.tabView.delayTestCurrentGroup(done);
            else
                done();
        }
    }

    Loader {
        id: bodyLoader
        anchors.fill: parent
        sourceComponent: pageState.isTab ? tabComponent : listComponent
    }
    Component {
        id: tabComponent
        ProxiesTabView {}
    }
    Component {
        id: listComponent
        ProxiesListView {}
    }
}
