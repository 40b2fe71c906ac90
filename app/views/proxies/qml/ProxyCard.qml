import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.L10n
import Norvane.Proxies

// The card of one node: its name, its type or description, its delay. A tap
// on the card makes the node the group's choice; a tap on the delay tests
// this node alone.
//
// Lists make many of these while they scroll, so the card is flat: the
// outlined card's look (the kit's plain CommonCard colours) drawn by its
// own rectangle, one text item per line, one pointer area for the whole
// card, and only what is shown made (the busy indicator and the pin mark
// on demand).
Rectangle {
    id: card

    property string groupName
    // { name, type }
    property var proxy
    property string groupType: "Selector"
    property string cardType: "expand"
    property string testUrl

    readonly property bool isSelected: cardState.isSelected
    readonly property color foreground: Kit.cardForeground(Theme.colorScheme, isSelected)
    readonly property bool _expand: cardType === "expand"
    readonly property bool _focused: activeFocus
    readonly property real _lineHeight: ProxiesMetrics.labelSmallHeight
    // The delay's content: while the previous one fades out it stays shown.
    property bool _holding: false
    property string _heldLook
    property string _heldText
    readonly property string _look: _holding ? _heldLook : cardState.delayLook
    readonly property string _delayText: _holding ? _heldText : cardState.delayText

    function _choose() {
        cardState.changeProxy(AppLocalizations.notSelectedTip);
    }
    function _within(item, x, y) {
        const p = item.mapFromItem(card, x, y);
        return item.visible && p.x >= 0 && p.y >= 0 && p.x < item.width && p.y < item.height;
    }

    radius: 14
    antialiasing: true
    color: Kit.cardBackground(Theme.colorScheme, false, isSelected, tapArea.pressed, tapArea.containsMouse, _focused)
    border.width: 1
    border.color: Kit.cardOutline(Theme.colorScheme, false, isSelected, tapArea.pressed, tapArea.containsMouse, _focused)
    activeFocusOnTab: true
    Keys.onSpacePressed: card._choose()

    ProxyCardState {
        id: cardState
        groupName: card.groupName
        groupType: card.groupType
        proxyName: card.proxy ? card.proxy.name : ""
        proxyType: card.proxy ? card.proxy.type : ""
        testUrl: card.testUrl
    }

    // A tap on the bolt or the time tests this node; anywhere else it
    // chooses the node. A long press on a cut type shows it whole.
    MouseArea {
        id: tapArea
        anchors.fill: parent
        hoverEnabled: true
        onClicked: mouse => {
            if (card._look !== "testing" && card._within(delayBox, mouse.x, mouse.y))
                cardState.testDelay();
            else
                card._choose();
        }
        onPressAndHold: mouse => {
            if (typeText.truncated && card._within(typeText, mouse.x, mouse.y))
                typeText.ToolTip.show(typeText.text);
            else
                mouse.accepted = false;
        }
        onReleased: if (typeText.ToolTip.visible)
            typeText.ToolTip.hide()
    }

    // The lines, centred as a block (in the card's height to the whole
    // pixel): the name, a gap of 8, then the description and the delay
    // (expand) or the type and the delay.
    Item {
        id: body
        readonly property real secondLine: nameText.boxHeight + 8
        x: 12
        y: (Math.round(card.height) - height) / 2
        width: card.width - 24
        height: secondLine + ProxiesMetrics.bodySmallHeight + (card._expand ? 6 + card._lineHeight : 0)

        Text {
            id: nameText
            objectName: "proxyName"
            readonly property int lines: card.cardType === "min" ? 1 : 2
            readonly property real boxHeight: ProxiesMetrics.bodyMediumHeight * lines
            width: body.width
            anchors.verticalCenter: body.top
            anchors.verticalCenterOffset: boxHeight / 2
            text: cardState.nameMarkup
            textFormat: Text.StyledText
            maximumLineCount: lines
            wrapMode: lines === 1 ? Text.NoWrap : Text.Wrap
            elide: Text.ElideRight
            font.pixelSize: 14 * Theme.textScale
            color: card.foreground
        }
        ProxyDesc {
            visible: card._expand
            y: body.secondLine
            width: body.width
            height: ProxiesMetrics.bodySmallHeight
            proxyState: cardState
            color: Theme.withOpacity(card.foreground, 0.8)
        }
        Text {
            id: typeText
            objectName: "proxyType"
            visible: !card._expand
            y: body.secondLine + Math.round((ProxiesMetrics.bodySmallHeight - height) / 2)
            width: body.width - Math.min(body.width / 2, 72 * Theme.textScale) - 4
            text: cardState.proxyType
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 12 * Theme.textScale
            color: Theme.withOpacity(card.foreground, 0.8)
        }

        // The delay: the bolt while untested, a spinner while testing, else
        // the time or "Timeout". Expand shows it on a line of its own at the
        // left; shrink and min at the right of the type.
        Item {
            id: delayBox
            objectName: "delayBox"
            width: card._look === "untested" || card._look === "testing" ? card._lineHeight : delayText.implicitWidth
            height: card._lineHeight
            x: card._expand ? 0 : body.width - width
            y: card._expand ? body.secondLine + ProxiesMetrics.bodySmallHeight + 6
                            : body.secondLine + Math.round((ProxiesMetrics.bodySmallHeight - card._lineHeight) / 2)

            CommonIcon {
                objectName: "delayTestButton"
                visible: card._look === "untested"
                width: card._lineHeight
                height: card._lineHeight
                glyph: "\uea0b"
                size: card._lineHeight
            }
            Text {
                id: delayText
                objectName: "delayText"
                visible: card._look !== "untested" && card._look !== "testing"
                y: (card._lineHeight - height) / 2
                text: card._delayText
                font.pixelSize: 11 * Theme.textScale
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                color: card._look === "timeout" ? "#F44336" : card._look === "fast" ? "#4CAF50" : "#C57F0A"
            }
            Loader {
                active: card._look === "testing"
                width: card._lineHeight
                height: card._lineHeight
                sourceComponent: BusyIndicator {
                    objectName: "delayProgress"
                    padding: 0
                    running: true
                    // The Basic style draws in the palette's dark colour, Fusion in its text colour.
                    palette.dark: Theme.colorScheme.primary
                    palette.text: Theme.colorScheme.primary
                }
            }
        }
    }

    // A change of the node's delay fades through: the old content fades out
    // in the first 30 % of 300 ms, the new one fades in and grows from 0.92
    // in the rest. A card's first content, and the delay of another node
    // the card is given, appear without a fade; the animation is made at
    // the first change.
    property var _fade: null
    property string _lastLook
    property string _lastText
    property string _lastName
    property bool _ready: false
    readonly property string _delayKey: cardState.delayLook + "\n" + cardState.delayText
    on_DelayKeyChanged: {
        if (!_ready)
            return;
        _heldLook = _lastLook;
        _heldText = _lastText;
        _lastLook = cardState.delayLook;
        _lastText = cardState.delayText;
        const sameNode = _lastName === cardState.proxyName;
        _lastName = cardState.proxyName;
        const duration = Kit.motionDuration(300);
        if (duration === 0 || !sameNode)
            return;
        if (!_fade)
            _fade = fadeComponent.createObject(card, { duration: duration, owner: card, box: delayBox });
        _fade.restart();
    }
    Component.onCompleted: {
        _lastLook = cardState.delayLook;
        _lastText = cardState.delayText;
        _lastName = cardState.proxyName;
        _ready = true;
    }
    Component {
        id: fadeComponent
        SequentialAnimation {
            id: fadeAnimation
            property int duration: 300
            property Item owner
            property Item box
            PropertyAction { target: fadeAnimation.owner; property: "_holding"; value: true }
            PropertyAction { target: fadeAnimation.box; property: "scale"; value: 1 }
            NumberAnimation { target: fadeAnimation.box; property: "opacity"; from: 1; to: 0; duration: fadeAnimation.duration * 0.3 }
            PropertyAction { target: fadeAnimation.owner; property: "_holding"; value: false }
            ParallelAnimation {
                NumberAnimation { target: fadeAnimation.box; property: "opacity"; from: 0; to: 1; duration: fadeAnimation.duration * 0.7 }
                NumberAnimation {
                    target: fadeAnimation.box
                    property: "scale"
                    from: 0.92
                    to: 1
                    duration: fadeAnimation.duration * 0.7
                    easing.type: Easing.Bezier
                    easing.bezierCurve: [0, 0, 0.2, 1, 1, 1]
                }
            }
        }
    }

    Loader {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 4
        active: cardState.showsPinMark
        sourceComponent: ProxyComputedMark {}
    }
}
