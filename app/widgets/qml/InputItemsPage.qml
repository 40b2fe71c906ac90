import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets

// The page behind ListInputPage and MapInputPage: add, edit, select,
// delete, reorder (drag a row after a long press) and reset the working
// items; the back action clears a selection first and otherwise closes the
// page with the items (texts, or [{key, value}, …] in order).
CommonPopScope {
    id: page

    property string title
    property bool isMap: false
    property var titleBuilder: entry => entry.key
    property var subtitleBuilder: null
    readonly property InputItems model: inputItems

    function start(items) {
        inputItems.start(items);
    }
    function _edit(entry) {
        const editedKey = entry ? entry.key : null;
        const unique = label => text => inputItems.exists(text, editedKey) ? AppLocalizations.existsTip(label) : "";
        const props = page.isMap
            ? { title: entry ? AppLocalizations.edit : AppLocalizations.add,
                keyField: { label: AppLocalizations.key, value: entry ? entry.key : "",
                            validator: unique(AppLocalizations.key) },
                valueField: { label: AppLocalizations.value, value: entry ? entry.value : "" } }
            : { title: entry ? AppLocalizations.edit : AppLocalizations.add,
                valueField: { label: AppLocalizations.value, value: entry ? entry.key : "",
                              validator: unique(AppLocalizations.value) } };
        Sheets.showCommonInputDialog(addDialog, page, props, result => {
            if (result === undefined)
                return;
            if (page.isMap)
                inputItems.addOrEdit(result.key, result.value, editedKey);
            else
                inputItems.addOrEdit(result, "", editedKey);
        });
    }
    function _reset() {
        Sheets.showMessage(page, AppLocalizations.resetPageChangesTip, answer => {
            if (answer === true)
                inputItems.reset();
        });
    }

    popHandler: () => {
        if (inputItems.hasSelection) {
            inputItems.clearSelection();
            return false;
        }
        BaseNavigator.pop(page, inputItems.result());
        return false;
    }

    InputItems {
        id: inputItems
        isMap: page.isMap
    }

    CommonScaffold {
        anchors.fill: parent
        title: page.title
        actions: [
            CommonIconButton {
                objectName: "deleteButton"
                visible: inputItems.hasSelection
                glyph: "\ue872"
                onClicked: inputItems.deleteSelected()
            },
            CommonIconButton {
                objectName: "resetButton"
                visible: !inputItems.hasSelection && inputItems.modified
                glyph: "\ue042"
                onClicked: page._reset()
            },
            Button {
                objectName: "addOrSelectAllButton"
                highlighted: inputItems.hasSelection
                text: inputItems.hasSelection ? AppLocalizations.selectAll : AppLocalizations.add
                onClicked: inputItems.hasSelection ? inputItems.selectAll() : page._edit(null)
            }
        ]

        NullStatus {
            anchors.fill: parent
            visible: inputItems.entries.length === 0
            label: AppLocalizations.noData
            illustration: Component { DataEmptyIllustration {} }
        }
        ListView {
            id: list
            objectName: "inputList"
            anchors.fill: parent
            visible: inputItems.entries.length > 0
            leftMargin: 16
            rightMargin: 16
            topMargin: 16
            bottomMargin: 80
            interactive: dragArea.dragIndex < 0
            model: inputItems.entries
            delegate: CommonSelectedInputListItem {
                id: row
                required property var modelData
                required property int index
                readonly property bool dragged: dragArea.dragIndex === index
                objectName: "inputRow"
                width: list.width - 32
                z: dragged ? 2 : 0
                title: page.titleBuilder(modelData)
                subtitle: page.subtitleBuilder ? page.subtitleBuilder(modelData) : ""
                isSelected: inputItems.selection.indexOf(modelData.key) >= 0
                isEditing: inputItems.hasSelection
                isFirst: index === 0
                isLast: index === inputItems.entries.length - 1
                isDecorator: dragged
                selectAction: () => inputItems.toggleSelected(modelData.key)
                pressAction: () => page._edit(modelData)
                // The check box sits in the last 56 of the row.
                function tapAt(x) {
                    const action = x >= width - 56 ? selectAction : tapOverride;
                    if (action)
                        action.call(row);
                }
                // The lifted row grows to 102 % and follows the pointer.
                scale: dragged ? 1 + 0.02 * Kit.bezier(0.42, 0, 0.58, 1, dragArea.lift) : 1
                transform: Translate {
                    y: row.dragged ? dragArea.dragOffset : 0
                }
            }
        }
        // A long press lifts a row; moving and releasing drops it. Over the
        // list (a child of it), so that other drags still scroll the list.
        MouseArea {
            id: dragArea
            objectName: "reorderArea"
            parent: list
            preventStealing: dragIndex >= 0
            property int dragIndex: -1
            property real startY: 0
            property real dragOffset: 0
            property real lift: 0
            anchors.fill: parent
            z: 10
            pressAndHoldInterval: 500
            onPressAndHold: mouse => {
                const index = list.indexAt(mouse.x + list.contentX, mouse.y + list.contentY);
                if (index < 0)
                    return;
                dragIndex = index;
                startY = mouse.y;
                dragOffset = 0;
                liftAnimation.restart();
            }
            onPositionChanged: mouse => {
                if (dragIndex >= 0)
                    dragOffset = mouse.y - startY;
            }
            onReleased: mouse => {
                if (dragIndex < 0)
                    return;
                const over = list.indexAt(list.width / 2, mouse.y + list.contentY);
                const target = over < 0 ? (mouse.y < startY ? 0 : inputItems.entries.length - 1) : over;
                const from = dragIndex;
                dragIndex = -1;
                lift = 0;
                inputItems.reorder(from, target > from ? target + 1 : target);
            }
            onCanceled: {
                dragIndex = -1;
                lift = 0;
            }
            // A tap reaches the row under it: its check box, or the row.
            onClicked: mouse => {
                const row = list.itemAt(mouse.x + list.contentX, mouse.y + list.contentY);
                if (row)
                    row.tapAt(mapToItem(row, mouse.x, mouse.y).x);
            }
            NumberAnimation {
                id: liftAnimation
                target: dragArea
                property: "lift"
                from: 0
                to: 1
                duration: Kit.motionDuration(200)
            }
        }
    }

    property Component addDialog: Component {
        AddDialog {}
    }
}
