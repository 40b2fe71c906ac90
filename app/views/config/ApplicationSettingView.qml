import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// How the app starts, runs in the background, logs, updates and counts
// traffic: one switch per setting, each written at once.
AdaptiveSheetScaffold {
    id: view
    objectName: "applicationView"

    readonly property ApplicationSettings settings: ApplicationSettings {}
    readonly property var write: (name, value) => view.settings.write(name, value)

    title: AppLocalizations.application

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
                model: [
                    { name: "minimizeOnExit", kind: "switch", title: AppLocalizations.minimizeOnExit,
                      subtitle: AppLocalizations.minimizeOnExitDesc },
                    { name: "autoLaunch", kind: "switch", title: AppLocalizations.autoLaunch,
                      subtitle: AppLocalizations.autoLaunchDesc },
                    { name: "silentLaunch", kind: "switch", title: AppLocalizations.silentLaunch,
                      subtitle: AppLocalizations.silentLaunchDesc },
                    { name: "autoRun", kind: "switch", title: AppLocalizations.autoRun,
                      subtitle: AppLocalizations.autoRunDesc },
                    { name: "isAnimateToPage", kind: "switch", title: AppLocalizations.tabAnimation,
                      subtitle: AppLocalizations.tabAnimationDesc },
                    { name: "openLogs", kind: "switch", title: AppLocalizations.logcat,
                      subtitle: AppLocalizations.logcatDesc },
                    { name: "closeConnections", kind: "switch", title: AppLocalizations.autoCloseConnections,
                      subtitle: AppLocalizations.autoCloseConnectionsDesc },
                    { name: "onlyStatisticsProxy", kind: "switch", title: AppLocalizations.onlyStatisticsProxy,
                      subtitle: AppLocalizations.onlyStatisticsProxyDesc },
                    { name: "autoCheckUpdate", kind: "switch", title: AppLocalizations.autoCheckUpdate,
                      subtitle: AppLocalizations.autoCheckUpdateDesc }
                ]
                ValueRow {
                    required property var modelData
                    entry: modelData
                    values: view.settings.values // qmllint disable unqualified
                    write: view.write // qmllint disable unqualified
                }
            }
        }
    }
}
