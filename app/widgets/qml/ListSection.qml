import QtQuick
import Norvane.Theme
import Norvane.Widgets

// Rows under a title: the header (only when there are rows; its top is 8
// instead of 24 in the first section of a page) and the rows with a
// hairline between each two that takes no space.
Item {
    id: section

    property string title
    property bool isFirst: false
    default property alias rows: rowColumn.data

    width: parent ? parent.width : implicitWidth
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: section.width
        ListHeader {
            objectName: "sectionHeader"
            visible: section.title.length > 0 && rowColumn.visibleChildren.length > 0
            text: section.title
            topPadding: (section.isFirst ? 8 : 24) * Theme.apFactor
        }
        Column {
            id: rowColumn
            width: section.width
        }
    }
    Repeater {
        model: Math.max(0, rowColumn.visibleChildren.length - 1)
        Rectangle {
            required property int index
            objectName: "sectionDivider"
            y: rowColumn.y + rowColumn.visibleChildren[index + 1].y
            width: section.width
            height: 1
            color: Theme.colorScheme.outlineVariant
        }
    }
}
