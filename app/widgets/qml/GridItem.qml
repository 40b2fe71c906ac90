import QtQuick

// A child of the Grid: it spans `crossAxisCellCount` columns and either
// `mainAxisCellCount` cells or its content's own height; its content takes
// its width.
Item {
    id: gridItem

    property int crossAxisCellCount: 1
    // undefined: the content's own height.
    property var mainAxisCellCount: undefined

    implicitHeight: childrenRect.height
    onWidthChanged: {
        for (let i = 0; i < children.length; ++i)
            children[i].width = width;
    }
}
