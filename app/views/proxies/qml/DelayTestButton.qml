import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The floating button that tests the delays of a group: it shrinks and fades
// out while the test runs (so it cannot be pressed again) and comes back when
// the test ends, also when it failed. `test` is a function taking the
// function to call when the test has ended.
Item {
    id: button

    property var test: null
    property bool running: false
    // 1 full size and opaque, 0 invisible.
    property real value: 1

    implicitWidth: 56
    implicitHeight: 56

    function healthcheck() {
        if (running)
            return;
        running = true;
        _animateTo(0);
        const done = () => {
            button.running = false;
            button._animateTo(1);
        };
        if (typeof test === "function")
            test.call(button, done);
        else
            done();
    }
    function _animateTo(target) {
        animation.stop();
        animation.from = value;
        animation.to = target;
        animation.start();
    }

    NumberAnimation {
        id: animation
        target: button
        property: "value"
        duration: Kit.motionDuration(400)
        easing.type: Easing.InOutBack
    }

    AbstractButton {
        id: fab
        objectName: "delayTestFab"
        anchors.fill: parent
        scale: Math.max(0, button.value)
        opacity: Math.max(0, Math.min(1, button.value))
        enabled: !button.running
        padding: 0
        background: Rectangle {
            radius: 16
            color: fab.down ? Theme.blend(Theme.colorScheme.onPrimaryContainer, Theme.colorScheme.primaryContainer, 0.12)
                            : Theme.colorScheme.primaryContainer
        }
        contentItem: CommonIcon {
            glyph: "\uebca"
            size: 24
            color: Theme.colorScheme.onPrimaryContainer
        }
        onClicked: button.healthcheck()
    }
}
