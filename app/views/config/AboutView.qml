import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The app's version and description, and three actions: the update check,
// the masked diagnostic export and the log folder. Five quick taps on the
// version switch developer mode on.
AdaptiveSheetScaffold {
    id: view
    objectName: "aboutView"

    readonly property AboutInfo about: AboutInfo {}

    title: AppLocalizations.about

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: column
            width: parent.width

            // The header band: lower corners curved.
            Item {
                width: parent.width
                height: band.implicitHeight + 24
                clip: true
                Rectangle {
                    anchors.fill: parent
                    anchors.topMargin: -24
                    radius: 24
                    color: Theme.colorScheme.surfaceContainer
                }
                Column {
                    id: band
                    x: 16
                    y: 8
                    width: parent.width - 32
                    spacing: 16
                    Rectangle {
                        objectName: "versionPill"
                        width: versionText.implicitWidth + 24
                        height: versionText.implicitHeight + 10
                        radius: height / 2
                        color: Theme.colorScheme.primaryContainer
                        Text {
                            id: versionText
                            objectName: "versionText"
                            anchors.centerIn: parent
                            text: "v" + view.about.version
                            font.pixelSize: 14 * Theme.textScale
                            color: Theme.colorScheme.onPrimaryContainer
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: view.about.tapVersion()
                        }
                    }
                    Rectangle {
                        width: parent.width
                        height: descText.implicitHeight + 24
                        radius: 12
                        color: Theme.colorScheme.surfaceContainerHigh
                        Text {
                            id: descText
                            objectName: "aboutDesc"
                            x: 12
                            y: 12
                            width: parent.width - 24
                            text: AppLocalizations.desc
                            wrapMode: Text.Wrap
                            font.pixelSize: 14 * Theme.textScale
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                    }
                }
            }
            ListSection {
                width: parent.width
                title: AppLocalizations.more
                SettingItem {
                    objectName: "checkUpdateItem"
                    glyph: "system_update"
                    title: AppLocalizations.checkUpdate
                    tapAction: () => view.about.checkUpdate()
                }
                SettingItem {
                    objectName: "exportDiagnosticLogsItem"
                    glyph: "bug_report"
                    title: AppLocalizations.exportDiagnosticLogs
                    tapAction: () => view.about.exportDiagnosticLogs()
                }
                SettingItem {
                    objectName: "openLogFolderItem"
                    glyph: "folder_open"
                    title: AppLocalizations.openLogFolder
                    tapAction: () => view.about.openLogFolder()
                }
            }
        }
    }
}
