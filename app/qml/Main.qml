import QtQuick
import Norvane.Theme
import Norvane.Widgets
import Norvane.Controller

// The root of the UI. Once the start-up has filled the state, it shows the
// app frame: the theme manager around the navigation shell, the notices and
// message dialogs over it, the profile-update timer, and the controller's
// start right after the frame's first turn.
Rectangle {
    id: root

    objectName: "appRoot"
    color: Theme.colorScheme.surface

    Component.onCompleted: Kit.followDesktopMotionSetting()

    Loader {
        id: frame

        objectName: "appFrame"
        anchors.fill: parent
        active: AppStartup.ready
        sourceComponent: frameComponent
    }

    Component {
        id: frameComponent

        Item {
            id: frameItem

            // The controller starts one loop turn after the frame is built.
            Component.onCompleted: Qt.callLater(AppController.init)
            Component.onDestruction: AppController.handleExit()

            ThemeManager {
                id: themeManager

                anchors.fill: parent

                Item {
                    // The user counts as signed in: the navigation shell.
                    Loader {
                        objectName: "homeLoader"
                        anchors.fill: parent
                        source: "qrc:/qt/qml/Norvane/Home/HomePage.qml"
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
        }
    }
}
