import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// One added rule: its line in a monospace font on a filled card, and a
// round check box at its right. The box selects; the rest of the card edits.
Item {
    id: item

    property string line
    property bool isSelected: false
    property var selectAction: null
    property var editAction: null

    implicitWidth: card.implicitWidth + 32
    implicitHeight: card.implicitHeight + 8

    CommonCard {
        id: card
        objectName: "ruleCard"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        filled: true
        radius: 18
        isSelected: item.isSelected
        tapAction: () => {
            if (item.editAction)
                item.editAction.call(item);
        }
        implicitHeight: Math.max(row.implicitHeight + 24, 52)

        RowLayout {
            id: row
            width: card.width
            height: card.height
            Text {
                objectName: "ruleLine"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                text: item.line
                wrapMode: Text.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 14 * Theme.textScale
                color: card.foreground
            }
            CommonCheckBox {
                objectName: "ruleCheckBox"
                Layout.rightMargin: 16
                value: item.isSelected
                onChanged: if (item.selectAction) item.selectAction.call(item)
            }
        }
    }
}
