import QtQuick
import Norvane.Widgets

// The view of one page: its file loaded bare, or inside a page stack of its
// own when `stacked` (pages opened from it stay in the page area, and
// arrow-key focus stays inside the stack). The shown view is the visible
// item named "pageLoader".
Item {
    id: holder

    property url pageSource
    property bool stacked: false

    Loader {
        objectName: "pageLoader"
        anchors.fill: parent
        active: !holder.stacked
        visible: active
        source: holder.pageSource
    }
    FocusScope {
        anchors.fill: parent
        visible: holder.stacked
        PageNavigator {
            anchors.fill: parent
            Loader {
                objectName: "pageLoader"
                anchors.fill: parent
                active: holder.stacked
                visible: active
                source: holder.pageSource
            }
        }
    }
}
