import QtQuick

// The route inside a sheet: builds the content, tells it how it is shown
// and takes its result (BaseNavigator.pop finds it above the content).
// The content stands on a page stack of its own, so that a page it pushes
// (a full-page editor) shows within the sheet.
Item {
    id: holder

    property Component builder
    property string sheetType
    readonly property Item content: loader.item as Item
    readonly property bool _isKitRoute: true
    // The CommonPopScope of the content, asked before a dismissal leaves it.
    property Item popScope: null
    signal finished(var result)

    function finish(result) {
        finished(result);
    }
    function maybePop() {
        if (popScope)
            popScope.backAttempted();
        else
            finish(undefined);
    }

    implicitWidth: loader.item ? loader.item.implicitWidth : 0
    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    PageNavigator {
        objectName: "sheetNavigator"
        anchors.fill: parent
        focus: true
        Loader {
            id: loader
            anchors.fill: parent
            focus: true
            sourceComponent: holder.builder
            onLoaded: if (item.type !== undefined) item.type = holder.sheetType
        }
    }
}
