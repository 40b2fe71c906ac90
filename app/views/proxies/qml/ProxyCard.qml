import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.L10n
import Norvane.Proxies

// The card of one node: its name, its type or description, its delay. A tap
// on the card makes the node the group's choice; a tap on the delay tests
// this node alone.
CommonCard {
    id: card

    property string groupName
    // { name, type }
    property var proxy: ({ name: "", type: "" })
    property string groupType: "Selector"
    property string cardType: "expand"
    property string testUrl

    readonly property bool _expand: cardType === "expand"

    isSelected: cardState.isSelected
    tapAction: () => cardState.changeProxy(AppLocalizations.notSelectedTip)

    ProxyCardState {
        id: cardState
        groupName: card.groupName
        groupType: card.groupType
        proxyName: card.proxy.name
        proxyType: card.proxy.type
        testUrl: card.testUrl
    }

    Item {
        anchors.fill: parent

        Column {
            id: column
            x: 12
            width: parent.width - 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0

            Item {
                width: column.width
                height: ProxiesMetrics.bodyMediumHeight * (card.cardType === "min" ? 1 : 2)
                EmojiText {
                    objectName: "proxyName"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    source: card.proxy.name
                    maxLines: card.cardType === "min" ? 1 : 2
                    overflow: Text.ElideRight
                    font.pixelSize: 14 * Theme.textScale
                    color: card.foreground
                }
            }
            Item {
                width: 1
                height: 8
            }
            // Expand: the description, then the delay on a line of its own.
            ProxyDesc {
                visible: card._expand
                width: column.width
                height: ProxiesMetrics.bodySmallHeight
                proxyState: cardState
                color: Theme.withOpacity(card.foreground, 0.8)
            }
            Item {
                visible: card._expand
                width: 1
                height: 6
            }
            Loader {
                active: card._expand
                visible: active
                width: column.width
                height: ProxiesMetrics.labelSmallHeight
                sourceComponent: delayComponent
            }
            // Shrink and min: the type on the left, the delay on the right.
            Item {
                visible: !card._expand
                width: column.width
                height: ProxiesMetrics.bodySmallHeight
                TooltipText {
                    objectName: "proxyType"
                    anchors.left: parent.left
                    anchors.right: shortDelay.left
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.proxy.type
                    font.pixelSize: 12 * Theme.textScale
                    color: Theme.withOpacity(card.foreground, 0.8)
                }
                Loader {
                    id: shortDelay
                    active: !card._expand
                    anchors.right: parent.right
                    width: Math.min(parent.width / 2, 72 * Theme.textScale)
                    height: ProxiesMetrics.labelSmallHeight
                    anchors.verticalCenter: parent.verticalCenter
                    sourceComponent: delayComponent
                }
            }
        }

        ProxyComputedMark {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 4
            visible: cardState.showsPinMark
        }
    }

    // The delay's views reach the card's state from the card's context: the
    // kit's fade-through box makes them through a Loader, which cannot make
    // components bound to their file in this Qt.
    // qmllint disable unqualified
    Component {
        id: delayComponent
        FadeThroughBox {
            id: delayBox
            objectName: "delayBox"
            alignment: (card._expand ? Qt.AlignLeft : Qt.AlignRight) | Qt.AlignVCenter
            key: cardState.delayLook + cardState.delayText
            sourceComponent: cardState.delayLook === "untested" ? boltComponent
                           : cardState.delayLook === "testing" ? progressComponent : textComponent
        }
    }
    Component {
        id: boltComponent
        AbstractButton {
            objectName: "delayTestButton"
            width: ProxiesMetrics.labelSmallHeight
            height: width
            padding: 0
            background: null
            contentItem: CommonIcon {
                glyph: "\uea0b"
                size: ProxiesMetrics.labelSmallHeight
                color: Theme.colorScheme.onSurfaceVariant
            }
            onClicked: cardState.testDelay()
        }
    }
    Component {
        id: progressComponent
        BusyIndicator {
            objectName: "delayProgress"
            width: ProxiesMetrics.labelSmallHeight
            height: width
            padding: 0
            running: true
            // The Basic style draws in the palette's dark colour, Fusion in its text colour.
            palette.dark: Theme.colorScheme.primary
            palette.text: Theme.colorScheme.primary
        }
    }
    Component {
        id: textComponent
        AbstractButton {
            objectName: "delayTextButton"
            padding: 0
            background: null
            contentItem: Text {
                objectName: "delayText"
                text: cardState.delayText
                font.pixelSize: 11 * Theme.textScale
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                color: cardState.delayLook === "timeout" ? "#F44336" : cardState.delayLook === "fast" ? "#4CAF50" : "#C57F0A"
            }
            onClicked: cardState.testDelay()
        }
    }
    // qmllint enable unqualified
}
