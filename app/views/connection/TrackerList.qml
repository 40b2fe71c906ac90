import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.Connection

// The rows of a connections or requests list, built as they scroll into
// view, with a hairline between neighbours; a row's tap opens its details
// in a sheet titled `detailTitle`. Only as tall as its rows.
ListView {
    id: list
    objectName: "trackerList"

    required property TrackerListModel trackerModel
    property string detailTitle
    // Rows carry a close button, which reports `close` with the row's id.
    property bool closable: false
    signal keyword(string text)
    signal close(string connectionId)

    property var _detailEntries: []

    function openDetail(row) {
        list._detailEntries = list.trackerModel.detail(row);
        Sheets.showExtend(list, detailSheet, {});
    }

    model: trackerModel
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: CommonScrollBar {}

    delegate: TrackerInfoItem {
        id: rowItem
        required property int index
        required property var model
        readonly property string connectionId: model.connectionId
        // The list (its signals and options).
        readonly property var owner: ListView.view
        desc: model.desc
        summary: model.summary
        chains: model.chains
        width: ListView.view.width
        closable: rowItem.owner.closable
        onClose: rowItem.owner.close(rowItem.connectionId)
        onKeyword: text => rowItem.owner.keyword(text)
        onTapped: rowItem.owner.openDetail(rowItem.index)
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            visible: rowItem.index < rowItem.owner.count - 1
            color: Theme.colorScheme.outlineVariant
            opacity: 0.5
        }
    }

    Component {
        id: detailSheet
        AdaptiveSheetScaffold {
            title: list.detailTitle // qmllint disable unqualified
            TrackerInfoDetailView {
                anchors.fill: parent
                entries: list._detailEntries // qmllint disable unqualified
            }
        }
    }
}
