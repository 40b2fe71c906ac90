import QtQuick
import Norvane.Widgets

// Rows under a title as one rounded group: each row on a filled card,
// 2 apart, the group's ends rounded 18 and the corners between rows 4; the
// header only when there are rows.
Item {
    id: section

    property string title
    default property alias rows: rowColumn.data

    width: parent ? parent.width : implicitWidth
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Repeater {
        model: rowColumn.visibleChildren.length
        CommonCard {
            required property int index
            readonly property Item row: rowColumn.visibleChildren[index]
            objectName: "sectionCard"
            y: column.y + rowColumn.y + row.y
            width: section.width
            height: row.height
            filled: true
            radius: 18
            topRadius: index === 0 ? 18 : 4
            bottomRadius: index === rowColumn.visibleChildren.length - 1 ? 18 : 4
        }
    }
    Column {
        id: column
        width: section.width
        ListHeader {
            objectName: "sectionHeader"
            visible: rowColumn.visibleChildren.length > 0
            text: section.title
        }
        Column {
            id: rowColumn
            objectName: "sectionGroup"
            width: section.width
            spacing: 2
        }
    }
}
