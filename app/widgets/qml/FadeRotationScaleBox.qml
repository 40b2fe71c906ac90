import QtQuick
import Norvane.Widgets

// Switches to a new `sourceComponent` (or a new `key`) over 300 ms: the new
// content grows from nothing while turning the last fifth of a turn into
// place and going from 0.6 to full opacity (ease-out-back); the old one
// leaves the same way backwards (ease-in-back).
ContentSwitcher {
    id: box

    switchIn: Component {
        Item {
            id: slot
            property Component content
            // The curved switch value: 0 gone, 1 in place.
            property real a: 0
            function leave() {
                z = -1;
                outAnimation.start();
            }
            anchors.centerIn: parent
            implicitWidth: inner.implicitWidth
            implicitHeight: inner.implicitHeight
            width: implicitWidth
            height: implicitHeight
            scale: a
            opacity: 0.6 + 0.4 * a
            rotation: 360 * (0.8 + 0.2 * a)
            Loader {
                id: inner
                sourceComponent: slot.content
            }
            NumberAnimation on a {
                from: 0
                to: 1
                duration: Kit.motionDuration(300)
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [0.175, 0.885, 0.32, 1.275, 1, 1]
            }
            NumberAnimation {
                id: outAnimation
                target: slot
                property: "a"
                to: 0
                duration: Kit.motionDuration(300)
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [0.6, -0.28, 0.735, 0.045, 1, 1]
                onFinished: box.dropped(slot)
            }
        }
    }
}
