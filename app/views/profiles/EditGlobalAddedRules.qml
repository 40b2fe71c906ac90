import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config
import Norvane.Dashboard

// The global added rules, each switched on or off for one profile.
AdaptiveSheetScaffold {
    id: page
    objectName: "editGlobalAddedRules"

    required property ProfileOverwrite overwrite

    title: AppLocalizations.editGlobalRules

    NullStatus {
        anchors.fill: parent
        visible: page.overwrite.globalRules.length === 0
        label: AppLocalizations.nullTip(AppLocalizations.rule)
        illustration: Component { RuleEmptyIllustration {} }
    }
    ListView {
        anchors.fill: parent
        visible: page.overwrite.globalRules.length > 0
        topMargin: 8
        bottomMargin: 16
        leftMargin: 16
        rightMargin: 16
        clip: true
        model: page.overwrite.globalRules
        ScrollBar.vertical: CommonScrollBar {}
        delegate: RuleStatusItem {
            required property var modelData
            width: ListView.view.width - 32
            rule: modelData
            isOn: modelData.enabled
            onChanged: page.overwrite.toggleGlobalRule(modelData.id) // qmllint disable unqualified
        }
    }
}
