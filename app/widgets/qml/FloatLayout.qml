import QtQuick

// A form with a floating button: `child` centred in the space, and
// `floatingChild` (usually in a FloatWrapper) pinned to the bottom-right
// corner over it.
Item {
    id: layout

    property Item child
    property Item floatingChild

    Binding {
        target: layout.child
        property: "parent"
        value: layout
    }
    Binding {
        target: layout.child
        property: "anchors.centerIn"
        value: layout
    }
    Binding {
        target: layout.floatingChild
        property: "parent"
        value: layout
    }
    Binding {
        target: layout.floatingChild
        property: "x"
        value: layout.width - layout.floatingChild.width
    }
    Binding {
        target: layout.floatingChild
        property: "y"
        value: layout.height - layout.floatingChild.height
    }
    Binding {
        target: layout.floatingChild
        property: "z"
        value: 1
    }
}
