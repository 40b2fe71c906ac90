import QtQuick
import QtQuick.Controls

// Picks one option: a radio row per option; choosing one answers it, a tap
// outside answers nothing. Opens scrolled to the current option.
CommonDialog {
    id: dialog

    property var options: []
    property var value
    property var textBuilder: option => String(option)

    leftPadding: 8
    rightPadding: 8
    topPadding: 16
    bottomPadding: 16

    Repeater {
        model: dialog.options
        RadioButton {
            required property var modelData
            objectName: "option"
            width: parent ? parent.width : implicitWidth
            leftPadding: 12
            rightPadding: 16
            spacing: 8
            text: dialog.textBuilder(modelData)
            checked: modelData === dialog.value
            onClicked: dialog.finish(modelData)
            Component.onCompleted: if (checked) Qt.callLater(() => dialog.contentItem.contentItem.contentY = Math.max(0, y))
        }
    }
}
