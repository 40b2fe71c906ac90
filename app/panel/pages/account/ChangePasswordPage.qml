import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The password change of the signed-in account: the current password, the
// new one twice. Closes once the panel has changed it.
CommonScaffold {
    id: page

    objectName: "changePasswordPage"
    title: AppLocalizations.changePassword

    Connections {
        target: PanelAuth
        function onPasswordChanged() {
            BaseNavigator.pop(page, true);
        }
        function onFormInvalid(field) {
            const fields = { current: currentField, "new": newField, confirm: confirmField };
            if (fields[field])
                fields[field].focusInput();
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 16
        clip: true
        Column {
            id: column
            x: 28
            y: 8
            width: parent.width - 56
            spacing: 16
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 72
                height: 72
                radius: 36
                color: Theme.colorScheme.primary
                CommonIcon {
                    anchors.centerIn: parent
                    glyph: "lock_reset"
                    size: 36
                    color: "white"
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: AppLocalizations.changePassword
                font.bold: true
                font.pixelSize: 22 * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: AppLocalizations.changePasswordSubtitle
                color: Theme.colorScheme.onSurfaceVariant
            }
            AuthField {
                id: currentField
                objectName: "currentPasswordField"
                hint: AppLocalizations.currentPassword
                glyph: "lock_outline"
                password: true
            }
            AuthField {
                id: newField
                objectName: "newPasswordField"
                hint: AppLocalizations.newPassword
                glyph: "lock"
                password: true
            }
            AuthField {
                id: confirmField
                objectName: "confirmPasswordField"
                hint: AppLocalizations.confirmNewPassword
                glyph: "lock"
                password: true
                onAccepted: confirmButton.clicked()
            }
            AuthSubmitButton {
                id: confirmButton
                objectName: "confirmChangeButton"
                label: AppLocalizations.confirmChange
                loading: PanelAuth.submitting
                onClicked: PanelAuth.changePassword(currentField.text, newField.text, confirmField.text)
            }
        }
    }
}
