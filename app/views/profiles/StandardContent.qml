import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The standard override's section: the profile's own added rules (new ones
// at the top; tap to edit, check to select, select all and delete while
// some are selected), and the way to the page that switches the global
// added rules on or off for this profile.
Column {
    id: section
    objectName: "standardContent"

    required property ProfileOverwrite overwrite
    readonly property bool selecting: overwrite.selection.length > 0
    // Parses and composes the rule dialog's lines.
    readonly property AddedRules lines: AddedRules {}

    function edit(rule) {
        Sheets.showCommonInputDialog(ruleDialog, section, { rules: section.lines, rule: rule }, result => {
            if (result !== undefined && result !== null)
                section.overwrite.addOrUpdate(result.id, result.value);
        });
    }
    function askDelete() {
        Sheets.showMessage(section, AppLocalizations.deleteMultipTip(AppLocalizations.rule), answer => {
            if (answer === true)
                section.overwrite.deleteSelected();
        });
    }

    width: parent ? parent.width : implicitWidth
    spacing: 4

    InfoHeader {
        width: parent.width
        label: AppLocalizations.addedRules
        CommonIconButton {
            objectName: "overwriteDeleteButton"
            visible: section.selecting
            glyph: "\ue872"
            onClicked: section.askDelete()
        }
        CommonMinFilledButtonTheme {
            CommonFilledButton {
                objectName: "overwriteAddOrSelectAllButton"
                text: section.selecting ? AppLocalizations.selectAll : AppLocalizations.add
                onClicked: section.selecting ? section.overwrite.selectAll() : section.edit(null)
            }
        }
    }
    Repeater {
        model: section.overwrite.addedRules
        RuleItem {
            required property var modelData
            objectName: "overwriteRuleRow"
            width: section.width // qmllint disable unqualified
            line: modelData.value
            isSelected: section.overwrite.selection.indexOf(modelData.id) >= 0 // qmllint disable unqualified
            selectAction: () => section.overwrite.toggleSelected(modelData.id)
            editAction: () => section.edit(modelData)
        }
    }
    CommonCard {
        objectName: "controlGlobalRulesCard"
        x: 16
        width: section.width - 32
        implicitHeight: 56
        tapAction: () => BaseNavigator.push(section, globalRulesPage, undefined)
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            text: AppLocalizations.controlGlobalAddedRules
            font.pixelSize: 15 * Theme.textScale
            color: Theme.colorScheme.onSurface
        }
        CommonIcon {
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 16
            glyph: "\ue5e1"
            size: 18
        }
    }

    Component {
        id: ruleDialog
        RuleDialog {}
    }
    Component {
        id: globalRulesPage
        EditGlobalAddedRules {
            overwrite: section.overwrite // qmllint disable unqualified
        }
    }
}
