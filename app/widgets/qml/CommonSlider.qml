import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The app's slider (the text-scale setting): a track 16 high with a gap
// around a narrow handle, the active part primary, round tick marks of
// radius 2 at each step, a value bubble above the handle while dragged.
Slider {
    id: slider

    property real trackHeight: 16
    // The text of the bubble above the handle.
    property string valueLabel: value.toFixed(1)

    readonly property var _colors: Kit.sliderColors(Theme.colorScheme)
    readonly property size thumbSize: Kit.sliderThumbSize(!enabled, hovered, activeFocus, pressed)
    readonly property real _gap: 6

    hoverEnabled: true
    implicitWidth: 200
    implicitHeight: 44

    background: Item {
        x: slider.leftPadding
        y: slider.topPadding + slider.availableHeight / 2 - height / 2
        width: slider.availableWidth
        height: slider.trackHeight
        readonly property real _handleX: slider.visualPosition * width
        // Active part, up to the gap before the handle.
        Rectangle {
            objectName: "activeTrack"
            width: Math.max(0, parent._handleX - slider._gap)
            height: parent.height
            radius: height / 2
            color: slider.enabled ? slider._colors.activeTrack : slider._colors.disabledActiveTrack
        }
        // Inactive part, after the gap beyond the handle.
        Rectangle {
            objectName: "inactiveTrack"
            x: Math.min(parent.width, parent._handleX + slider._gap)
            width: Math.max(0, parent.width - x)
            height: parent.height
            radius: height / 2
            color: slider.enabled ? slider._colors.inactiveTrack : slider._colors.disabledInactiveTrack
        }
        Repeater {
            model: slider.stepSize > 0 ? Math.round((slider.to - slider.from) / slider.stepSize) + 1 : 0
            Rectangle {
                required property int index
                readonly property real _at: index / Math.max(1, Math.round((slider.to - slider.from) / slider.stepSize))
                readonly property bool _active: _at <= slider.visualPosition
                visible: Math.abs(_at - slider.visualPosition) * parent.width > slider._gap + 2
                width: 4
                height: 4
                radius: 2
                x: Math.min(Math.max(_at * parent.width - 2, 4), parent.width - 8)
                y: parent.height / 2 - 2
                color: slider.enabled ? (_active ? slider._colors.activeTickMark : slider._colors.inactiveTickMark)
                                      : (_active ? slider._colors.disabledActiveTickMark
                                                 : slider._colors.disabledInactiveTickMark)
            }
        }
    }
    handle: Item {
        x: slider.leftPadding + slider.visualPosition * slider.availableWidth - width / 2
        y: slider.topPadding + slider.availableHeight / 2 - height / 2
        width: slider.thumbSize.width
        height: slider.thumbSize.height
        // The hover and focus wash.
        Rectangle {
            anchors.centerIn: parent
            width: 40
            height: 40
            radius: 20
            color: Kit.sliderOverlay(Theme.colorScheme, slider.pressed, slider.hovered, slider.activeFocus)
        }
        Rectangle {
            objectName: "sliderThumb"
            anchors.fill: parent
            radius: width / 2
            color: slider.enabled ? slider._colors.activeTrack : slider._colors.disabledActiveTrack
        }
        // The value bubble while dragged.
        Rectangle {
            visible: slider.pressed
            anchors.bottom: parent.top
            anchors.bottomMargin: 4
            anchors.horizontalCenter: parent.horizontalCenter
            width: bubbleText.implicitWidth + 24
            height: 44
            radius: 22
            color: slider._colors.valueIndicator
            Text {
                id: bubbleText
                anchors.centerIn: parent
                text: slider.valueLabel
                font.pixelSize: 14 * Theme.textScale
                font.weight: Font.Medium
                color: slider._colors.valueIndicatorText
            }
        }
    }
}
