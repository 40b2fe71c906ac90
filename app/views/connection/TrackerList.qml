pragma ComponentBehavior: Bound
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
    reuseItems: true
    ScrollBar.vertical: CommonScrollBar {}

    delegate: TrackerInfoItem {
        id: rowItem
        required property int index
        required property string connectionId
        required property string desc
        required property string summary
        required property var chains
        width: ListView.view.width
        closable: list.closable
        onClose: list.close(rowItem.connectionId)
        onKeyword: text => list.keyword(text)
        onTapped: list.openDetail(rowItem.index)
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            visible: rowItem.index < list.count - 1
            color: Theme.colorScheme.outlineVariant
            opacity: 0.5
        }
    }

    Component {
        id: detailSheet
        AdaptiveSheetScaffold {
            title: list.detailTitle
            TrackerInfoDetailView {
                anchors.fill: parent
                entries: list._detailEntries
            }
        }
    }
}
