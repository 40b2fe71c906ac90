import QtQuick
import QtQuick.Controls

// A page's request state over its body: a centred spinner during a blocking
// load, a 2-high bar along the top during a background refresh.
Item {
    id: chrome

    // The page's flags: a PanelRefreshFrame, or any object with `blocking`
    // and `refreshing`.
    property bool blocking: false
    property bool refreshing: false

    anchors.fill: parent
    z: 2

    BusyIndicator {
        objectName: "panelBlockingLoad"
        anchors.centerIn: parent
        visible: chrome.blocking
        running: visible
    }
    ProgressBar {
        objectName: "panelRefreshing"
        visible: chrome.refreshing && !chrome.blocking
        indeterminate: true
        width: parent.width
        height: 2
    }
}
