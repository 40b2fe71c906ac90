import QtQuick

// The about page header's backdrop: white lines at 4 % every 24, across and
// down, from 0 up to and including the far edge when it falls on one.
Item {
    id: grid

    Repeater {
        model: Math.floor(grid.width / 24) + 1
        Rectangle {
            required property int index
            objectName: "gridLineDown"
            x: index * 24 - 0.5
            width: 1
            height: grid.height
            color: Qt.rgba(1, 1, 1, 0.04)
        }
    }
    Repeater {
        model: Math.floor(grid.height / 24) + 1
        Rectangle {
            required property int index
            objectName: "gridLineAcross"
            y: index * 24 - 0.5
            width: grid.width
            height: 1
            color: Qt.rgba(1, 1, 1, 0.04)
        }
    }
}
