import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets

// One landing proxy in the list: its state icon, name and address, its
// menu (edit, delete) and the button that enables or disables it.
CommonCard {
    id: card

    property var item: ({})
    property bool busy: false
    readonly property bool active: item.active === true
    signal toggleRequested()
    signal editRequested()
    signal deleteRequested()

    objectName: "landingCard"
    implicitHeight: column.implicitHeight + 24

    function menuItems() {
        return [{ label: AppLocalizations.edit, onPressed: () => card.editRequested() },
                { label: AppLocalizations.delete, danger: true, onPressed: () => card.deleteRequested() }];
    }

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: card.width - 24
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            LandingIcon {
                objectName: "landingStateIcon"
                glyph: card.active ? "\ue157" : "\ue16f"
                color: card.active ? Theme.colorScheme.primary : Theme.colorScheme.outline
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "landingName"
                    Layout.fillWidth: true
                    text: card.item.displayName || ""
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 16 * Theme.textScale
                    color: Theme.colorScheme.onSurface
                }
                Text {
                    objectName: "landingSummary"
                    Layout.fillWidth: true
                    text: card.item.summary || ""
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.colorScheme.onSurfaceVariant
                }
            }
            CommonPopupBox {
                id: box
                popup: Component {
                    CommonPopupMenu {
                        items: card.menuItems() // qmllint disable unqualified
                    }
                }
                CommonIconButton {
                    objectName: "landingMenuButton"
                    enabled: !card.busy
                    glyph: "\ue5d4"
                    onClicked: box.open()
                }
            }
        }
        Button {
            id: toggleButton
            objectName: card.active ? "landingDisableButton" : "landingEnableButton"
            Layout.fillWidth: true
            enabled: !card.busy
            highlighted: !card.active
            text: card.active ? AppLocalizations.disable : AppLocalizations.enable
            onClicked: card.toggleRequested()
            contentItem: RowLayout {
                spacing: 8
                Item { Layout.fillWidth: true }
                LandingIcon {
                    glyph: card.active ? "\ue16f" : "\ueb9b"
                    size: 18
                    color: card.active ? Theme.colorScheme.onSecondaryContainer : Theme.colorScheme.onPrimary
                }
                Text {
                    text: toggleButton.text
                    color: card.active ? Theme.colorScheme.onSecondaryContainer : Theme.colorScheme.onPrimary
                    font.pixelSize: 14 * Theme.textScale
                }
                Item { Layout.fillWidth: true }
            }
            background: Rectangle {
                implicitHeight: 40
                radius: 20
                opacity: card.busy ? 0.5 : 1
                color: card.active ? Theme.colorScheme.secondaryContainer : Theme.colorScheme.primary
            }
        }
    }
}
