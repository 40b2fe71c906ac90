import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Connection
import Norvane.Logs

// The logs page: the engine's log lines, newest at the top, taken from the
// app state at most once per 300 ms while the page can be seen, filtered by
// the search and the level chips; it follows new lines until the user
// scrolls away, and exports the whole log.
CommonScaffold {
    id: page
    objectName: "logsView"

    title: AppLocalizations.logs
    searchable: true

    property bool autoScrollToEnd: true
    readonly property PageGate gate: PageGate {
        pageLabel: "logs"
        // Opened by itself over the shell (from the settings hub), the page
        // is shown while its route is the top one.
        standalone: page._route !== null
        routeCurrent: page._navigator === null || (page._route === null ? page._navigator.depth === 0 : page._navigator.currentRoute === page._route)
    }
    readonly property LogsModel logs: LogsModel {
        active: page.gate.open
    }
    readonly property var _navigator: BaseNavigator.navigatorOf(page)
    readonly property var _route: BaseNavigator.routeOf(page)

    onSearch: query => page.logs.query = query
    onKeywordsUpdate: keywords => page.logs.keywords = keywords

    actions: [
        CommonIconButton {
            objectName: "exportLogsButton"
            glyph: "\ue161"
            onClicked: AppController.exportLogs()
        }
    ]

    floatingActionButton: FollowButton {
        following: page.autoScrollToEnd
        onToggle: page.autoScrollToEnd = !page.autoScrollToEnd
    }

    NullStatus {
        objectName: "logsEmpty"
        visible: page.logs.count === 0
        anchors.fill: parent
        label: AppLocalizations.localeName.length >= 0 ? AppLocalizations.nullTip(AppLocalizations.logs) : ""
        illustration: Component {
            LogEmptyIllustration {}
        }
    }

    ListView {
        id: list
        objectName: "logList"
        visible: page.logs.count > 0
        width: parent.width
        height: Math.min(parent.height, contentHeight)
        model: page.logs
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: CommonScrollBar {}
        delegate: LogItem {
            id: logRow
            required property int index
            required property var model
            readonly property var owner: ListView.view
            payload: model.payload
            level: model.level
            dateTime: model.dateTime
            levelColor: model.levelColor
            width: ListView.view.width
            onKeyword: text => page.addKeyword(text)
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                visible: logRow.index < logRow.owner.count - 1
                color: Theme.colorScheme.outlineVariant
                opacity: 0.5
            }
        }
    }

    readonly property ScrollToEndBox follower: ScrollToEndBox {
        flickable: list
        reversed: true
        dataSource: [page.logs.revision]
        enable: page.autoScrollToEnd
        onCancelToEnd: page.autoScrollToEnd = false
    }
}
