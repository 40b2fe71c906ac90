import QtQuick
import Norvane.Theme
import Norvane.Widgets

// The sliding segmented control: equal segments on a rounded background
// and a thumb under the selected one that springs to a newly selected
// segment. A tap selects; pressing the selected segment and dragging moves
// the (slightly shrunk) thumb along, and the release selects the segment
// under it; a drag begun elsewhere previews the press and selects on
// release, unless it went more than 50 away from the bar. `changed` reports
// a new selection; the bar shows it once the owner passes it back as `value`.
Item {
    id: bar

    // [{ value, label }, …] in reading order; at least two.
    property var segments: []
    // The selected value; undefined shows no thumb.
    property var value
    property real padding: 0
    property color thumbColor: Theme.colorScheme.primary
    property color backgroundColor: "transparent"
    property real borderRadius: 9
    property real thumbRadius: 8
    // The labels: of the selected segment, of the others, and their size.
    property color selectedLabelColor: Theme.colorScheme.onSurface
    property color labelColor: Theme.colorScheme.onSurface
    property real labelPixelSize: 13
    signal changed(var value)

    readonly property int _count: segments.length
    readonly property real _innerWidth: width - 2 * padding
    readonly property real _segmentWidth: Kit.segmentWidth(_innerWidth, _innerWidth, _labelWidths)
    readonly property real _segmentHeight: Math.max(28, _labelHeight)
    property var _labelWidths: []
    property real _labelHeight: 0

    function _indexOf(v) {
        for (let i = 0; i < segments.length; ++i) {
            if (segments[i].value === v)
                return i;
        }
        return -1;
    }
    // Left edge of entry `index` (visual order flips in right-to-left text).
    function _segmentX(index) {
        const visual = control.rightToLeft ? _count - 1 - index : index;
        return visual * (_segmentWidth + 1);
    }
    function _targetRect(index) {
        return Qt.rect(_segmentX(index) - 1, 0, _segmentWidth + 2, _segmentHeight);
    }
    function _measure() {
        const widths = [];
        let height = 0;
        for (let i = 0; i < measures.count; ++i) {
            widths.push(measures.itemAt(i).implicitWidth);
            height = Math.max(height, measures.itemAt(i).implicitHeight);
        }
        _labelWidths = widths;
        _labelHeight = height;
    }

    implicitWidth: _count * ((_labelWidths.length ? Math.max(..._labelWidths) : 0) + 20) + (_count - 1) + 2 * padding
    implicitHeight: _segmentHeight + 2 * padding
    LayoutMirroring.childrenInherit: true

    SegmentedControl {
        id: control
        count: bar._count
        segmentWidth: bar._segmentWidth
        barHeight: bar._segmentHeight
        rightToLeft: bar.LayoutMirroring.enabled
        value: bar._indexOf(bar.value)
        onChanged: index => bar.changed(bar.segments[index].value)
        onThumbMoved: thumb.moveTo()
        onThumbScaleTo: expanding => thumb.scaleTo(expanding ? 1 : 0.95)
    }

    // Natural label sizes at the highlighted weight, so a segment keeps its
    // size when its weight changes.
    Repeater {
        id: measures
        model: bar.segments
        Text {
            required property var modelData
            visible: false
            text: modelData.label
            font.pixelSize: bar.labelPixelSize * Theme.textScale
            font.weight: 600
            onImplicitWidthChanged: Qt.callLater(bar._measure)
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: bar.borderRadius
        color: bar.backgroundColor
        antialiasing: true
    }

    Item {
        id: track
        objectName: "tabTrack"
        x: bar.padding
        y: bar.padding
        width: bar._innerWidth
        height: bar._segmentHeight
        clip: true

        Item {
            id: thumb
            objectName: "tabThumb"
            visible: control.highlighted >= 0
            // The motion from `from` to the highlighted segment's rectangle,
            // on the spring; retargeted when the layout changes meanwhile.
            property rect from
            property real elapsed: 0.412
            property real scaleFrom: 1
            property real scaleTarget: 1
            property real scaleElapsed: 0.412
            readonly property rect target: bar._targetRect(control.highlighted)
            // The spring is within 0.1 % of its end at 412 ms; it ends there.
            readonly property real progress: elapsed >= 0.412 ? 1 : Kit.thumbSpring(elapsed)
            readonly property rect unscaled: moving.running
                ? Qt.rect(from.x + (target.x - from.x) * progress, from.y + (target.y - from.y) * progress,
                          from.width + (target.width - from.width) * progress,
                          from.height + (target.height - from.height) * progress)
                : target
            readonly property real thumbScale: scaleFrom + (scaleTarget - scaleFrom)
                                                * (scaleElapsed >= 0.412 ? 1 : Kit.thumbSpring(scaleElapsed))
            readonly property int location: control.highlighted === 0 ? 0
                                            : control.highlighted === bar._count - 1 ? 1 : 2
            readonly property rect painted: Kit.scaledThumb(unscaled, thumbScale,
                                                            control.rightToLeft && location < 2 ? 1 - location
                                                                                                : location)

            function moveTo() {
                // From where it is, kept within the bar.
                const r = unscaled;
                const left = Math.max(r.x, -1);
                const right = Math.min(r.x + r.width, bar._count * (bar._segmentWidth + 1));
                from = Qt.rect(left, 0, right - left, bar._segmentHeight);
                moving.restart();
            }
            function scaleTo(s) {
                scaleFrom = thumbScale;
                scaleTarget = s;
                scaling.restart();
            }

            x: painted.x
            y: painted.y
            width: painted.width
            height: painted.height

            NumberAnimation {
                id: moving
                target: thumb
                property: "elapsed"
                from: 0
                to: 0.412
                duration: Kit.motionDuration(412)
            }
            NumberAnimation {
                id: scaling
                target: thumb
                property: "scaleElapsed"
                from: 0
                to: 0.412
                duration: Kit.motionDuration(412)
            }
            Rectangle {
                anchors.fill: parent
                anchors.margins: -0.5
                radius: bar.thumbRadius + 0.5
                color: "#0A000000"
                antialiasing: true
            }
            Rectangle {
                anchors.fill: parent
                radius: bar.thumbRadius
                color: bar.thumbColor
                antialiasing: true
            }
        }

        Repeater {
            model: bar.segments
            Item {
                id: segment
                required property var modelData
                required property int index
                readonly property bool highlighted: control.highlighted === index
                readonly property bool pressed: control.pressed === index
                objectName: "tabSegment"
                x: bar._segmentX(index)
                width: bar._segmentWidth
                height: bar._segmentHeight
                Text {
                    objectName: "tabLabel"
                    anchors.centerIn: parent
                    text: segment.modelData.label
                    font.pixelSize: bar.labelPixelSize * Theme.textScale
                    font.weight: segment.highlighted ? 600 : 500
                    color: segment.highlighted ? bar.selectedLabelColor : bar.labelColor
                    opacity: segment.pressed && !segment.highlighted ? 0.2 : 1
                    scale: segment.pressed && segment.highlighted && control.draggingThumb ? 0.95 : 1
                    Behavior on opacity {
                        NumberAnimation { duration: Kit.motionDuration(470); easing.type: Easing.BezierSpline; easing.bezierCurve: [0.25, 0.1, 0.25, 1, 1, 1] }
                    }
                    Behavior on scale {
                        NumberAnimation { duration: Kit.motionDuration(412); easing.type: Easing.OutCubic }
                    }
                }
            }
        }

        MouseArea {
            objectName: "tabInput"
            anchors.fill: parent
            preventStealing: true
            onPressed: mouse => control.pointerDown(mouse.x, mouse.y)
            onPositionChanged: mouse => control.pointerMove(mouse.x, mouse.y)
            onReleased: mouse => control.pointerUp(mouse.x, mouse.y)
            onCanceled: control.pointerCancel()
        }
    }

    Component.onCompleted: _measure()
}
