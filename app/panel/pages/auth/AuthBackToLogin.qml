import QtQuick
import QtQuick.Controls
import Norvane.L10n

// Back to the sign-in page (wide layout): closes the page it sits on.
Button {
    objectName: "backToLogin"
    flat: true
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    text: AppLocalizations.login
    onClicked: StackView.view.pop()
}
