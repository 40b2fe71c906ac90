import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The floating button of a live list: the block icon while the list follows
// its newest entries, the align-to-top icon while it does not; a press
// flips `following`.
AbstractButton {
    id: button
    objectName: "followButton"

    property bool following: true
    signal toggle()

    implicitWidth: 56
    implicitHeight: 56
    onClicked: button.toggle()
    background: Rectangle {
        radius: 16
        color: Theme.colorScheme.primaryContainer
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.colorScheme.onPrimaryContainer
            opacity: button.down ? 0.12 : button.hovered ? 0.08 : 0
        }
    }
    contentItem: FadeRotationScaleBox {
        key: button.following
        sourceComponent: button.following ? blockIcon : topIcon
    }
    Component {
        id: blockIcon
        CommonIcon {
            objectName: "followingIcon"
            glyph: "\ue14b"
            color: Theme.colorScheme.onPrimaryContainer
        }
    }
    Component {
        id: topIcon
        CommonIcon {
            objectName: "notFollowingIcon"
            glyph: "\ue25a"
            color: Theme.colorScheme.onPrimaryContainer
        }
    }
}
