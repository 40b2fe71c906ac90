import QtQml
import Norvane.Widgets

// A row of a rounded group with a round check box showing `isSelected`. In
// selection mode (`isEditing`) a tap selects, otherwise it presses; the
// dragged copy (`isDecorator`) takes no taps.
CommonInputListItem {
    id: selectable

    property bool isEditing: false
    property var selectAction: null

    tapOverride: isDecorator ? null : (isEditing ? selectAction : pressAction)
    trailing: Component {
        CommonCheckBox {
            objectName: "itemCheckBox"
            value: selectable.isSelected
            onChanged: if (selectable.selectAction) selectable.selectAction.call(selectable)
        }
    }
}
