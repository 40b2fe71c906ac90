import QtQuick
import QtQuick.Controls

// Picks one option: a radio row per option; choosing one answers it, a tap
// outside answers nothing. Opens scrolled so that the current option shows.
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
            // Scrolled only as far as needed to show the current option.
            Component.onCompleted: if (checked) Qt.callLater(() => {
                const flick = dialog.contentItem.contentItem;
                const room = Math.max(0, flick.contentHeight - flick.height);
                flick.contentY = Math.min(room, Math.max(0, y + height - flick.height));
            })
        }
    }
}
