import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.PanelPages

// The sign-in family's page stack: the sign-in page, with registration and
// password recovery opened over it with a cross-fade.
StackView {
    id: stack

    objectName: "authEntry"
    // The controls of the sign-in family in the theme's colours.
    palette.windowText: Theme.colorScheme.onSurface
    palette.text: Theme.colorScheme.onSurface
    palette.buttonText: Theme.colorScheme.primary
    palette.base: Theme.colorScheme.surfaceContainerLow
    palette.button: Theme.colorScheme.surfaceContainerHigh
    palette.highlight: Theme.colorScheme.primary
    palette.mid: Theme.colorScheme.outline

    initialItem: LoginPage {
        onOpenRegister: {
            stack.forceActiveFocus();
            stack.push(registerPage);
        }
        onOpenForgetPassword: {
            stack.forceActiveFocus();
            stack.push(forgetPage);
        }
    }

    Component {
        id: registerPage
        RegisterPage {}
    }
    Component {
        id: forgetPage
        ForgetPasswordPage {}
    }

    pushEnter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Kit.motionDuration(300) }
    }
    pushExit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Kit.motionDuration(300) }
    }
    popEnter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Kit.motionDuration(300) }
    }
    popExit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Kit.motionDuration(300) }
    }
}
