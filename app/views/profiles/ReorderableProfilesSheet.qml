import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Profiles

// Puts the profiles in a new order: rows are dragged by their handle after
// a press held for a moment, and only the check button stores the order.
// The working list is a copy taken when the sheet opens.
AdaptiveSheetScaffold {
    id: sheet
    objectName: "reorderProfilesSheet"

    title: AppLocalizations.profilesSort
    implicitHeight: type === "bottomSheet" ? 56 + 36 + Math.min(list.contentHeight, 480) : 0

    readonly property ProfilesOrderModel orderModel: ProfilesOrderModel {}
    // Where the pointer holds the dragged row (list content coordinates).
    property real dragY: 0
    property string dragTitle
    readonly property bool dragging: orderModel.draggedRow >= 0

    function confirm() {
        const ids = orderModel.orderedIds();
        BaseNavigator.pop(sheet);
        ProfileActions.setProfilesOrder(ids);
    }
    // The drop slot for the pointer at `y` (list content coordinates): the
    // number of rows whose middle lies above it, counted before the move.
    function dropSlot(y) {
        let slot = 0;
        for (let i = 0; i < list.count; ++i) {
            const row = list.itemAtIndex(i);
            if (row && row.y + row.height / 2 < y)
                slot = i + 1;
        }
        return slot;
    }

    actions: [
        AbstractButton {
            objectName: "confirmOrderButton"
            readonly property real side: sheet.type === "bottomSheet" ? 32 : 40
            implicitWidth: side
            implicitHeight: side
            onClicked: sheet.confirm()
            background: Rectangle {
                radius: width / 2
                color: Theme.colorScheme.secondaryContainer
            }
            contentItem: CommonIcon {
                glyph: "\ue5ca"
                size: sheet.type === "bottomSheet" ? 20 : 24
                color: Theme.colorScheme.onSecondaryContainer
            }
        }
    ]

    ListView {
        id: list
        objectName: "reorderList"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 8
        clip: true
        interactive: !sheet.dragging
        boundsBehavior: Flickable.StopAtBounds
        model: sheet.orderModel
        delegate: CommonInputListItem {
            required property int index
            required property string rowTitle
            required property bool isDragged
            objectName: "reorderRow"
            title: rowTitle
            width: ListView.view.width
            isFirst: index === 0
            isLast: index === ListView.view.count - 1
            opacity: isDragged ? 0 : 1
            trailing: Component {
                CommonIcon {
                    objectName: "dragHandle"
                    glyph: "\ue25d"
                }
            }
        }
    }

    // The drag handles: a drag starts only from a row's handle, and only
    // once it has been held for a moment, so a plain click or scroll moves
    // nothing. One area over the handles' column serves every row.
    MouseArea {
        objectName: "dragHandles"
        x: list.x + list.width - 56
        y: list.y
        width: 56
        height: Math.min(list.height, list.contentHeight - list.contentY)
        z: 1
        preventStealing: true
        pressAndHoldInterval: 300
        function contentY(mouse) {
            return mapToItem(list.contentItem, mouse.x, mouse.y).y;
        }
        onPressAndHold: mouse => {
            const y = contentY(mouse);
            const row = list.indexAt(list.width / 2, y);
            if (row < 0)
                return;
            const item = list.itemAtIndex(row) as CommonInputListItem;
            sheet.dragY = y;
            sheet.dragTitle = item ? item.title : "";
            sheet.orderModel.draggedRow = row;
        }
        onPositionChanged: mouse => {
            if (sheet.dragging)
                sheet.dragY = contentY(mouse);
        }
        onReleased: {
            if (!sheet.dragging)
                return;
            const from = sheet.orderModel.draggedRow;
            sheet.orderModel.draggedRow = -1;
            sheet.orderModel.moveRow(from, sheet.dropSlot(sheet.dragY));
        }
        onCanceled: sheet.orderModel.draggedRow = -1
    }

    // The lifted copy of the dragged row, under the pointer.
    CommonInputListItem {
        objectName: "dragDecorator"
        visible: sheet.dragging
        x: list.x
        width: list.width
        scale: 1.02
        isDecorator: true
        title: sheet.dragTitle
        y: list.y + sheet.dragY - list.contentY - height / 2
        z: 2
    }
}
