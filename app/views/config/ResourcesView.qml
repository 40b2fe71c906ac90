import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The geo data files the engine's rules read: each file's local copy and
// download address, a fresh copy fetched through the core, a new address.
AdaptiveSheetScaffold {
    id: view
    objectName: "resourcesView"

    readonly property GeoResources resources: GeoResources {}

    title: AppLocalizations.resources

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
                model: view.resources.rows
                GeoDataListItem {
                    required property var modelData
                    objectName: "geo_" + modelData.label
                    width: rows.width // qmllint disable unqualified
                    row: modelData
                    onSyncRequested: view.resources.sync(modelData.label) // qmllint disable unqualified
                    onEditRequested: view.editUrl(modelData) // qmllint disable unqualified
                }
            }
        }
    }

    // The address dialog over the page; its answer is checked and written
    // by the state (an invalid one shown in a message titled with the label).
    function editUrl(row) {
        Sheets.showCommonInputDialog(urlDialog, view, {
            title: row.label,
            value: row.url,
            defaultUrl: row.defaultUrl
        }, answer => {
            if (view.visible)
                view.resources.answerUrl(row.label, answer);
        });
    }

    Component {
        id: urlDialog
        GeoUrlDialog {}
    }
}
