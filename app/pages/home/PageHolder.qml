import QtQuick
import Norvane.Widgets

// The view of one page, on a page stack of its own. When `stacked`, pages
// opened from it stay in the page area, and arrow-key focus stays inside
// the stack; otherwise (the mobile view) pages opened from it cover the
// whole window, unless its stack still holds pages opened before. The page
// is the same object either way, so a change of width class keeps it and
// what it opened. The shown view is the visible item named "pageLoader".
Item {
    id: holder

    property url pageSource
    property bool stacked: false

    FocusScope {
        anchors.fill: parent
        PageNavigator {
            takesPages: holder.stacked || depth > 0
            anchors.fill: parent
            Loader {
                objectName: "pageLoader"
                anchors.fill: parent
                source: holder.pageSource
            }
        }
    }
}
