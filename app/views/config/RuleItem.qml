import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// One added rule: its line in a monospace font on a filled card, and a
// round check box at its right. The box selects; the rest of the card edits;
// a long press lifts the row, which then follows the pointer until released.
Item {
    id: item

    property string line
    property bool isSelected: false
    property var selectAction: null
    property var editAction: null
    // Called with the pointer's position in this item while the row is held,
    // and once more on release (`dropped` true).
    property var dragAction: null
    property bool lifted: false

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
        scale: item.lifted ? 1.02 : 1
        opacity: item.lifted ? 0.8 : 1
        onPressAndHold: {
            if (!item.dragAction)
                return;
            item.lifted = true;
            item.dragAction.call(item, mapToItem(item, pressX, pressY), false);
        }
        onPressYChanged: {
            if (item.lifted)
                item.dragAction.call(item, mapToItem(item, pressX, pressY), false);
        }
        // Once the pointer has left the card its release arrives as a
        // cancel: either way the lifted row is put down where it was last.
        function putDown() {
            if (!item.lifted)
                return;
            item.lifted = false;
            item.dragAction.call(item, mapToItem(item, pressX, pressY), true);
        }
        onReleased: putDown()
        onCanceled: putDown()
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
