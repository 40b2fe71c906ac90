import QtQuick
import QtQuick.Layouts
import Norvane.Theme

// A card's header: icon and label at the start, actions at the end. With
// actions it loses 8 (grown with the text) of padding above and below.
Item {
    id: header

    property string label
    property string icon
    default property alias actions: actionRow.data
    property real padding: 16 * Theme.apFactor
    property real bottomPadding: padding
    readonly property bool _hasActions: actionRow.children.length > 0
    readonly property real _vertical: _hasActions ? 8 * Theme.apFactor : 0

    implicitHeight: row.implicitHeight + padding + bottomPadding - 2 * _vertical
    implicitWidth: row.implicitWidth + 2 * padding

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: header.padding
        anchors.rightMargin: header.padding
        anchors.topMargin: header.padding - header._vertical
        anchors.bottomMargin: Math.max(0, header.bottomPadding - header._vertical)
        spacing: 8
        CommonIcon {
            visible: header.icon.length > 0
            glyph: header.icon
            size: 20
        }
        TooltipText {
            Layout.fillWidth: true
            text: header.label
            font.pixelSize: 14 * Theme.textScale
            font.weight: Font.Medium
            color: Theme.colorScheme.onSurfaceVariant
        }
        Row {
            id: actionRow
            objectName: "headerActions"
            visible: header._hasActions
            spacing: 4
            height: 20 + 16 * Theme.apFactor
            layoutDirection: Qt.RightToLeft
        }
    }
}
