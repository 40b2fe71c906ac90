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

            Repeater {
                model: themeMenu.visible ? PanelAuth.themeMenu(Theme.dark) : []
                delegate: MenuItem {
                    required property var modelData
                    objectName: "theme_" + modelData.action
                    text: AppLocalizations.messageByKey(modelData.action === "pureBlack" ? "pureBlackMode" : modelData.action)
                    checkable: true
                    checked: modelData.ticked
                    enabled: modelData.enabled
                    opacity: enabled ? 1 : 0.5
                    onTriggered: PanelAuth.chooseThemeAction(modelData.action, Theme.dark)
                }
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
}
