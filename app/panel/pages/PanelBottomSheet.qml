import QtQuick
import QtQuick.Controls
import Norvane.Theme

// A sheet rising from the window's bottom edge, as high as what it holds
// and at most 9/10 of the window: past that its content scrolls, while its
// pinned part (the sheet's action) stays below it, in view and clickable.
Popup {
    id: sheet

    // What the sheet holds, scrolled when taller than the sheet allows.
    default property alias scrolled: scrolledHolder.data
    // Stays under the scrolled part, always in view.
    property alias pinned: pinnedHolder.data
    property real maxWidth: 720
    readonly property real _inset: 24

    parent: Overlay.overlay
    modal: true
    width: Math.min(parent ? parent.width : maxWidth, maxWidth)
    x: ((parent ? parent.width : width) - width) / 2
    y: (parent ? parent.height : height) - height
    height: Math.min(scroller.contentHeight + pinnedHolder.room + 2 * _inset, (parent ? parent.height : 800) * 0.9)
    padding: 0
    background: Rectangle {
        color: Theme.colorScheme.surface
        radius: 24
        // Square lower corners: the sheet sits on the window's bottom edge.
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 24
            color: parent.color
        }
    }

    Flickable {
        id: scroller
        objectName: "sheetScroller"
        x: sheet._inset
        y: sheet._inset
        width: sheet.availableWidth - 2 * sheet._inset
        height: sheet.availableHeight - 2 * sheet._inset - pinnedHolder.room
        contentHeight: scrolledHolder.height
        clip: true
        Item {
            id: scrolledHolder
            width: scroller.width
            height: childrenRect.height
        }
    }
    Item {
        id: pinnedHolder
        // The pinned part's height and the gap above it; none without one.
        readonly property real room: children.length > 0 ? height + 16 : 0
        x: sheet._inset
        anchors.bottom: parent.bottom
        anchors.bottomMargin: sheet._inset
        width: scroller.width
        height: childrenRect.height
    }
}
