import QtQuick
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The notice centre: every notice of the panel as a card that opens to its
// content, in the panel's order; pull or the refresh button loads again.
CommonScaffold {
    id: page

    objectName: "noticePage"
    title: AppLocalizations.noticeCenter

    PanelRefreshFrame {
        id: frame
    }
    Timer {
        interval: 0
        running: true
        onTriggered: Notices.loadIn(frame, true)
    }
    actions: [
        CommonIconButton {
            objectName: "noticesRefresh"
            glyph: "refresh"
            enabled: !frame.inFlight
            onClicked: Notices.loadIn(frame, false)
        }
    ]

    PanelRefreshChrome {
        blocking: frame.blocking
        refreshing: frame.refreshing
    }
    PanelEmptyState {
        anchors.fill: parent
        visible: !frame.blocking && Notices.cards.length === 0
        glyph: "notifications_none"
        // A list that failed to load is unknown, not empty.
        message: frame.failure !== "" ? frame.failure : AppLocalizations.noNotice
        onRefresh: Notices.loadIn(frame, false)
    }
    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 16
        visible: !frame.blocking && Notices.cards.length > 0
        spacing: 12
        clip: true
        model: Notices.cards
        delegate: NoticeCard {
            width: list.width // qmllint disable unqualified
        }
    }
    PullToRefresh {
        flickable: list
        onRefresh: Notices.loadIn(frame, false)
    }
}
