import QtQuick
import Norvane.Theme
import Norvane.Widgets

// A rounded box of the account page's menu: an icon and a bold title, then
// its entries.
Rectangle {
    id: section

    property string glyph
    property string title
    default property alias entries: entryColumn.data

    width: parent ? parent.width : implicitWidth
    height: column.height + 24
    radius: 20
    color: Theme.colorScheme.surfaceContainerLow
    border.color: Theme.withOpacity(Theme.colorScheme.outline, 0.2)

    Column {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8
        Row {
            spacing: 8
            CommonIcon {
                glyph: section.glyph
                size: 20
                color: Theme.colorScheme.primary
            }
            Text {
                text: section.title
                font.bold: true
                color: Theme.colorScheme.onSurface
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Column {
            id: entryColumn
            width: parent.width
            spacing: 8
        }
    }
}
