import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The bottom sheet of the mobile view: it rises from the bottom edge as
// high as its content (at most the window), over a scrim; a tap on the
// scrim or a drag down closes it.
Drawer {
    id: sheet

    property Component builder
    readonly property Item content: holder.content
    property var _result
    signal answered(var result)

    edge: Qt.BottomEdge
    modal: true
    // It takes the keyboard while open, so Escape closes it and reaches
    // nothing behind it.
    focus: true
    padding: 0
    width: parent ? parent.width : 0
    height: Math.min(holder.implicitHeight, parent ? parent.height : 0)
    onClosed: answered(_result)

    background: Rectangle {
        color: Theme.colorScheme.surfaceContainerLow
        radius: 28
        // Square lower corners: the sheet sits on the window's bottom edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
    }
    // Held outside the deferred contentItem so that the ids inside it bind at once.
    contentItem: _body
    property Item _body: SheetHolder {
        id: holder
        sheetType: "bottomSheet"
        builder: sheet.builder
        onFinished: result => {
            sheet._result = result;
            sheet.close();
        }
    }
}
