import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// One ticket: its messages as bubbles (the user's on the right in the
// primary colour, support's on the left), and while the ticket is open the
// reply bar at the bottom.
CommonScaffold {
    id: page

    property real ticketId: 0

    objectName: "ticketDetailPage"
    title: model.hasTicket ? model.subject : AppLocalizations.ticketDetailsTitle

    TicketDetailModel {
        id: model
        ticketId: page.ticketId
        // The newest message in view once the list is laid out.
        onLoaded: toEnd.restart()
        onReplied: replyInput.text = ""
    }
    Timer {
        interval: 0
        running: true
        onTriggered: model.load()
    }
    Timer {
        id: toEnd
        interval: 0
        onTriggered: messages.positionViewAtEnd()
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: model.loading && !model.hasTicket
        running: visible
    }
    Text {
        objectName: "ticketError"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: !model.loading && !model.hasTicket
        text: model.errorText.length > 0 ? model.errorText : AppLocalizations.ticketFetchFailed
        color: Theme.colorScheme.onSurfaceVariant
    }
    ListView {
        id: messages
        anchors.top: parent.top
        anchors.bottom: replyBar.visible ? replyBar.top : parent.bottom
        width: parent.width
        visible: model.hasTicket
        topMargin: 16
        bottomMargin: 16
        spacing: 12
        clip: true
        model: model.messages
        // qmllint disable unqualified
        delegate: Item {
            id: message
            required property var modelData
            width: messages.width
            height: bubble.height + time.height + 4
            Rectangle {
                id: bubble
                objectName: message.modelData.mine ? "myMessage" : "supportMessage"
                readonly property real maxWidth: Math.min(messages.width * 0.75, (page.Window.width > 0 ? page.Window.width : messages.width) * 0.75)
                x: message.modelData.mine ? parent.width - width - 16 : 16
                width: Math.min(maxWidth, body.implicitWidth + 24)
                height: body.height + 20
                radius: 16
                color: message.modelData.mine ? Theme.colorScheme.primary : Theme.colorScheme.surfaceContainerHigh
                // The corner at the writer's side is square.
                Rectangle {
                    width: 16
                    height: 16
                    x: message.modelData.mine ? parent.width - width : 0
                    y: parent.height - height
                    color: parent.color
                }
                Text {
                    id: body
                    objectName: "ticketMessage"
                    x: 12
                    y: 10
                    width: bubble.maxWidth - 24 < implicitWidth ? bubble.maxWidth - 24 : implicitWidth
                    wrapMode: Text.Wrap
                    text: message.modelData.text
                    color: message.modelData.mine ? Theme.colorScheme.onPrimary : Theme.colorScheme.onSurface
                }
            }
            Text {
                id: time
                anchors.top: bubble.bottom
                anchors.topMargin: 4
                x: message.modelData.mine ? parent.width - width - 16 : 16
                text: message.modelData.time
                font.pixelSize: 11 * Theme.textScale
                color: Theme.colorScheme.onSurfaceVariant
            }
        }
        // qmllint enable unqualified
    }
    Rectangle {
        id: replyBar
        objectName: "ticketReplyBar"
        anchors.bottom: parent.bottom
        width: parent.width
        height: Math.min(replyInput.implicitHeight, 4 * replyInput.font.pixelSize * 1.4 + 20) + 24
        visible: model.hasTicket && model.open
        color: Theme.colorScheme.surface
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.colorScheme.outlineVariant
        }
        Rectangle {
            objectName: "ticketReplyField"
            x: 12
            y: 12
            width: parent.width - send.width - 36
            height: parent.height - 24
            radius: 12
            color: Theme.colorScheme.surfaceContainerHighest
            ScrollView {
                anchors.fill: parent
                TextArea {
                    id: replyInput
                    objectName: "authInput"
                    wrapMode: TextArea.Wrap
                    placeholderText: AppLocalizations.ticketReplyPlaceholder
                    color: Theme.colorScheme.onSurface
                    placeholderTextColor: Theme.colorScheme.onSurfaceVariant
                    background: null
                }
            }
        }
        RoundButton {
            id: send
            objectName: "ticketSend"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            enabled: !model.sending
            background: Rectangle {
                radius: 22
                color: send.enabled ? Theme.colorScheme.primary : Theme.withOpacity(Theme.colorScheme.onSurface, 0.12)
            }
            contentItem: Item {
                CommonIcon {
                    anchors.centerIn: parent
                    visible: !model.sending
                    glyph: "send"
                    size: 20
                    color: Theme.colorScheme.onPrimary
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    visible: model.sending
                    running: visible
                }
            }
            onClicked: model.reply(replyInput.text)
        }
    }
}
