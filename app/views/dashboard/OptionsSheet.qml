import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.Dashboard

// An options sheet of the dashboard: the named settings rows of the tools
// screens, separated by dividers; a row whose screen is not part of this
// build is left out.
AdaptiveSheetScaffold {
    id: sheet

    property var rows: []

    ListView {
        anchors.fill: parent
        model: sheet.rows.map(name => DashboardModel.viewSource(name)).filter(source => source.length > 0)
        delegate: Column {
            id: entry
            required property string modelData
            required property int index
            width: ListView.view.width
            Rectangle {
                visible: entry.index > 0
                width: parent.width
                height: 1
                color: Theme.colorScheme.outlineVariant
            }
            Loader {
                width: parent.width
                source: entry.modelData
            }
        }
    }
}
