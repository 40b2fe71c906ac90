import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.PanelPages

// The password recovery page: a code sent to the e-mail address sets a new
// password.
AuthFrame {
    id: page

    objectName: "forgetPasswordPage"
    showBack: true
    // On narrow windows the page's own top row shows how the API is reached.
    topActions: [
        ApiRouteStatusAction {
            onBrand: page.narrow
            visible: page.narrow
            iconSize: 20
        }
    ]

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

    AuthHeading {
        title: AppLocalizations.forgotPassword
        subtitle: AppLocalizations.sendVerificationCodeTip
        narrow: page.narrow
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
    AuthBackToLogin {
        page: page
        visible: !page.narrow
    }
}
