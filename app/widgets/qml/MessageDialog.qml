import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Theme

// A message with a confirm button (answers true) and, when cancelable, a
// cancel button (answers false); a dismissal answers nothing.
CommonDialog {
    id: dialog

    property string text
    property bool cancelable: true
    // Confirm as the filled button, for a question whose yes is the way on.
    property bool confirmFilled: false
    property string confirmText: AppLocalizations.confirm
    property string cancelText: AppLocalizations.cancel
    // The title stands 24 in from the dialog's edge; the body keeps to it.
    readonly property real bodyInset: Math.max(0, 24 - leftPadding)

    title: AppLocalizations.tip
    actions: [
        Loader {
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            sourceComponent: dialog.confirmFilled ? filledConfirm : flatConfirm
        },
        Button {
            objectName: "messageCancel"
            flat: true
            visible: dialog.cancelable
            text: dialog.cancelText
            onClicked: dialog.finish(false)
        }
    ]

    // The body in the theme's supporting-text colour (the style's own text
    // colour stays dark in the dark theme), lined up with the title.
    Label {
        objectName: "messageText"
        width: parent ? parent.width : implicitWidth
        leftPadding: dialog.bodyInset
        rightPadding: dialog.bodyInset
        text: dialog.text
        wrapMode: Text.Wrap
        color: Theme.colorScheme.onSurfaceVariant
        font.pixelSize: 14 * Theme.textScale
    }

    Component {
        id: flatConfirm
        Button {
            objectName: "messageConfirm"
            flat: true
            text: dialog.confirmText
            onClicked: dialog.finish(true)
        }
    }
    Component {
        id: filledConfirm
        CommonFilledButton {
            objectName: "messageConfirm"
            text: dialog.confirmText
            onClicked: dialog.finish(true)
        }
    }
}
