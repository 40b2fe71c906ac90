import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard
import Norvane.Proxies

// How the proxies page presents the groups: style, order, density, card
// detail and, for the list style, the group icons. A choice is stored at
// once; there is nothing to confirm.
AdaptiveSheetScaffold {
    id: sheet

    objectName: "proxiesSetting"
    title: AppLocalizations.settings

    // Each section: the style's member, the message key of its title, and
    // its choices (the stored word, the caption's message key, and for the
    // icon cards their icon).
    readonly property var sections: [
        {
            member: "type",
            titleKey: "style",
            choices: [["tab", "tab", "view_carousel"], ["list", "list", "view_list"]]
        },
        {
            member: "sortType",
            titleKey: "sort",
            choices: [["none", "defaultText", "sort"], ["delay", "delay", "network_ping"],
                ["name", "name", "sort_by_alpha"]]
        },
        {
            member: "layout",
            titleKey: "layout",
            choices: [["loose", "loose"], ["standard", "standard"], ["tight", "tight"]]
        },
        {
            member: "cardType",
            titleKey: "size",
            choices: [["expand", "expand"], ["shrink", "shrink"], ["min", "min"]]
        },
        {
            member: "iconStyle",
            titleKey: "iconStyle",
            choices: [["none", "none"], ["standard", "standard"], ["icon", "onlyIcon"]]
        }
    ]

    // A message by its key, read again when the language changes.
    function text(key, localeName) {
        return AppLocalizations.messageByKey(key);
    }

    ProxiesPageState {
        id: pageState
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 16
        clip: true

        Column {
            id: column
            width: parent.width

            // The delegates reach the sheet and its state by id.
            // qmllint disable unqualified
            Repeater {
                model: sheet.sections
                ListSection {
                    id: section
                    required property var modelData
                    required property int index
                    objectName: "styleSection_" + modelData.member
                    // The icon style matters only to the list style.
                    visible: modelData.member !== "iconStyle" || pageState.style.type === "list"
                    title: sheet.text(modelData.titleKey, AppLocalizations.localeName)
                    isFirst: index === 0

                    Flickable {
                        width: section.width
                        height: choiceRow.height
                        contentWidth: choiceRow.width
                        flickableDirection: Flickable.HorizontalFlick
                        boundsBehavior: Flickable.StopAtBounds
                        Row {
                            id: choiceRow
                            leftPadding: 16
                            rightPadding: 16
                            spacing: 16
                            Repeater {
                                model: section.modelData.choices
                                Loader {
                                    id: choice
                                    required property var modelData
                                    readonly property bool selected:
                                        pageState.style[section.modelData.member] === modelData[0]
                                    function choose() {
                                        pageState.setStyleMember(section.modelData.member, modelData[0]);
                                    }
                                    sourceComponent: modelData.length > 2 ? infoCard : textCard
                                    Component {
                                        id: infoCard
                                        SettingInfoCard {
                                            objectName: "styleChoice_" + section.modelData.member + "_" + choice.modelData[0]
                                            label: sheet.text(choice.modelData[1], AppLocalizations.localeName)
                                            glyph: choice.modelData[2]
                                            selected: choice.selected
                                            onChosen: choice.choose()
                                        }
                                    }
                                    Component {
                                        id: textCard
                                        SettingTextCard {
                                            objectName: "styleChoice_" + section.modelData.member + "_" + choice.modelData[0]
                                            text: sheet.text(choice.modelData[1], AppLocalizations.localeName)
                                            isSelected: choice.selected
                                            tapAction: () => choice.choose()
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}
