import QtQuick
import QtQuick.Controls
import Norvane.L10n

// Back to the sign-in page (wide layout): closes the page it sits on.
Button {
    // The page this button closes (an item of the sign-in family's stack).
    required property Item page

    objectName: "backToLogin"
    flat: true
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    text: AppLocalizations.login
    onClicked: page.StackView.view.pop()
}
