import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets

// A geo file's download address: submit answers the text as typed when it
// is not empty; reset, offered when the address is not the default one,
// answers the default.
CommonDialog {
    id: dialog

    property string value
    property string defaultUrl
    // Decided once, when the dialog is made.
    readonly property bool _offerReset: defaultUrl.length > 0 && value !== defaultUrl

    actions: [
        Button {
            objectName: "submitButton"
            flat: true
            text: AppLocalizations.submit
            onClicked: if (field.text.length > 0) dialog.finish(field.text)
        },
        Button {
            objectName: "resetButton"
            flat: true
            visible: dialog._offerReset
            text: AppLocalizations.reset
            onClicked: dialog.finish(dialog.defaultUrl)
        }
    ]

    CommonTextField {
        id: field
        objectName: "inputField"
        width: parent ? parent.width : implicitWidth
        text: dialog.value
        multiline: true
    }
}
