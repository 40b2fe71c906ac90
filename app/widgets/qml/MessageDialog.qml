import QtQuick
import QtQuick.Controls
import Norvane.L10n

// A message with a confirm button (answers true) and, when cancelable, a
// cancel button (answers false); a dismissal answers nothing.
CommonDialog {
    id: dialog

    property string text
    property bool cancelable: true
    property string confirmText: AppLocalizations.confirm
    property string cancelText: AppLocalizations.cancel

    title: AppLocalizations.tip
    actions: [
        Button {
            objectName: "messageConfirm"
            flat: true
            text: dialog.confirmText
            onClicked: dialog.finish(true)
        },
        Button {
            objectName: "messageCancel"
            flat: true
            visible: dialog.cancelable
            text: dialog.cancelText
            onClicked: dialog.finish(false)
        }
    ]

    Label {
        objectName: "messageText"
        width: Math.min(300, parent ? parent.width : 300)
        text: dialog.text
        wrapMode: Text.Wrap
    }
}
