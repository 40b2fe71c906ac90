import QtQuick
import Norvane.Theme
import Norvane.Widgets

// A popup menu: a card (radius 12, a faint outline) as wide as its widest
// entry, at least 200. `items` are plain objects
//   { label, onPressed, icon, danger, subItems }
// An entry with `subItems` slides to its sub-menu instead of acting; one
// without action nor sub-entries is disabled.
Rectangle {
    id: menu

    property var items: []

    implicitWidth: menuItems.implicitWidth
    implicitHeight: menuItems.implicitHeight
    radius: 12
    color: Theme.colorScheme.surfaceContainerLow
    border.width: 1
    border.color: Theme.withOpacity(Theme.colorScheme.outlineVariant, 0.38)
    clip: true
    antialiasing: true

    PopupMenuItems {
        id: menuItems
        anchors.fill: parent
        items: menu.items
    }
}
