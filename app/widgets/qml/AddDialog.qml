import QtQuick.Controls
import Norvane.L10n

// Adds or edits a value, or a key and a value. Confirm answers the text, or
// {key, value} with a key field, once both pass their checks: the field's
// own validator first, else a non-empty text.
CommonDialog {
    id: dialog

    // {label, value, validator}; keyField may be null.
    property var keyField: null
    property var valueField: ({ label: "", value: "" })

    function submit() {
        const keyOk = !dialog.keyField || keyInput.validate();
        const valueOk = valueInput.validate();
        if (!keyOk || !valueOk)
            return;
        finish(dialog.keyField ? { key: keyInput.text, value: valueInput.text } : valueInput.text);
    }
    function check(field, emptyLabel, text) {
        if (field && field.validator) {
            const error = field.validator(text);
            if (error)
                return error;
        }
        return text.length === 0 ? AppLocalizations.emptyTip(emptyLabel) : "";
    }

    actions: Button {
        objectName: "confirmButton"
        flat: true
        text: AppLocalizations.confirm
        onClicked: dialog.submit()
    }

    CommonTextField {
        id: keyInput
        objectName: "keyField"
        visible: dialog.keyField !== null
        multiline: true
        text: dialog.keyField ? dialog.keyField.value : ""
        label: dialog.keyField ? dialog.keyField.label : ""
        check: text => dialog.check(dialog.keyField, AppLocalizations.key, text)
    }
    CommonTextField {
        id: valueInput
        objectName: "valueField"
        text: dialog.valueField.value
        label: dialog.valueField.label
        check: text => dialog.check(dialog.valueField, AppLocalizations.value, text)
        onAccepted: dialog.submit()
    }
}
