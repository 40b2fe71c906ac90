import QtQuick
import Norvane.Theme

// The look of the sign-in frame's small buttons: a rounded box at least
// 44 × 44, the tint at 20 % while the pointer is over it or pressed on it
// and at 10 % otherwise, the change fading over 200 ms.
Rectangle {
    id: box

    property color tint: "white"
    property bool strong: false

    implicitWidth: 44
    implicitHeight: 44
    radius: 12
    color: Theme.withOpacity(box.tint, box.strong ? 0.2 : 0.1)

    Behavior on color {
        ColorAnimation {
            duration: 200
        }
    }
}
