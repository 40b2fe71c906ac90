import QtQuick
import Norvane.Theme
import Norvane.Widgets
import Norvane.Controller
import Norvane.PanelPages

// The root of the UI. Once the start-up has filled the state, it shows the
// app frame: the theme manager around the navigation shell, the notices and
// message dialogs over it, the profile-update timer, and the controller's
// start right after the frame's first turn.
Rectangle {
    id: root

    objectName: "appRoot"
    color: Theme.colorScheme.surface

    Component.onCompleted: {
        Kit.followDesktopMotionSetting();
        Kit.followDesktopColorScheme();
    }

    Loader {
        id: frame

        objectName: "appFrame"
        anchors.fill: parent
        // The keyboard goes down to the shell's back handling (through the
        // loaders, which are focus scopes) and comes back there when a sheet
        // or menu closes.
        focus: true
        active: AppStartup.ready
        sourceComponent: frameComponent
    }

    Component {
        id: frameComponent

        Item {
            id: frameItem

            Component.onDestruction: AppController.handleExit()

            // The controller starts one loop turn after the frame is built,
            // then the panel's start-up run (configuration, session).
            Timer {
                interval: 0
                running: true
                onTriggered: {
                    AppController.init();
                    PanelAuth.start();
                }
            }

            ThemeManager {
                id: themeManager

                anchors.fill: parent

                // The root page stack: the navigation shell is its first
                // page once the panel session is signed in (at once when no
                // panel is deployed); until then the sign-in family.
                PageNavigator {
                    id: rootNavigator

                    objectName: "rootNavigator"
                    anchors.fill: parent

                    Loader {
                        objectName: "homeLoader"
                        anchors.fill: parent
                        focus: active
                        active: !PanelAuth.enabled || PanelAuth.signedInView
                        source: "qrc:/qt/qml/Norvane/Home/HomePage.qml"
                    }
                    Loader {
                        objectName: "authLoader"
                        anchors.fill: parent
                        focus: active
                        active: PanelAuth.enabled && !PanelAuth.signedInView
                        source: "qrc:/qt/qml/Norvane/PanelPages/auth/AuthEntry.qml"
                    }
                }
            }
            NoticeArea {
                anchors.fill: parent
                systemTopInset: themeManager.systemTopInset
            }
            MessageHost {
                anchors.fill: parent
                context: frameItem
            }
            ProfileUpdateTimer {
                objectName: "profileUpdateTimer"
            }
            // Back to the first page: every sheet, dialog and pushed page
            // closes (after a profile is added, for one).
            Connections {
                target: AppController
                function onPopToFirstPageRequested() {
                    Sheets.closeAll();
                    rootNavigator.popToFirst();
                }
            }
        }
    }
}
