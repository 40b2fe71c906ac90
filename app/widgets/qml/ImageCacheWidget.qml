import QtQuick
import Norvane.Widgets

// A picture from a web address through the app's file cache: the
// placeholder until a file is there (or when it does not decode), an SVG
// for an address ending in ".svg", else a raster picture. A stale cached
// file shows at once and is replaced when the fresh one arrives.
Item {
    id: widget

    property string url
    property Component placeholder: null

    implicitWidth: picture.status === Image.Ready ? picture.implicitWidth : 24
    implicitHeight: picture.status === Image.Ready ? picture.implicitHeight : 24

    ImageCacheLoader {
        id: loader
        url: widget.url
    }
    Image {
        id: picture
        objectName: "cachedPicture"
        anchors.fill: parent
        source: loader.file
        cache: false
        asynchronous: false
        fillMode: Image.PreserveAspectFit
        visible: status === Image.Ready
    }
    Loader {
        objectName: "imagePlaceholder"
        anchors.fill: parent
        active: picture.status !== Image.Ready
        sourceComponent: widget.placeholder
    }
}
