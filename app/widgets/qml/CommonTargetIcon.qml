import QtQuick
import Norvane.Widgets

// A proxy group's square icon from `src`: the default target glyph when it
// is empty; the picture inline after "base64," when that decodes (the glyph
// when the data is no picture); otherwise a picture from the web address
// through the app's file cache, the glyph until it is there.
Item {
    id: icon

    property string src
    property real size: 24

    readonly property string _form: src.length === 0 ? "glyph" : inline.hasData ? "inline" : "web"

    implicitWidth: size
    implicitHeight: size

    Component {
        id: defaultIcon
        CommonIcon {
            objectName: "defaultTargetGlyph"
            glyph: Kit.defaultGroupGlyph
            font.family: "Icons"
            size: icon.size
        }
    }
    Base64Picture {
        id: inline
        objectName: "inlinePicture"
        anchors.fill: parent
        src: icon._form === "glyph" ? "" : icon.src
        visible: icon._form === "inline" && ready
    }
    Loader {
        anchors.fill: parent
        active: icon._form === "glyph" || (icon._form === "inline" && !inline.ready)
        sourceComponent: defaultIcon
    }
    Loader {
        objectName: "webPicture"
        anchors.fill: parent
        active: icon._form === "web"
        sourceComponent: ImageCacheWidget {
            url: icon.src
            placeholder: defaultIcon
        }
    }
}
