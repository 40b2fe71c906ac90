import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// The app's card: outlined (plain) or filled, its background, text colour
// and outline following selection and hover, focus and press. Without a
// `pressed` handler it does not react to pointer or keyboard.
AbstractButton {
    id: card

    property bool filled: false
    property bool isSelected: false
    // The tap action; without one the card is inert.
    property var tapAction: null
    property string infoLabel
    property string infoIcon
    // Laid over the whole card while it is selected.
    property Component selectComponent: null
    property real radius: 14
    // Rounded group rows square one end: 0 gives square corners there
    // (filled cards; a plain card's outline stays rounded).
    property real topRadius: radius
    property real bottomRadius: radius
    property bool enterAnimated: false
    // The scheme the card is coloured from (a preview passes its own).
    property var colorScheme: Theme.colorScheme
    default property alias content: contentArea.data

    readonly property bool _interactive: tapAction !== null
    readonly property bool _pressed: _interactive && card.pressed
    readonly property bool _hovered: _interactive && card.hovered
    readonly property bool _focused: _interactive && card.visualFocus
    readonly property color foreground: Kit.cardForeground(colorScheme, isSelected)

    enabled: true
    hoverEnabled: _interactive
    focusPolicy: _interactive ? Qt.StrongFocus : Qt.NoFocus
    padding: 0
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight
    onClicked: if (_interactive) tapAction.call(card)

    readonly property real _outerRadius: Math.max(topRadius, bottomRadius)

    background: Rectangle {
        id: cardBackground
        objectName: "cardBackground"
        radius: card._outerRadius
        antialiasing: true
        color: Kit.cardBackground(card.colorScheme, card.filled, card.isSelected, card._pressed, card._hovered,
                                  card._focused)
        border.width: card.filled ? 0 : 1
        border.color: Kit.cardOutline(card.colorScheme, card.filled, card.isSelected, card._pressed, card._hovered,
                                      card._focused)
        // Square corners where a side's radius is below the outer one.
        Rectangle {
            visible: card.filled && card.topRadius < card._outerRadius
            width: cardBackground.width
            height: Math.min(card._outerRadius, cardBackground.height / 2)
            color: cardBackground.color
        }
        Rectangle {
            visible: card.filled && card.bottomRadius < card._outerRadius
            width: cardBackground.width
            height: Math.min(card._outerRadius, cardBackground.height / 2)
            y: cardBackground.height - height
            color: cardBackground.color
        }
    }

    // Held outside the deferred contentItem so that the ids inside it bind at once.
    contentItem: _body
    property Item _body: Item {
        implicitWidth: column.implicitWidth
        implicitHeight: column.implicitHeight
        ColumnLayout {
            id: column
            anchors.fill: parent
            spacing: 0
            InfoHeader {
                visible: card.infoLabel.length > 0
                label: card.infoLabel
                icon: card.infoIcon
                bottomPadding: 0
                Layout.fillWidth: true
            }
            Item {
                id: contentArea
                Layout.fillWidth: true
                Layout.fillHeight: true
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }
        Loader {
            anchors.fill: parent
            active: card.isSelected && card.selectComponent !== null
            sourceComponent: card.selectComponent
        }
    }

    // Fades in and grows from 0.7 once, when first shown.
    opacity: enterAnimated ? 0 : 1
    scale: enterAnimated ? 0.7 : 1
    ParallelAnimation {
        running: card.enterAnimated
        NumberAnimation { target: card; property: "opacity"; to: 1; duration: 90 }
        NumberAnimation { target: card; property: "scale"; to: 1; duration: 300; easing.type: Easing.OutCubic }
    }
}
