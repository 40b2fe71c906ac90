import QtQuick
import Norvane.Theme
import Norvane.Widgets

// The frame of an empty-state picture: a rounded box tinted with the
// primary colour (twice as strongly in the dark theme) around the picture
// drawn in the theme's colours; an error icon when the picture is missing.
Rectangle {
    id: frame

    property string assetPath

    implicitWidth: Math.max(picture.implicitWidth, errorIcon.implicitWidth)
    implicitHeight: Math.max(picture.implicitHeight, errorIcon.implicitHeight)
    radius: 24
    color: Theme.blend(Theme.colorScheme.primary, Theme.colorScheme.surfaceContainerLow, Theme.dark ? 0.14 : 0.07)
    border.width: 1
    border.color: Theme.withOpacity(Theme.colorScheme.primary, 0.14)

    ThemeAwareSvg {
        id: picture
        objectName: "emptyPicture"
        anchors.centerIn: parent
        width: implicitWidth
        height: implicitHeight
        assetPath: frame.assetPath
        colorScheme: Theme.colorScheme
        visible: !failed
    }
    CommonIcon {
        id: errorIcon
        objectName: "emptyPictureError"
        anchors.centerIn: parent
        visible: picture.failed
        glyph: "\ue000"
        color: Theme.colorScheme.error
    }
}
