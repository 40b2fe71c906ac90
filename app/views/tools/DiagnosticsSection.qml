import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// A section of the diagnostics results: its heading in semi-bold over a
// full-width rounded card holding a column of rows.
ColumnLayout {
    id: section

    property string title
    default property alias rows: rowColumn.data

    Layout.fillWidth: true
    spacing: 6
    Text {
        Layout.topMargin: 4
        text: section.title
        font.weight: Font.DemiBold
        font.pixelSize: 14 * Theme.textScale
        color: Theme.colorScheme.onSurface
    }
    CommonCard {
        Layout.fillWidth: true
        implicitHeight: rowColumn.implicitHeight + 24
        ColumnLayout {
            id: rowColumn
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 10
        }
    }
}
