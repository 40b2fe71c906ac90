import QtQuick
import QtQuick.Controls
import Norvane.Theme

// An outlined text field with its label above and its check's error below.
// The check runs once the user has typed, or when forced by validate().
Column {
    id: field

    property alias text: input.text
    property string label
    property string hint
    property string suffix
    // Text → error text, or "" / undefined when the text passes.
    property var check: null
    property bool multiline: false
    property bool _touched: false
    readonly property string error: _touched && check ? (check.call(field, input.text) || "") : ""
    signal accepted()

    // Takes the keyboard, the text selected so that typing replaces it.
    function takeFocus() {
        input.forceActiveFocus();
        input.selectAll();
    }
    // Shows the error, if any; answers whether the text passes.
    function validate() {
        _touched = true;
        return error.length === 0;
    }

    spacing: 4
    width: parent ? parent.width : implicitWidth

    Text {
        visible: field.label.length > 0
        text: field.label
        font.pixelSize: 12 * Theme.textScale
        color: field.error.length > 0 ? Theme.colorScheme.error : Theme.colorScheme.onSurfaceVariant
    }
    TextArea {
        id: input
        objectName: "input"
        width: parent.width
        placeholderText: field.hint
        color: Theme.colorScheme.onSurface
        placeholderTextColor: Theme.colorScheme.onSurfaceVariant
        wrapMode: TextEdit.Wrap
        rightPadding: suffixLabel.visible ? suffixLabel.width + 12 : 8
        background: Rectangle {
            radius: 4
            color: "transparent"
            border.width: input.activeFocus ? 1.4 : 1
            border.color: field.error.length > 0 ? Theme.colorScheme.error
                        : input.activeFocus ? Theme.colorScheme.primary : Theme.colorScheme.outlineVariant
        }
        onTextChanged: if (activeFocus) field._touched = true
        Keys.onReturnPressed: event => {
            if (field.multiline) {
                event.accepted = false;
            } else {
                field.accepted();
            }
        }
        Keys.onEnterPressed: event => Keys.returnPressed(event)
        Text {
            id: suffixLabel
            visible: field.suffix.length > 0
            text: field.suffix
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.colorScheme.onSurfaceVariant
        }
    }
    Text {
        objectName: "errorText"
        visible: field.error.length > 0
        text: field.error
        font.pixelSize: 12 * Theme.textScale
        color: Theme.colorScheme.error
    }
}
