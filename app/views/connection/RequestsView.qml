import QtQuick
import Norvane.L10n
import Norvane.Widgets
import Norvane.Connection

// The requests page: the most recent connections the engine opened, newest
// at the top, taken from the app state at most once per 300 ms while the page
// can be seen; it follows new entries until the user scrolls away.
CommonScaffold {
    id: page
    objectName: "requestsView"

    title: AppLocalizations.requests
    searchable: true

    property bool autoScrollToEnd: true
    readonly property PageGate gate: PageGate {
        pageLabel: "requests"
        // Opened by itself over the shell (from the settings hub), the page
        // is shown while its route is the top one.
        standalone: page._route !== null
        routeCurrent: page._navigator === null || (page._route === null ? page._navigator.depth === 0 : page._navigator.currentRoute === page._route)
    }
    readonly property RequestsModel requests: RequestsModel {
        active: page.gate.open
    }
    readonly property var _navigator: BaseNavigator.navigatorOf(page)
    readonly property var _route: BaseNavigator.routeOf(page)

    onSearch: query => page.requests.query = query
    onKeywordsUpdate: keywords => page.requests.keywords = keywords

    floatingActionButton: FollowButton {
        following: page.autoScrollToEnd
        onToggle: page.autoScrollToEnd = !page.autoScrollToEnd
    }

    NullStatus {
        objectName: "requestsEmpty"
        visible: page.requests.count === 0
        anchors.fill: parent
        label: AppLocalizations.localeName.length >= 0 ? AppLocalizations.nullTip(AppLocalizations.requests) : ""
        illustration: Component {
            DataEmptyIllustration {}
        }
    }

    TrackerList {
        id: list
        visible: page.requests.count > 0
        width: parent.width
        height: Math.min(parent.height, contentHeight)
        trackerModel: page.requests
        detailTitle: AppLocalizations.localeName.length >= 0 ? AppLocalizations.details(AppLocalizations.request) : ""
        onKeyword: text => page.addKeyword(text)
    }

    readonly property ScrollToEndBox follower: ScrollToEndBox {
        flickable: list
        reversed: true
        dataSource: [page.requests.revision]
        enable: page.autoScrollToEnd
        onCancelToEnd: page.autoScrollToEnd = false
    }
}
