import QtQuick.Controls
import Norvane.L10n

// Edits one text. Submit answers the text once it passes the check; reset,
// offered while the text differs from `resetValue`, answers `resetValue`
// without checking.
CommonDialog {
    id: dialog

    property string value
    property string suffixText
    property string labelText
    property string hintText
    property var resetValue: undefined
    property var validator: null
    // Check on leaving the field only (the profile URL) instead of on typing.
    property bool validateOnLeave: false
    readonly property alias text: field.text

    function handleUpdate() {
        if (!field.validate())
            return;
        finish(field.text);
    }
    function handleReset() {
        if (resetValue !== undefined)
            finish(resetValue);
    }

    // The text takes the keyboard as soon as the dialog is shown.
    onOpened: field.takeFocus()

    actions: [
        Button {
            objectName: "submitButton"
            flat: true
            text: AppLocalizations.submit
            onClicked: dialog.handleUpdate()
        },
        Button {
            objectName: "resetButton"
            flat: true
            visible: dialog.resetValue !== undefined && field.text !== dialog.resetValue
            text: AppLocalizations.reset
            onClicked: dialog.handleReset()
        }
    ]

    CommonTextField {
        id: field
        objectName: "inputField"
        text: dialog.value
        label: dialog.labelText
        hint: dialog.hintText
        suffix: dialog.suffixText
        check: dialog.validator
        onAccepted: dialog.handleUpdate()
    }
}
