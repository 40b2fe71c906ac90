import QtQuick
import Norvane.Widgets

// One page of the pager, built from its navigation item (see PageHolder);
// kept alive while hidden when the item says so, else made anew each time
// it is shown.
Item {
    id: slot

    required property string label
    required property url source
    required property bool keep
    property bool stacked: false

    objectName: "page_" + label
    visible: x > -width && x < (parent ? parent.width : 0)

    KeepScope {
        id: scope
        anchors.fill: parent
        keep: slot.keep
        source: "PageHolder.qml"
    }
    Binding {
        target: scope.item
        property: "pageSource"
        value: slot.source
    }
    Binding {
        target: scope.item
        property: "stacked"
        value: slot.stacked
    }
}
