import QtQuick
import Norvane.Widgets

// Shrinks its content to 0.95 while a long press lasts (200 ms, ease-out)
// and calls `longPressed` when it starts; taps pass through.
Item {
    id: detector

    default property alias content: holder.data
    readonly property bool holding: area.pressed && area._held
    signal longPressed()

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        scale: detector.holding ? 0.95 : 1
        Behavior on scale {
            NumberAnimation { duration: Kit.motionDuration(200); easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
        }
    }
    MouseArea {
        id: area
        property bool _held: false
        anchors.fill: parent
        propagateComposedEvents: true
        onPressed: mouse => {
            _held = false;
            mouse.accepted = true;
        }
        onPressAndHold: {
            _held = true;
            detector.longPressed();
        }
        onReleased: _held = false
        onCanceled: _held = false
        onClicked: mouse => mouse.accepted = false
    }
}
