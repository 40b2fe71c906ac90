import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.PanelPages

// The password recovery page: a code sent to the e-mail address sets a new
// password.
AuthFrame {
    id: page

    objectName: "forgetPasswordPage"
    showBack: true

    onBack: StackView.view.pop()

    Connections {
        target: PanelAuth
        function onFormInvalid(field) {
            if (!page.StackView.visible)
                return;
            const fields = { email: emailField, code: codeField, password: passwordField };
            if (fields[field])
                fields[field].focusInput();
        }
        function onPasswordReset() {
            if (page.StackView.view)
                page.StackView.view.pop();
        }
    }

    Column {
        width: parent.width
        spacing: 6
        Text {
            text: AppLocalizations.forgotPassword
            font.pixelSize: (page.narrow ? 22 : 30) * Theme.textScale
            font.bold: true
            color: page.narrow ? Theme.colorScheme.onSurface : Theme.colorScheme.primary
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: AppLocalizations.sendVerificationCodeTip
            color: Theme.colorScheme.onSurfaceVariant
        }
    }
    AuthField {
        id: emailField
        objectName: "emailField"
        label: AppLocalizations.email
        hint: AppLocalizations.inputEmail
        check: text => PanelAuth.emailError(text)
    }
    CodeField {
        id: codeField
        email: emailField.text
        forgetPassword: true
    }
    AuthField {
        id: passwordField
        objectName: "passwordField"
        label: AppLocalizations.newPassword
        hint: AppLocalizations.inputNewPassword
        glyph: "lock"
        password: true
        check: text => PanelAuth.passwordError(text, true)
        onAccepted: resetButton.clicked()
    }
    AuthSubmitButton {
        id: resetButton
        objectName: "resetButton"
        label: AppLocalizations.resetPassword
        loading: PanelAuth.submitting
        onClicked: {
            emailField.validate();
            codeField.validate();
            passwordField.validate();
            PanelAuth.resetPassword(emailField.text, passwordField.text, codeField.text);
        }
    }
    Button {
        objectName: "backToLogin"
        visible: !page.narrow
        flat: true
        anchors.horizontalCenter: parent.horizontalCenter
        text: AppLocalizations.login
        onClicked: page.StackView.view.pop()
    }
}
