import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Config

// The sign-in frame's theme colour dialog: the system colour and the colour
// list as 60 px tiles (a tap chooses), an add tile opening the palette; the
// scheme variant, a reset after asking (only away from the defaults) and
// Cancel. It follows the theme settings while open. Its own dialogs open
// from the grid (an item in the window; the dialog itself is not one).
CommonDialog {
    id: dialog

    readonly property ThemeSettings settings: ThemeSettings {}

    function variantText(variant, localeName) {
        return AppLocalizations.messageByKey(variant + "Scheme");
    }

    title: AppLocalizations.themeColor
    actions: [
        Button {
            objectName: "authColorCancel"
            flat: true
            text: AppLocalizations.cancel
            onClicked: dialog.finish(undefined)
        },
        CommonFilledButton {
            objectName: "authColorVariant"
            text: dialog.variantText(dialog.settings.schemeVariant, AppLocalizations.localeName)
            onClicked: Sheets.showCommonDialog(variantDialog, grid, {
                title: AppLocalizations.colorSchemes,
                options: dialog.settings.schemeVariants,
                value: dialog.settings.schemeVariant,
                textBuilder: variant => dialog.variantText(variant, AppLocalizations.localeName)
            }, variant => dialog.settings.setSchemeVariant(variant))
        },
        CommonIconButton {
            objectName: "authColorReset"
            visible: !dialog.settings.colorsAtDefaults
            glyph: "replay"
            ToolTip.visible: hovered
            ToolTip.text: AppLocalizations.reset
            onClicked: Sheets.showMessage(grid, AppLocalizations.resetTip, answer => {
                if (answer === true)
                    dialog.settings.resetColors();
            })
        }
    ]

    Flow {
        id: grid
        objectName: "authColorGrid"
        width: parent ? parent.width : 300
        spacing: 12
        Repeater {
            model: dialog.settings.choices
            ColorSchemeBox {
                required property var modelData
                objectName: modelData === null ? "authColor_system" : "authColor_" + modelData
                width: 60
                height: 60
                primaryColor: dialog.settings.color(modelData) // qmllint disable unqualified
                isSelected: dialog.settings.primaryColor === modelData // qmllint disable unqualified
                onPressed: () => dialog.settings.setPrimaryColor(modelData) // qmllint disable
            }
        }
        Button {
            objectName: "authColorAdd"
            width: 60
            height: 60
            flat: true
            contentItem: CommonIcon {
                glyph: "add"
                size: 24
                color: Theme.colorScheme.onSurfaceVariant
            }
            background: Rectangle {
                radius: 12
                color: "transparent"
                border.width: 1
                border.color: Theme.colorScheme.outline
            }
            onClicked: Sheets.showCommonDialog(paletteDialog, grid, {}, color => {
                if (color === undefined || color === null || !dialog.visible)
                    return;
                if (!dialog.settings.addColor(color))
                    AppController.showNotifier(AppLocalizations.existsTip(AppLocalizations.colorSchemes));
            })
        }
    }

    Component {
        id: variantDialog
        OptionsDialog {}
    }
    Component {
        id: paletteDialog
        PaletteDialog {}
    }
}
