import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The frame's language and theme buttons, each opening its menu 50 px below,
// and the support chat's button when the configuration offers one.
Row {
    id: menus

    property bool showLanguageLabel: false
    property color tint: "white"

    spacing: 8

    ToolButton {
        id: languageButton

        objectName: "authLanguageButton"
        Accessible.name: AppLocalizations.language
        ToolTip.visible: hovered
        ToolTip.text: AppLocalizations.language
        background: AuthHoverBox {
            tint: menus.tint
            strong: languageButton.hovered || languageButton.down
        }
        contentItem: Row {
            spacing: 6
            CommonIcon {
                glyph: "translate"
                size: 20
                color: menus.tint
            }
            Text {
                visible: menus.showLanguageLabel
                text: AppLocalizations.localeName ? PanelAuth.languageLabel() : ""
                color: menus.tint
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        onClicked: languageMenu.popup(languageButton, 0, 50)

        Menu {
            id: languageMenu

            Repeater {
                model: languageMenu.visible ? PanelAuth.languages() : []
                delegate: MenuItem {
                    required property var modelData
                    objectName: "language_" + modelData.code
                    text: modelData.label
                    checkable: true
                    checked: modelData.current
                    onTriggered: PanelAuth.chooseLanguage(modelData.code)
                }
            }
        }
    }
    ToolButton {
        id: themeButton

        objectName: "authThemeButton"
        Accessible.name: AppLocalizations.theme
        ToolTip.visible: hovered
        ToolTip.text: AppLocalizations.theme
        background: AuthHoverBox {
            tint: menus.tint
            strong: themeButton.hovered || themeButton.down
        }
        contentItem: CommonIcon {
            glyph: "palette"
            size: 20
            color: menus.tint
        }
        onClicked: themeMenu.popup(themeButton, 0, 50)

        Menu {
            id: themeMenu

            // system, light, dark, pureBlack, themeColor: {action, ticked, enabled}.
            readonly property var entries: visible ? PanelAuth.themeMenu(Theme.dark) : []

            // The mode entries go in at the top, above the separators
            // (a Repeater's items would land after the fixed ones).
            Instantiator {
                model: themeMenu.entries.slice(0, 3)
                delegate: MenuItem {
                    required property var modelData
                    objectName: "theme_" + modelData.action
                    text: AppLocalizations.messageByKey(modelData.action)
                    checkable: true
                    checked: modelData.ticked
                    onTriggered: PanelAuth.chooseThemeAction(modelData.action, Theme.dark)
                }
                onObjectAdded: (index, object) => themeMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => themeMenu.removeItem(object)
            }
            MenuSeparator {}
            MenuItem {
                readonly property var entry: themeMenu.entries.length > 3 ? themeMenu.entries[3] : ({})
                objectName: "theme_pureBlack"
                text: AppLocalizations.pureBlackMode
                enabled: entry.enabled === true
                opacity: enabled ? 1 : 0.5
                indicator: null
                rightPadding: pureBlackSwitch.width + 16
                Switch {
                    id: pureBlackSwitch
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    checked: parent.entry.ticked === true
                    enabled: false
                }
                onTriggered: PanelAuth.chooseThemeAction("pureBlack", Theme.dark)
            }
            MenuSeparator {}
            MenuItem {
                objectName: "theme_themeColor"
                text: AppLocalizations.themeColor
                onTriggered: Sheets.showCommonDialog(colorDialog, menus, {}, undefined)
            }
        }
    }
    ToolButton {
        id: supportButton

        objectName: "authSupportButton"
        visible: PanelAuth.onlineSupportOffered
        enabled: !OnlineSupport.open
        opacity: OnlineSupport.open ? 0.7 : 1
        Behavior on opacity {
            NumberAnimation {
                duration: Kit.motionDuration(120)
            }
        }
        Accessible.name: AppLocalizations.onlineSupport
        ToolTip.visible: hovered
        ToolTip.text: AppLocalizations.onlineSupport
        background: AuthHoverBox {
            tint: menus.tint
            strong: supportButton.hovered || supportButton.down
        }
        contentItem: CommonIcon {
            glyph: "headset_mic"
            size: 20
            color: menus.tint
        }
        onClicked: supportOpener.openOffered(supportButton)

        OnlineSupportOpener {
            id: supportOpener
        }
    }

    Component {
        id: colorDialog
        AuthThemeColorDialog {}
    }
}
