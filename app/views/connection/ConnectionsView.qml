import QtQuick
import Norvane.L10n
import Norvane.Widgets
import Norvane.Connection

// The connections page: the connections the engine carries now, asked for
// once a second while the page can be seen, filtered by the search and the
// keyword chips; each row closes its connection, the bar's action closes all.
CommonScaffold {
    id: page
    objectName: "connectionsView"

    title: AppLocalizations.connections
    searchable: true

    readonly property PageGate gate: PageGate {
        pageLabel: "connections"
        // Opened by itself over the shell (from the settings hub), the page
        // is shown while its route is the top one.
        standalone: page._route !== null
        routeCurrent: page._navigator === null || (page._route === null ? page._navigator.depth === 0 : page._navigator.currentRoute === page._route)
    }
    readonly property ConnectionsModel connections: ConnectionsModel {
        active: page.gate.open
    }
    readonly property var _navigator: BaseNavigator.navigatorOf(page)
    readonly property var _route: BaseNavigator.routeOf(page)

    onSearch: query => page.connections.query = query
    onKeywordsUpdate: keywords => page.connections.keywords = keywords

    actions: [
        CommonIconButton {
            objectName: "closeAllConnections"
            glyph: "\ue16c"
            onClicked: page.connections.closeAll()
        }
    ]

    NullStatus {
        objectName: "connectionsEmpty"
        visible: page.connections.count === 0
        anchors.fill: parent
        label: AppLocalizations.localeName.length >= 0 ? AppLocalizations.nullTip(AppLocalizations.connections) : ""
        illustration: Component {
            ConnectionEmptyIllustration {}
        }
    }

    TrackerList {
        visible: page.connections.count > 0
        anchors.fill: parent
        trackerModel: page.connections
        detailTitle: AppLocalizations.localeName.length >= 0 ? AppLocalizations.details(AppLocalizations.connection) : ""
        onKeyword: text => page.addKeyword(text)
        closable: true
        onClose: connectionId => page.connections.closeConnection(connectionId)
    }
}
