import QtQuick
import Norvane.Theme
import QtQuick.Layouts
import Norvane.Widgets

// A selectable row in its own filled card (radius 18) with 16 of margin at
// the sides and 4 above and below: in selection mode (`isEditing`) a tap
// selects, otherwise it presses; the round check box always selects.
Item {
    id: item

    property string title
    property bool isSelected: false
    property bool isEditing: false
    property var selectAction: null
    property var pressAction: null

    implicitWidth: card.implicitWidth + 32
    implicitHeight: card.implicitHeight + 8

    CommonCard {
        id: card
        objectName: "selectedCard"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        filled: true
        radius: 18
        isSelected: item.isSelected
        tapAction: () => {
            const action = item.isEditing ? item.selectAction : item.pressAction;
            if (action)
                action.call(item);
        }
        implicitHeight: Math.max(row.implicitHeight + 24, 20 + 32)
        Behavior on opacity { NumberAnimation { duration: 200 } }

        RowLayout {
            id: row
            width: card.width
            height: card.height
            Text {
                objectName: "itemTitle"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                text: item.title
                elide: Text.ElideRight
                font.pixelSize: 16 * Theme.textScale
                color: card.foreground
            }
            CommonCheckBox {
                objectName: "itemCheckBox"
                Layout.rightMargin: 16
                value: item.isSelected
                onChanged: if (item.selectAction) item.selectAction.call(item)
            }
        }
    }
}
