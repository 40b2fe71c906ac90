import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The account's support tickets: one card each with its status, priority,
// time and subject; a tap opens the ticket, the add button the form of a
// new one. The list loads again when a ticket is closed and after a new
// ticket was sent.
CommonScaffold {
    id: page

    property real openTicketId: 0

    function openTicket(id) {
        page.openTicketId = id;
        Sheets.showExtend(page, detailPage, { maxWidth: 600 }, () => model.load(false));
    }

    objectName: "ticketsPage"
    title: AppLocalizations.myTickets

    TicketsModel {
        id: model
    }
    Timer {
        interval: 0
        running: true
        onTriggered: model.load(true)
    }
    actions: [
        CommonIconButton {
            objectName: "ticketsRefresh"
            glyph: "refresh"
            enabled: !model.frame.inFlight
            onClicked: model.load(false)
        }
    ]
    floatingActionButton: RoundButton {
        objectName: "newTicketButton"
        width: 56
        height: 56
        background: Rectangle {
            radius: 16
            color: "#B9F6CA"
        }
        contentItem: CommonIcon {
            glyph: "add"
            color: "black"
        }
        onClicked: BaseNavigator.push(page, createPage, result => {
            if (result === true)
                model.load(false);
        })
    }

    PanelRefreshChrome {
        blocking: model.frame.blocking
        refreshing: model.frame.refreshing
    }
    PanelEmptyState {
        anchors.fill: parent
        visible: !model.frame.blocking && model.tickets.length === 0
        glyph: "confirmation_number"
        // A list that failed to load is unknown, not empty.
        message: model.frame.failure !== "" ? model.frame.failure : AppLocalizations.ticketNoData
        onRefresh: model.load(false)
    }
    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 16
        visible: !model.frame.blocking && model.tickets.length > 0
        spacing: 12
        clip: true
        model: model.tickets
        // qmllint disable unqualified
        delegate: Rectangle {
            id: card
            required property var modelData
            readonly property color statusColor: modelData.statusKind === "closed" ? "#757575"
                : modelData.statusKind === "replied" ? "#43A047" : "#EF6C00"
            objectName: "ticketCard"
            width: list.width
            height: 84
            radius: 16
            color: Theme.colorScheme.surfaceContainerLow
            border.color: Theme.colorScheme.outlineVariant
            Row {
                x: 16
                y: 14
                spacing: 8
                Rectangle {
                    width: statusText.implicitWidth + 16
                    height: 24
                    radius: 12
                    color: Qt.rgba(card.statusColor.r, card.statusColor.g, card.statusColor.b, Theme.dark ? 0.25 : 0.12)
                    Text {
                        id: statusText
                        objectName: "ticketStatus"
                        anchors.centerIn: parent
                        text: card.modelData.statusText
                        font.pixelSize: 12 * Theme.textScale
                        color: card.statusColor
                    }
                }
                Rectangle {
                    width: priorityText.implicitWidth + 16
                    height: 24
                    radius: 12
                    color: Theme.colorScheme.surfaceContainerHigh
                    Text {
                        id: priorityText
                        objectName: "ticketPriority"
                        anchors.centerIn: parent
                        text: AppLocalizations.ticketPriority + ": " + card.modelData.priority
                        font.pixelSize: 12 * Theme.textScale
                        color: Theme.colorScheme.onSurfaceVariant
                    }
                }
            }
            Text {
                anchors.right: parent.right
                anchors.rightMargin: 16
                y: 18
                text: card.modelData.created
                font.pixelSize: 12 * Theme.textScale
                color: Theme.colorScheme.onSurfaceVariant
            }
            Text {
                objectName: "ticketSubject"
                x: 16
                y: 48
                width: parent.width - 32
                text: card.modelData.subject
                font.bold: true
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.colorScheme.onSurface
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: page.openTicket(card.modelData.id)
            }
        }
        // qmllint enable unqualified
    }
    PullToRefresh {
        flickable: list
        onRefresh: model.load(false)
    }
    Component {
        id: detailPage
        TicketDetailPage {
            ticketId: page.openTicketId // qmllint disable unqualified
        }
    }
    Component {
        id: createPage
        TicketCreatePage {}
    }
}
