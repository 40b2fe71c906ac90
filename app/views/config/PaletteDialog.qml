import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// Picks a colour: the HSV picker over a value that starts as transparent
// black, and a preview of the app's look in that colour with its
// #RRGGBB. Confirm answers the colour as a 32-bit ARGB number (its alpha
// kept, so 0 when nothing was picked); cancel answers nothing.
CommonDialog {
    id: dialog

    readonly property ThemeSettings settings: ThemeSettings {}

    title: AppLocalizations.palette
    actions: [
        Button {
            objectName: "paletteConfirm"
            flat: true
            text: AppLocalizations.confirm
            onClicked: dialog.finish(dialog.settings.argb(picker.color))
        },
        Button {
            objectName: "paletteCancel"
            flat: true
            text: AppLocalizations.cancel
            onClicked: dialog.finish(undefined)
        }
    ]

    Palette {
        id: picker
        objectName: "palettePicker"
        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
        width: 250
        height: 250
        color: Qt.rgba(0, 0, 0, 0)
    }
    PrimaryColorBox {
        id: preview
        objectName: "palettePreview"
        width: parent ? parent.width : 250
        height: 64
        primaryColor: picker.color
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: preview.colorScheme.surfaceContainer
            Rectangle {
                anchors.centerIn: parent
                width: hexText.implicitWidth + 48
                height: 40
                radius: 20
                color: preview.colorScheme.primary
                Text {
                    id: hexText
                    objectName: "paletteHex"
                    anchors.centerIn: parent
                    text: Theme.hex(picker.color)
                    font.pixelSize: 14 * Theme.textScale
                    font.weight: Font.Medium
                    color: preview.colorScheme.onPrimary
                }
            }
        }
    }
}
