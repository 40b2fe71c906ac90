import QtQuick
import QtQuick.Controls

// One line of text cut with an ellipsis; when it does not fit, a long press
// shows the whole text in a tooltip above it.
Text {
    id: label

    readonly property bool overflowing: label.implicitWidth > label.width

    elide: Text.ElideRight
    maximumLineCount: 1

    MouseArea {
        anchors.fill: parent
        enabled: label.overflowing
        onPressAndHold: tip.open()
        onReleased: tip.close()
    }
    ToolTip {
        id: tip
        text: label.text
        y: -height - 4
    }
}
