import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.PanelPages

// The registration page: e-mail, the verification code when the panel asks
// for one, password and invite code (required when the panel says so). It
// waits for the panel's guest configuration first.
AuthFrame {
    id: page

    objectName: "registerPage"
    showBack: true
    // On narrow windows the page's own top row shows how the API is reached.
    topActions: [
        ApiRouteStatusAction {
            onBrand: page.narrow
            visible: page.narrow
            iconSize: 20
        }
    ]

    Component.onCompleted: PanelAuth.loadGuestConfig()
    onBack: StackView.view.pop()

    Connections {
        target: PanelAuth
        function onFormInvalid(field) {
            if (!page.StackView.visible)
                return;
            const fields = { email: emailField, code: codeField, password: passwordField, invite: inviteField };
            if (fields[field])
                fields[field].focusInput();
        }
        function onRegistered() {
            if (page.StackView.view)
                page.StackView.view.pop();
        }
    }

    AuthHeading {
        objectName: "registerHeading"
        title: AppLocalizations.registerAccount
        subtitle: AppLocalizations.registerWelcomeSubtitle
        centred: true
        narrow: page.narrow
    }
    Column {
        objectName: "guestStatus"
        visible: !PanelAuth.guestReady
        width: parent.width
        spacing: 12
        BusyIndicator {
            visible: PanelAuth.guestLoading
            running: visible
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: PanelAuth.guestLoading ? AppLocalizations.loadingConfig : PanelAuth.guestError
            color: PanelAuth.guestLoading ? Theme.colorScheme.onSurfaceVariant : Theme.colorScheme.error
        }
        Button {
            objectName: "guestRetry"
            visible: !PanelAuth.guestLoading
            anchors.horizontalCenter: parent.horizontalCenter
            text: AppLocalizations.retry
            onClicked: PanelAuth.loadGuestConfig()
        }
    }
    Column {
        visible: PanelAuth.guestReady
        width: parent.width
        spacing: 16
        AuthField {
            id: emailField
            objectName: "emailField"
            label: AppLocalizations.email
            hint: PanelAuth.emailSuffixes.length > 0 ? AppLocalizations.inputEmailPrefix : AppLocalizations.inputEmail
            check: text => PanelAuth.emailError(PanelAuth.registerEmail(text, PanelAuth.emailSuffix))
            // Under a whitelist the field keeps the local part only; nothing
            // is rewritten while an input method composes.
            function normalize() {
                if (composing || PanelAuth.emailSuffixes.length === 0)
                    return;
                const local = PanelAuth.normalizeRegisterEmail(text);
                if (local !== text)
                    text = local;
            }
            onTextChanged: normalize()
            onComposingChanged: normalize()
            trailing: EmailSuffixSelector {
                visible: PanelAuth.emailSuffixes.length > 0
                narrow: page.narrow
                maxWidth: emailField.width * 0.45
            }
        }
        CodeField {
            id: codeField
            visible: PanelAuth.emailVerify
            email: PanelAuth.registerEmail(emailField.text, PanelAuth.emailSuffix)
        }
        AuthField {
            id: passwordField
            objectName: "passwordField"
            label: AppLocalizations.password
            hint: AppLocalizations.inputPassword
            glyph: "lock"
            password: true
            check: text => PanelAuth.passwordError(text, true)
        }
        AuthField {
            id: inviteField
            objectName: "inviteField"
            label: PanelAuth.inviteForce ? AppLocalizations.inviteCode : AppLocalizations.inviteCodeOptional
            hint: AppLocalizations.inputInviteCode
            glyph: "card_giftcard"
            check: text => PanelAuth.inviteForce && text.trim().length === 0 ? AppLocalizations.inputInviteCode : ""
            onAccepted: registerButton.clicked()
        }
        AuthSubmitButton {
            id: registerButton
            objectName: "registerButton"
            label: AppLocalizations.registerAccount
            loading: PanelAuth.submitting
            onClicked: {
                emailField.validate();
                passwordField.validate();
                PanelAuth.registerAccount(emailField.text, passwordField.text, codeField.text, inviteField.text);
            }
        }
    }
    AuthBackToLogin {
        page: page
        visible: !page.narrow
    }
}
