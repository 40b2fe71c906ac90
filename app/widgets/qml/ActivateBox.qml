import QtQuick

// Its child, drawn as usual but deaf to taps, drags and hover while not active.
Item {
    id: box

    property bool active: true
    default property alias content: inner.data

    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height

    Item {
        id: inner
        anchors.fill: parent
        enabled: box.active
    }
    // Swallows pointer input, hover included, so nothing reaches the child.
    MouseArea {
        anchors.fill: parent
        visible: !box.active
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }
}
