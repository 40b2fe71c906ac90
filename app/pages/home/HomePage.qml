import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Home

// The main window's content once the user is signed in: the pages one at a
// time beside the side rail (or above the bottom bar in the mobile view),
// and the import overlay over everything.
Item {
    id: home

    objectName: "homePage"

    // The shell goes for good (a sign-out): so do the sheets, dialogs and
    // pages over the whole window its pages opened, which were made from
    // the pages' components.
    Component.onDestruction: {
        Sheets.dropFrom(home);
        if (_outerNavigator)
            _outerNavigator.dropFrom(home);
    }
    // The page stack the shell stands on (the root's), found while it does.
    property Item _outerNavigator: null
    Component.onCompleted: _outerNavigator = BaseNavigator.navigatorOf(parent)

    // A navigation choice: the controller sets the current page label;
    // rail, bar and pager follow that label.
    function toPage(label) {
        AppController.toPage(label);
    }

    function handleBackOrExit() {
        AppController.handleBackOrExit();
    }

    // The settings hub (its module is found at run time, as the pages are).
    // The first request makes its opener; on a busy machine the opener's
    // component may still be loading then, and the hub opens once it is
    // made.
    function openToolsSettings() {
        HomeState.toolsSettingsRequested();
        if (toolsOpener.item)
            toolsOpener.item.open(home);
        else
            toolsOpener.active = true;
    }

    // The opener and its component belong to the page and go with it.
    Loader {
        id: toolsOpener

        active: false
        source: "qrc:/qt/qml/Norvane/Tools/ToolsSettingsOpener.qml"
        onLoaded: item.open(home)
    }

    // The bottom bar's entries: icon and label text of each shown item, keyed by its page.
    function barItems(items, localeName) {
        return items.map(item => ({
                    key: item.label,
                    glyph: item.glyph,
                    label: localeName ? AppLocalizations.messageByKey(item.label) : ""
                }));
    }

    HomeBackScopeContainer {
        id: backScope
        anchors.fill: parent
        pageView: pageView
        focus: true
        onBackOrExit: home.handleBackOrExit()

        AppSidebarContainer {
            anchors.fill: parent
            onSelected: label => home.toPage(label)
            onOpenSettings: home.openToolsSettings()

            Column {
                anchors.fill: parent
                HomePageView {
                    id: pageView
                    width: parent.width
                    height: parent.height - (bottomBar.visible ? bottomBar.height : 0)
                }
                CommonNavigationBar {
                    id: bottomBar
                    objectName: "bottomBar"
                    visible: HomeState.isMobile
                    width: parent.width
                    height: visible ? 76 : 0
                    currentIndex: HomeState.currentIndex
                    items: home.barItems(HomeState.items, AppLocalizations.localeName)
                    onSelected: index => home.toPage(HomeState.items[index].label)
                    Rectangle {
                        // The thin rule along the bar's top edge.
                        width: parent.width
                        height: 1
                        color: Theme.colorScheme.outlineVariant
                    }
                }
            }
        }
    }

    ImportOverlay {
        anchors.fill: parent
        shown: HomeState.isImportingSubscribe
    }
}
