import QtQuick
import Norvane.Theme
import Norvane.Widgets

// A square card previewing the scheme of a seed colour: its primary colour
// as the left half of a circle, secondary top right and tertiary bottom
// right. Without `primaryColor` it stands for the default colour and wears
// a colour-picker icon in its bottom-right corner.
PrimaryColorBox {
    id: box

    property bool isSelected: false
    // The tap action; without one the box is inert.
    property var onPressed: null
    // The long-press action; without one a long press does nothing.
    property var longPressAction: null
    readonly property bool _isDefault: !primaryColor.valid

    implicitWidth: 88
    implicitHeight: 88

    CommonCard {
        id: card
        objectName: "schemeCard"
        width: Math.min(box.width, box.height)
        height: width
        colorScheme: box.colorScheme
        isSelected: box.isSelected
        tapAction: box.onPressed
        onPressAndHold: if (box.longPressAction) box.longPressAction.call(box)
        selectComponent: Component {
            Item {
                SelectIcon {
                    objectName: "schemeSelectIcon"
                    anchors.centerIn: parent
                    colorScheme: box.colorScheme
                }
            }
        }
        Item {
            width: parent ? parent.width : 0
            height: width
            ColorSchemePreview {
                objectName: "schemePreview"
                x: 8
                y: 8
                width: Math.max(0, Math.min(72, card.width - 16))
                height: width
                primary: box.colorScheme.primary
                secondary: box.colorScheme.secondary
                tertiary: box.colorScheme.tertiary
            }
        }
    }
    CommonIcon {
        objectName: "pickerIcon"
        visible: box._isDefault
        glyph: "\ue3b8"
        size: 20
        color: box.colorScheme.onSurfaceVariant
        x: Math.min(box.width, box.height) - width - 4
        y: Math.min(box.width, box.height) - height - 4
    }
}
