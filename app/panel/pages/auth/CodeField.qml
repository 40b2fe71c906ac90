import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.PanelPages

// The verification-code field with its send button: the code is sent to
// `email`, then the button counts down 60 s.
AuthField {
    id: field

    property string email
    property bool forgetPassword: false

    objectName: "codeField"
    label: AppLocalizations.verificationCode
    hint: AppLocalizations.inputVerificationCode
    glyph: "pin"
    check: text => text.trim().length > 0 ? "" : AppLocalizations.inputVerificationCode

    CodeSender {
        id: sender
        forgetPassword: field.forgetPassword
    }
    trailing: Button {
        objectName: "sendCodeButton"
        enabled: sender.ready
        implicitWidth: Math.max(80, implicitContentWidth + 24)
        implicitHeight: 40
        text: sender.secondsLeft > 0 ? sender.secondsLeft + "s" : AppLocalizations.send
        Accessible.name: AppLocalizations.send
        onClicked: sender.send(field.email)
    }
}
