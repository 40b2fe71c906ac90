import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config
import Norvane.Tools
import Norvane.Connection
import Norvane.Logs

// The settings hub: the navigation pages without a place in the rail, the
// language, every settings page, and the developer and about pages.
AdaptiveSheetScaffold {
    id: hub
    objectName: "toolsView"

    readonly property SettingsHub model: SettingsHub {}

    // `localeName` is read so that a binding calling these follows the language.
    function localeText(locale, localeName) {
        return locale && locale.length > 0 ? AppLocalizations.messageByKey(locale) : AppLocalizations.defaultText;
    }
    function keyText(key, localeName) {
        return key.length > 0 ? AppLocalizations.messageByKey(key) : "";
    }
    // A side sheet `width` wide at most (a pushed page in the mobile view).
    function sideOpen(page, width) {
        return { kind: "open", page: page, maxWidth: width, blur: false, forcePage: false };
    }
    // The row of a navigation page without a place in the rail: the
    // resources page as a side sheet, the others pushed as a full page.
    function moreOpen(label) {
        switch (label) {
        case "resources":
            return sideOpen(resourcesPage, 720);
        case "requests":
            return { kind: "open", page: requestsPage, blur: true, forcePage: true };
        case "connections":
            return { kind: "open", page: connectionsPage, blur: true, forcePage: true };
        case "logs":
            return { kind: "open", page: logsPage, blur: true, forcePage: true };
        }
        return ({});
    }

    title: AppLocalizations.tools

    Flickable {
        id: list
        objectName: "toolsList"
        anchors.fill: parent
        contentHeight: sections.implicitHeight
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: sections
            width: parent.width

            ListSection {
                objectName: "moreSection"
                isFirst: true
                title: AppLocalizations.more
                Repeater {
                    model: hub.model.moreItems
                    SettingItem {
                        required property var modelData
                        objectName: "more_" + modelData.label
                        glyph: modelData.glyph
                        title: hub.keyText(modelData.label, AppLocalizations.localeName) // qmllint disable unqualified
                        subtitle: hub.keyText(modelData.description, AppLocalizations.localeName) // qmllint disable unqualified
                        delegate: hub.moreOpen(modelData.label) // qmllint disable unqualified
                    }
                }
            }
            ListSection {
                objectName: "settingsSection"
                isFirst: hub.model.moreItems.length === 0
                title: AppLocalizations.settings
                SettingItem {
                    objectName: "localeItem"
                    glyph: "language"
                    title: AppLocalizations.language
                    subtitle: hub.localeText(hub.model.locale, AppLocalizations.localeName)
                    delegate: ({
                            kind: "options",
                            title: AppLocalizations.language,
                            options: hub.model.localeOptions,
                            value: hub.model.locale,
                            textBuilder: locale => hub.localeText(locale, AppLocalizations.localeName),
                            onChanged: locale => hub.model.setLocale(locale)
                        })
                }
                SettingItem {
                    objectName: "themeItem"
                    glyph: "style"
                    title: AppLocalizations.theme
                    subtitle: AppLocalizations.themeDesc
                    delegate: hub.sideOpen(themePage, 720)
                }
                SettingItem {
                    objectName: "applicationItem"
                    glyph: "settings"
                    title: AppLocalizations.application
                    subtitle: AppLocalizations.applicationDesc
                    delegate: hub.sideOpen(applicationPage, 720)
                }
                SettingItem {
                    objectName: "hotKeyItem"
                    glyph: "keyboard"
                    title: AppLocalizations.hotkeyManagement
                    subtitle: AppLocalizations.hotkeyManagementDesc
                    delegate: hub.sideOpen(hotKeyPage, 720)
                }
                SettingItem {
                    objectName: "configItem"
                    glyph: "build"
                    title: AppLocalizations.basicConfig
                    subtitle: AppLocalizations.basicConfigDesc
                    delegate: hub.sideOpen(configPage, 760)
                }
                SettingItem {
                    objectName: "advancedConfigItem"
                    glyph: "settings_applications"
                    title: AppLocalizations.advancedConfig
                    subtitle: AppLocalizations.advancedConfigDesc
                    delegate: hub.sideOpen(advancedPage, 760)
                }
            }
            ListSection {
                objectName: "otherSection"
                title: AppLocalizations.other
                SettingItem {
                    objectName: "developerItem"
                    visible: hub.model.developerMode
                    glyph: "developer_board"
                    title: AppLocalizations.developerMode
                    delegate: ({ kind: "open", page: developerPage, blur: true, forcePage: true })
                }
                SettingItem {
                    objectName: "aboutItem"
                    glyph: "info"
                    title: AppLocalizations.about
                    delegate: hub.sideOpen(aboutPage, 640)
                }
            }
        }
    }

    Component {
        id: themePage
        ThemeView {}
    }
    Component {
        id: applicationPage
        ApplicationSettingView {}
    }
    Component {
        id: developerPage
        DeveloperView {}
    }
    Component {
        id: configPage
        ConfigView {}
    }
    Component {
        id: advancedPage
        AdvancedConfigView {}
    }
    Component {
        id: resourcesPage
        ResourcesView {}
    }
    Component {
        id: requestsPage
        RequestsView {}
    }
    Component {
        id: connectionsPage
        ConnectionsView {}
    }
    Component {
        id: logsPage
        LogsView {}
    }
    Component {
        id: hotKeyPage
        HotKeyView {}
    }
    Component {
        id: aboutPage
        AboutView {}
    }
}
