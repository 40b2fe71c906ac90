import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The app's global added rules: add and edit them in the rule dialog,
// select and delete them, and put the list back as it was when the page
// opened. A rule the engine refuses is shown with its message and not stored.
// While rules are selected the title counts them and back clears the selection.
CommonPopScope {
    id: page
    objectName: "addedRulesView"

    property string type: "page"
    readonly property AddedRules rules: AddedRules {
        onRefused: message => Sheets.showCommonDialog(refusal, page, { text: message }, undefined)
    }
    readonly property bool selecting: rules.selection.length > 0

    function edit(rule) {
        Sheets.showCommonInputDialog(ruleDialog, page, { rules: page.rules, rule: rule }, result => {
            if (result !== undefined && result !== null)
                page.rules.addOrUpdate(result.id, result.value);
        });
    }
    function askDelete() {
        Sheets.showMessage(page, AppLocalizations.deleteMultipTip(AppLocalizations.rule), answer => {
            if (answer === true)
                page.rules.deleteSelected();
        });
    }
    function askReset() {
        Sheets.showMessage(page, AppLocalizations.resetPageChangesTip, answer => {
            if (answer === true)
                page.rules.reset();
        });
    }

    popHandler: () => {
        if (page.selecting) {
            page.rules.clearSelection();
            return false;
        }
        return true;
    }

    AdaptiveSheetScaffold {
        anchors.fill: parent
        type: page.type
        title: page.selecting ? AppLocalizations.selectedCountTitle(String(page.rules.selection.length))
                              : AppLocalizations.addedRules
        actions: [
            CommonIconButton {
                objectName: "rulesDeleteButton"
                visible: page.selecting
                glyph: "\ue872"
                onClicked: page.askDelete()
            },
            CommonIconButton {
                objectName: "rulesResetButton"
                visible: !page.selecting && page.rules.modified
                glyph: "\ue042"
                onClicked: page.askReset()
            },
            CommonMinFilledButtonTheme {
                CommonFilledButton {
                    objectName: "rulesAddOrSelectAllButton"
                    text: !page.selecting ? AppLocalizations.add
                        : page.rules.allSelected ? AppLocalizations.cancelSelectAll : AppLocalizations.selectAll
                    onClicked: page.selecting ? page.rules.selectAll() : page.edit(null)
                }
            }
        ]

        NullStatus {
            anchors.fill: parent
            visible: page.rules.rules.length === 0
            label: AppLocalizations.nullTip(AppLocalizations.rule)
            illustration: Component { RuleEmptyIllustration {} }
        }
        ListView {
            id: list
            objectName: "rulesList"
            anchors.fill: parent
            visible: page.rules.rules.length > 0
            topMargin: 8
            bottomMargin: 80
            clip: true
            model: page.rules.rules
            ScrollBar.vertical: CommonScrollBar {}
            delegate: RuleItem {
                id: ruleRow
                required property var modelData
                objectName: "ruleRow"
                width: ListView.view.width
                line: modelData.value
                isSelected: page.rules.selection.indexOf(modelData.id) >= 0 // qmllint disable unqualified
                selectAction: () => page.rules.toggleSelected(modelData.id) // qmllint disable unqualified
                editAction: () => page.edit(modelData) // qmllint disable unqualified
                dragAction: (point, dropped) => list.dragRow(ruleRow, point, dropped)
            }
            // The lifted row's place: the slot before the row under the
            // pointer, or after it from its lower half.
            function dragRow(row, point, dropped) {
                const y = row.mapToItem(list.contentItem, point.x, point.y).y;
                list.interactive = dropped;
                if (!dropped)
                    return;
                const from = list.indexAt(list.width / 2, row.y + row.height / 2);
                let at = list.indexAt(list.width / 2, y);
                let slot = at < 0 ? (y < 0 ? 0 : list.count) : at;
                const over = list.itemAtIndex(at);
                if (over && y > over.y + over.height / 2)
                    slot = at + 1;
                if (from >= 0 && slot !== from && slot !== from + 1)
                    page.rules.reorder(from, slot);
            }
        }
    }

    Component {
        id: ruleDialog
        RuleDialog {}
    }
    Component {
        id: refusal
        MessageDialog {
            cancelable: false
        }
    }
}
