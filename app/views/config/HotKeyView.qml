import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// One row per hot-key action with its combination; a tap opens the
// recorder for that action.
AdaptiveSheetScaffold {
    id: view
    objectName: "hotKeyView"

    readonly property HotKeySettings hotKeys: HotKeySettings {}

    title: AppLocalizations.hotkeyManagement

    Flickable {
        anchors.fill: parent
        contentHeight: rows.implicitHeight
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        ListSection {
            id: rows
            width: parent.width
            isFirst: true
            Repeater {
                model: view.hotKeys.rows
                ListItem {
                    required property var modelData
                    objectName: "hotKey_" + modelData.action
                    width: rows.width // qmllint disable unqualified
                    title: modelData.title
                    subtitle: modelData.subtitle
                    subtitleColor: Theme.colorScheme.primary
                    tapAction: () => view.openRecorder(modelData) // qmllint disable unqualified
                }
            }
        }
    }

    function openRecorder(row) {
        hotKeys.record(row.action);
        Sheets.showCommonDialog(recorder, view, { title: row.title, hotKeys: view.hotKeys }, undefined);
    }

    Component {
        id: recorder
        HotKeyRecorder {}
    }
}
