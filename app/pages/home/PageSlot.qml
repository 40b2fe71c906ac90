import QtQuick
import Norvane.Widgets

// One page of the pager, built from its navigation item (see PageHolder);
// kept alive while hidden when the item says so, else made anew each time
// it is shown.
Item {
    id: slot

    // {label, glyph, keep, source}
    required property var modelData
    property bool stacked: false
    readonly property string label: modelData.label

    objectName: "page_" + label
    visible: x > -width && x < (parent ? parent.width : 0)

    KeepScope {
        id: scope
        anchors.fill: parent
        keep: slot.modelData.keep
        source: "PageHolder.qml"
    }
    Binding {
        target: scope.item
        property: "pageSource"
        value: slot.modelData.source
    }
    Binding {
        target: scope.item
        property: "stacked"
        value: slot.stacked
    }
}
