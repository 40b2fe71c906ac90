import QtQuick
import Norvane.Widgets

// Two children, one shown: going to the second slides the first out to the
// left and fades it while the second slides in from the right and fades in
// (ease-out); going back reverses from wherever the motion is. The box's
// height follows the child on top, over the same duration, and clips. Made
// showing the second, it shows it at once. The child beneath takes no input.
Item {
    id: slide

    property Item firstChild
    property Item secondChild
    // "showFirst" or "showSecond".
    property string crossSlideState: "showFirst"
    property int duration: 250
    // 0 the first child, 1 the second: the motion's linear progress.
    property real progress: crossSlideState === "showSecond" ? 1 : 0
    readonly property bool secondOnTop: crossSlideState === "showSecond"

    clip: true
    implicitWidth: Math.max(firstChild ? firstChild.implicitWidth : 0, secondChild ? secondChild.implicitWidth : 0)
    implicitHeight: secondOnTop ? (secondChild ? secondChild.implicitHeight : 0)
                                : (firstChild ? firstChild.implicitHeight : 0)
    Behavior on implicitHeight {
        NumberAnimation { duration: Kit.motionDuration(slide.duration) }
    }
    Behavior on progress {
        NumberAnimation { duration: Kit.motionDuration(slide.duration) }
    }

    Binding {
        target: slide.firstChild
        property: "parent"
        value: slide
    }
    Binding {
        target: slide.secondChild
        property: "parent"
        value: slide
    }
    Binding {
        target: slide.firstChild
        property: "x"
        value: -slide.progress * slide.firstChild.width
    }
    Binding {
        target: slide.firstChild
        property: "opacity"
        value: 1 - slide.progress
    }
    Binding {
        target: slide.firstChild
        property: "enabled"
        value: !slide.secondOnTop
    }
    Binding {
        target: slide.secondChild
        property: "x"
        value: (1 - Kit.bezier(0, 0, 0.58, 1, slide.progress)) * slide.secondChild.width
    }
    Binding {
        target: slide.secondChild
        property: "opacity"
        value: Kit.bezier(0, 0, 0.58, 1, slide.progress)
    }
    Binding {
        target: slide.secondChild
        property: "enabled"
        value: slide.secondOnTop
    }
    // The child fully out of view is left out (no input, no focus, not drawn).
    Binding {
        target: slide.firstChild
        property: "visible"
        value: slide.progress < 1
    }
    Binding {
        target: slide.secondChild
        property: "visible"
        value: slide.progress > 0
    }
    Binding {
        target: slide.secondChild
        property: "z"
        value: slide.secondOnTop ? 1 : 0
    }
}
