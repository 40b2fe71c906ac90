pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// Adds or edits one added rule: its type, content, target and, for the
// types that take them, the source and no-resolve options. The fields are
// checked on Confirm, which answers {id, value} ("" as the id of a new rule).
CommonDialog {
    id: dialog

    required property AddedRules rules
    // The rule edited ({id, value}), or null for a new one.
    property var rule: null
    readonly property var _start: rule ? rules.parse(rule.value) : null
    property string type: _start ? _start.type : rules.ruleTypes[0]
    property bool src: _start ? _start.src : false
    property bool noResolve: _start ? _start.noResolve : false

    function submit() {
        const contentOk = contentField.validate();
        const targetOk = targetField.validate();
        if (!contentOk || !targetOk)
            return;
        finish({
            id: rule ? rule.id : "",
            value: rules.compose(type, contentField.text, targetField.text, src, noResolve)
        });
    }
    function pickType() {
        Sheets.showCommonDialog(typeDialog, dialog.contentItem, {
            title: AppLocalizations.ruleName,
            options: dialog.rules.ruleTypes,
            value: dialog.type
        }, picked => {
            if (picked !== undefined && picked !== null)
                dialog.type = picked;
        });
    }
    function emptyCheck(label) {
        return text => text.length === 0 ? AppLocalizations.emptyTip(label) : "";
    }

    title: rule ? AppLocalizations.editRule : AppLocalizations.addRule
    actions: Button {
        objectName: "ruleConfirmButton"
        flat: true
        text: AppLocalizations.confirm
        onClicked: dialog.submit()
    }

    Button {
        objectName: "ruleTypeButton"
        text: dialog.type
        highlighted: true
        flat: true
        background: Rectangle {
            radius: height / 2
            color: Theme.colorScheme.secondaryContainer
        }
        contentItem: Text {
            text: dialog.type
            color: Theme.colorScheme.onSecondaryContainer
            font.pixelSize: 14 * Theme.textScale
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: dialog.pickType()
    }
    CommonTextField {
        id: contentField
        objectName: "ruleContentField"
        label: AppLocalizations.content
        text: dialog._start ? dialog._start.content : ""
        check: dialog.emptyCheck(AppLocalizations.content)
        onAccepted: dialog.submit()
    }
    Row {
        spacing: 4
        CommonTextField {
            id: targetField
            objectName: "ruleTargetField"
            width: 200
            label: AppLocalizations.ruleTarget
            text: dialog._start ? dialog._start.target : dialog.rules.targets[0]
            check: dialog.emptyCheck(AppLocalizations.ruleTarget)
        }
        CommonIconButton {
            objectName: "ruleTargetMenuButton"
            anchors.bottom: targetField.bottom
            glyph: "\ue5c5"
            onClicked: targetMenu.open()
            Menu {
                id: targetMenu
                Repeater {
                    model: dialog.rules.targets
                    MenuItem {
                        required property string modelData
                        objectName: "ruleTargetEntry"
                        text: modelData
                        onTriggered: targetField.text = modelData
                    }
                }
            }
        }
    }
    Row {
        visible: dialog.rules.hasParams(dialog.type)
        width: parent ? parent.width : implicitWidth
        spacing: 16
        Repeater {
            model: [
                { name: "src", title: AppLocalizations.sourceIp },
                { name: "noResolve", title: AppLocalizations.noResolve }
            ]
            CommonCard {
                id: optionCard
                required property var modelData
                objectName: modelData.name + "Card"
                width: (parent.width - 16) / 2
                implicitHeight: 48
                isSelected: dialog[modelData.name]
                tapAction: () => dialog[modelData.name] = !dialog[modelData.name]
                Text {
                    anchors.centerIn: parent
                    text: optionCard.modelData.title
                    color: Theme.colorScheme.onSurface
                    font.pixelSize: 14 * Theme.textScale
                }
            }
        }
    }

    Component {
        id: typeDialog
        OptionsDialog {}
    }
}
