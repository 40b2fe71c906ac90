import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Config

// The theme: appearance, the seed colour and its scheme variant, pure black
// and text scaling, each written at once. A long press on a colour offers
// its deletion; the back action first leaves that mode.
CommonPopScope {
    id: page
    objectName: "themeView"

    property string type: "page"
    readonly property ThemeSettings settings: ThemeSettings {}
    // The colour whose delete button shows (an ARGB number), or null.
    property var deleteTarget: null
    readonly property bool deleting: deleteTarget !== null

    function variantText(variant, localeName) {
        return AppLocalizations.messageByKey(variant + "Scheme");
    }
    function chooseVariant() {
        Sheets.showCommonDialog(variantDialog, page, {
            title: AppLocalizations.colorSchemes,
            options: settings.schemeVariants,
            value: settings.schemeVariant,
            textBuilder: variant => page.variantText(variant, AppLocalizations.localeName)
        }, variant => page.settings.setSchemeVariant(variant));
    }
    function askReset() {
        Sheets.showMessage(page, AppLocalizations.resetTip, answer => {
            if (answer === true)
                page.settings.resetColors();
        });
    }
    function askDelete() {
        const target = deleteTarget;
        Sheets.showMessage(page, AppLocalizations.deleteTip(AppLocalizations.colorSchemes), answer => {
            if (answer !== true)
                return;
            page.settings.deleteColor(target);
            page.deleteTarget = null;
        });
    }
    function add() {
        Sheets.showCommonDialog(paletteDialog, page, {}, color => {
            if (color === undefined || color === null)
                return;
            if (!page.settings.addColor(color))
                AppController.showNotifier(AppLocalizations.existsTip(AppLocalizations.colorSchemes));
        });
    }

    popHandler: () => {
        if (page.deleting) {
            page.deleteTarget = null;
            return false;
        }
        return true;
    }

    AdaptiveSheetScaffold {
        anchors.fill: parent
        type: page.type
        title: AppLocalizations.theme

        Flickable {
            id: scroller
            objectName: "themeScroller"
            anchors.fill: parent
            contentHeight: blocks.implicitHeight + 32
            boundsBehavior: Flickable.DragOverBounds
            clip: true
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: blocks
                x: 16
                y: 16
                width: scroller.width - 32
                spacing: 16

                // Appearance: three choice cards in a row that scrolls sideways when narrow.
                CommonCard {
                    objectName: "themeModeCard"
                    width: blocks.width
                    infoLabel: AppLocalizations.themeMode
                    infoIcon: "brightness_4"
                    Flickable {
                        width: blocks.width
                        height: modes.height + 32
                        contentWidth: modes.width + 32
                        flickableDirection: Flickable.HorizontalFlick
                        boundsBehavior: Flickable.StopAtBounds
                        clip: true
                        Row {
                            id: modes
                            x: 16
                            y: 16
                            spacing: 16
                            Repeater {
                                model: [
                                    { mode: "system", glyph: "brightness_auto", label: AppLocalizations.auto },
                                    { mode: "light", glyph: "light_mode", label: AppLocalizations.light },
                                    { mode: "dark", glyph: "dark_mode", label: AppLocalizations.dark }
                                ]
                                CommonCard {
                                    id: modeCard
                                    required property var modelData
                                    objectName: "themeMode_" + modelData.mode
                                    width: Math.max(120, (blocks.width - 64) / 3) // qmllint disable unqualified
                                    height: 56
                                    isSelected: page.settings.themeMode === modelData.mode // qmllint disable unqualified
                                    tapAction: () => page.settings.setThemeMode(modeCard.modelData.mode)
                                    Row {
                                        x: 16
                                        height: 56
                                        spacing: 8
                                        CommonIcon {
                                            anchors.verticalCenter: parent.verticalCenter
                                            glyph: modeCard.modelData.glyph
                                            size: 20
                                            color: modeCard.foreground
                                        }
                                        Text {
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: modeCard.modelData.label
                                            font.pixelSize: 14 * Theme.textScale
                                            color: modeCard.foreground
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                // The seed colour: the system colour, then the list, then the add square.
                CommonCard {
                    objectName: "themeColorCard"
                    width: blocks.width
                    Column {
                        width: blocks.width
                        InfoHeader {
                            width: parent.width
                            label: AppLocalizations.themeColor
                            icon: "palette"
                            bottomPadding: 0
                            CommonIconButton {
                                objectName: "themeResetButton"
                                visible: !page.deleting && !page.settings.colorsAtDefaults
                                glyph: "replay"
                                ToolTip.visible: hovered
                                ToolTip.text: AppLocalizations.reset
                                onClicked: page.askReset()
                            }
                            Button {
                                objectName: "themeVariantButton"
                                visible: !page.deleting
                                flat: true
                                // The accent on the card in both themes (the style's text stays dark).
                                palette.buttonText: Theme.colorScheme.primary
                                text: page.variantText(page.settings.schemeVariant, AppLocalizations.localeName)
                                onClicked: page.chooseVariant()
                            }
                            Button {
                                objectName: "themeDeleteCancel"
                                visible: page.deleting
                                flat: true
                                palette.buttonText: Theme.colorScheme.primary
                                text: AppLocalizations.cancel
                                onClicked: page.deleteTarget = null
                            }
                        }
                        Flow {
                            id: grid
                            objectName: "themeColorGrid"
                            readonly property real side: page.settings.side(width)
                            x: 16
                            width: parent.width - 32
                            topPadding: 16
                            bottomPadding: 16
                            spacing: 16
                            Repeater {
                                model: page.settings.choices
                                Item {
                                    id: square
                                    required property var modelData
                                    readonly property bool system: modelData === null
                                    objectName: system ? "themeColor_system" : "themeColor_" + modelData
                                    width: grid.side // qmllint disable unqualified
                                    height: grid.side // qmllint disable unqualified
                                    ColorSchemeBox {
                                        anchors.fill: parent
                                        primaryColor: page.settings.color(square.modelData) // qmllint disable unqualified
                                        isSelected: square.system ? page.settings.primaryColor === null // qmllint disable unqualified
                                                                  : page.settings.primaryColor === square.modelData
                                        onPressed: () => { // qmllint disable
                                            page.deleteTarget = null;
                                            page.settings.setPrimaryColor(square.modelData);
                                        }
                                        longPressAction: () => {
                                            if (!square.system)
                                                page.deleteTarget = square.modelData;
                                        }
                                    }
                                    RoundButton {
                                        objectName: "themeColorDelete"
                                        visible: page.deleting && page.deleteTarget === square.modelData // qmllint disable unqualified
                                        anchors.centerIn: parent
                                        width: 40
                                        height: 40
                                        contentItem: CommonIcon {
                                            glyph: "delete"
                                            size: 20
                                            color: Theme.colorScheme.onErrorContainer
                                        }
                                        background: Rectangle {
                                            radius: 20
                                            color: Theme.colorScheme.errorContainer
                                        }
                                        onClicked: page.askDelete() // qmllint disable unqualified
                                    }
                                }
                            }
                            CommonCard {
                                objectName: "themeColorAdd"
                                visible: !page.deleting
                                width: grid.side
                                height: grid.side
                                tapAction: () => page.add()
                                Item {
                                    width: grid.side
                                    height: grid.side
                                    CommonIcon {
                                        anchors.centerIn: parent
                                        glyph: "add"
                                        size: 28
                                        color: Theme.colorScheme.onSurfaceVariant
                                    }
                                }
                            }
                        }
                    }
                }

                CommonCard {
                    width: blocks.width
                    ListItem {
                        objectName: "pureBlackItem"
                        width: blocks.width
                        title: AppLocalizations.pureBlackMode
                        leading: Component {
                            CommonIcon {
                                glyph: "contrast"
                            }
                        }
                        delegate: ({ kind: "switch", value: page.settings.pureBlack,
                                     onChanged: on => page.settings.setPureBlack(on) })
                    }
                }

                CommonCard {
                    width: blocks.width
                    Column {
                        width: blocks.width
                        ListItem {
                            objectName: "textScaleItem"
                            width: parent.width
                            title: AppLocalizations.textScale
                            leading: Component {
                                CommonIcon {
                                    glyph: "format_size"
                                }
                            }
                            delegate: ({ kind: "switch", value: page.settings.textScaleEnabled,
                                         onChanged: on => page.settings.setTextScaleEnabled(on) })
                        }
                        RowLayout {
                            x: 16
                            width: parent.width - 32
                            height: 56
                            spacing: 8
                            CommonSlider {
                                id: scaleSlider
                                objectName: "textScaleSlider"
                                Layout.fillWidth: true
                                from: 0.8
                                to: 1.4
                                value: page.settings.textScale
                                enabled: page.settings.textScaleEnabled
                                opacity: enabled ? 1 : 0.5
                                valueLabel: Math.round(value * 100) + "%"
                                onMoved: page.settings.setTextScale(value)
                            }
                            Text {
                                objectName: "textScalePercent"
                                Layout.preferredWidth: 48
                                horizontalAlignment: Text.AlignRight
                                text: Math.round(page.settings.textScale * 100) + "%"
                                font.pixelSize: 14 * Theme.textScale
                                color: Theme.colorScheme.onSurface
                            }
                        }
                    }
                }
            }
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
