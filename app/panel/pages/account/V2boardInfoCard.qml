import QtQuick

// The account card as the dashboard places it: compact when the dashboard
// is short of height, no room at all while nobody is signed in.
Item {
    id: slot

    property bool compact: false

    implicitHeight: card.visible ? card.height : 0
    width: parent ? parent.width : implicitWidth

    AccountInfoCard {
        id: card
        width: slot.width
        compact: slot.compact
    }
}
