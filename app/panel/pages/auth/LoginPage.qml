import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The sign-in page: e-mail, password, remember password and automatic
// sign-in, the configuration's status with its retries and refresh, and the
// links to registration and password recovery.
AuthFrame {
    id: page

    objectName: "loginPage"

    property bool rememberPassword: false
    property bool autoLogin: false
    property bool _emailEdited: false
    property bool _passwordEdited: false
    signal openRegister()
    signal openForgetPassword()

    function submit() {
        emailField.validate();
        passwordField.validate();
        PanelAuth.login(emailField.text, passwordField.text, autoLogin, rememberPassword);
    }

    Component.onCompleted: {
        PanelAuth.loadSavedCredentials();
        PanelAuth.signInPageOpened();
    }

    Connections {
        target: PanelAuth
        function onSavedCredentials(email, password, remember, auto) {
            if (!page._emailEdited && email.length > 0)
                emailField.text = email;
            if (!page._passwordEdited && password.length > 0)
                passwordField.text = password;
            page.rememberPassword = remember;
            page.autoLogin = auto;
        }
        function onFormInvalid(field) {
            if (!page.visible)
                return;
            (field === "email" ? emailField : passwordField).focusInput();
        }
    }

    topActions: [
        ApiRouteStatusAction {
            onBrand: page.narrow
            iconSize: 20
        },
        Rectangle {
            objectName: "retryStatusPill"
            visible: !PanelAuth.configLoaded && PanelAuth.retryStatusText.length > 0
            height: 36
            radius: 18
            width: pillText.implicitWidth + 24
            color: Theme.colorScheme.primary
            Text {
                id: pillText
                objectName: "retryStatusText"
                anchors.centerIn: parent
                text: PanelAuth.retryStatusText
                color: Theme.colorScheme.onPrimary
            }
        },
        Button {
            objectName: "configRefreshButton"
            visible: !PanelAuth.configLoaded
            enabled: !PanelAuth.configLoading
            width: 48
            height: 48
            Accessible.name: PanelAuth.retryStatusText.length > 0 ? PanelAuth.retryStatusText : PanelAuth.configLoading ? AppLocalizations.loadingConfig : AppLocalizations.configLoadFailed
            ToolTip.visible: hovered
            ToolTip.text: Accessible.name
            background: Rectangle {
                radius: 12
                color: Theme.withOpacity(Theme.colorScheme.primary, parent.enabled ? 1 : 0.5)
            }
            contentItem: CommonIcon {
                glyph: "refresh"
                size: 24
                color: Theme.colorScheme.onPrimary
                RotationAnimator on rotation {
                    running: PanelAuth.configLoading && !PanelAuth.configLoaded && !Kit.reducedMotion
                    from: 0
                    to: 360
                    duration: 900
                    loops: Animation.Infinite
                }
            }
            onClicked: PanelAuth.refreshConfig()
        }
    ]

    Item {
        width: parent.width
        height: page.narrow ? 0 : 40
    }
    AuthHeading {
        title: AppLocalizations.login
        subtitle: AppLocalizations.loginWelcomeSubtitle
        narrow: page.narrow
    }
    Rectangle {
        objectName: "configErrorBanner"
        visible: PanelAuth.configError.length > 0
        width: parent.width
        height: bannerColumn.height + 20
        radius: 14
        color: Theme.colorScheme.errorContainer
        border.color: Theme.colorScheme.error
        Accessible.role: Accessible.AlertMessage
        Column {
            id: bannerColumn
            x: 12
            y: 10
            width: parent.width - 24
            Text {
                text: AppLocalizations.configLoadFailed
                color: Theme.colorScheme.error
            }
            Text {
                visible: page.narrow && PanelAuth.retryStatusText.length > 0
                text: PanelAuth.retryStatusText
                color: Theme.colorScheme.error
            }
        }
    }
    AuthField {
        id: emailField
        objectName: "emailField"
        label: AppLocalizations.email
        hint: AppLocalizations.inputEmail
        glyph: "mail"
        check: text => PanelAuth.emailError(text)
        onTextChanged: if (_touched) page._emailEdited = true
        onAccepted: passwordField.focusInput()
    }
    AuthField {
        id: passwordField
        objectName: "passwordField"
        label: AppLocalizations.password
        hint: AppLocalizations.inputPassword
        glyph: "lock"
        password: true
        check: text => PanelAuth.passwordError(text, false)
        onTextChanged: if (_touched) page._passwordEdited = true
        onAccepted: page.submit()
    }
    Flow {
        width: parent.width
        spacing: 12
        CheckBox {
            objectName: "rememberPassword"
            text: AppLocalizations.rememberPassword
            checked: page.rememberPassword
            onToggled: page.rememberPassword = checked
        }
        CheckBox {
            objectName: "autoLogin"
            text: AppLocalizations.autologin
            checked: page.autoLogin
            onToggled: page.autoLogin = checked
        }
    }
    AuthSubmitButton {
        objectName: "loginButton"
        label: AppLocalizations.login
        loading: PanelAuth.submitting
        waiting: PanelAuth.configLoading
        waitingLabel: AppLocalizations.loadingConfig
        enabled: PanelAuth.configLoaded && !PanelAuth.configLoading && !PanelAuth.submitting
        onClicked: page.submit()
    }
    Flow {
        width: parent.width
        spacing: 12
        Button {
            id: registerLink
            objectName: "openRegister"
            flat: true
            text: AppLocalizations.register
            onClicked: page.openRegister()
        }
        Item {
            width: Math.max(0, parent.width - 24 - registerLink.width - forgetLink.width)
            height: 1
        }
        Button {
            id: forgetLink
            objectName: "openForgetPassword"
            flat: true
            text: AppLocalizations.forgotPassword
            onClicked: page.openForgetPassword()
        }
    }
}
