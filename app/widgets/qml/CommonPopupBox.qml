import QtQuick
import QtQuick.Window
import Norvane.Widgets

// The anchor of a popup menu: its children (the button) call open(), which
// shows `popup` beside the box's top-left corner (plus `offset`) in a
// CommonPopupRoute. While open, the popup follows the box when the layout
// or the window changes.
Item {
    id: box

    property Component popup
    default property alias target: holder.data
    readonly property bool isOpen: _route !== null
    // The anchor in window coordinates.
    property point anchor: Qt.point(0, 0)
    property point _extraOffset: Qt.point(0, 0)
    property var _route: null

    function open(offset) {
        _extraOffset = offset || Qt.point(0, 0);
        updateOffset();
        const route = Sheets.showPopup(routeComponent, box, { builder: box.popup }, () => box._route = null);
        if (route) {
            route.anchor = Qt.binding(() => box.anchor);
            _route = route;
        }
    }
    function updateOffset() {
        if (!box.Window.window)
            return;
        const p = box.mapToItem(null, 0, 0);
        anchor = Qt.point(p.x + _extraOffset.x, p.y + _extraOffset.y);
    }

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    // Layout changes move an open popup with its anchor.
    onXChanged: if (isOpen) Qt.callLater(updateOffset)
    onYChanged: if (isOpen) Qt.callLater(updateOffset)
    Connections {
        target: box.Window.window
        enabled: box.isOpen
        function onWidthChanged() { Qt.callLater(box.updateOffset); }
        function onHeightChanged() { Qt.callLater(box.updateOffset); }
    }

    Item {
        id: holder
        anchors.fill: parent
    }

    readonly property Component routeComponent: Component {
        CommonPopupRoute {}
    }
}
