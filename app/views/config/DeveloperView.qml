import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Config

// The developer's page: the developer-mode switch and four test actions (a
// sample notice, a burst of log entries, clearing every stored setting after
// asking, the app's busy indicator on and off).
AdaptiveSheetScaffold {
    id: view
    objectName: "developerView"

    readonly property DeveloperTools tools: DeveloperTools {}

    function askClear() {
        Sheets.showMessage(view, AppLocalizations.confirmClearAllData, answer => {
            if (answer === true)
                view.tools.clearData();
        });
    }

    title: AppLocalizations.developerMode

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: column
            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 16

            CommonCard {
                width: column.width
                filled: true
                ListItem {
                    objectName: "developerModeItem"
                    width: column.width
                    title: AppLocalizations.developerMode
                    delegate: ({ kind: "switch", value: view.tools.developerMode,
                                 onChanged: on => view.tools.developerMode = on })
                }
            }
            CardListSection {
                width: column.width
                title: AppLocalizations.options
                // Not a row itself: its rows stand in the section's column.
                Repeater {
                    visible: false
                    model: [
                        { name: "messageTestItem", title: AppLocalizations.messageTest,
                          action: () => AppController.showNotifier(AppLocalizations.messageTestTip) },
                        { name: "logsTestItem", title: AppLocalizations.logsTest, action: () => view.tools.addTestLogs() },
                        { name: "clearDataItem", title: AppLocalizations.clearData, action: () => view.askClear() },
                        { name: "loadTestItem", title: AppLocalizations.loadTest, action: () => view.tools.toggleLoading() }
                    ]
                    ListItem {
                        required property var modelData
                        objectName: modelData.name
                        width: column.width // qmllint disable unqualified
                        title: modelData.title
                        tapAction: modelData.action
                    }
                }
            }
        }
    }
}
