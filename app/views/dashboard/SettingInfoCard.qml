import QtQuick
import Norvane.Theme
import Norvane.Widgets

// A selectable choice card: an icon and a label, as narrow as its content.
CommonCard {
    id: card

    property string label
    property string glyph
    property bool selected: false
    signal chosen

    objectName: "settingInfoCard"
    isSelected: selected
    tapAction: () => card.chosen()
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 24

    Row {
        id: row
        x: 12
        y: 12
        spacing: 8
        CommonIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: card.glyph
            size: 20
            color: card.foreground
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: card.label
            font.pixelSize: 14 * Theme.textScale
            color: card.foreground
        }
    }
}
