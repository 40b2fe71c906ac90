pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets

// The details of a connection: one row per entry (label on the left, the
// value on the right, selectable), the proxy chain's chips last.
Flickable {
    id: view
    objectName: "trackerInfoDetailView"

    // [{key, value, chains}] of TrackerListModel.detail().
    property var entries: []

    contentWidth: width
    contentHeight: column.implicitHeight + 24
    clip: true
    ScrollBar.vertical: CommonScrollBar {}

    Column {
        id: column
        x: 16
        y: 12
        width: view.width - 32
        Repeater {
            model: view.entries
            Item {
                id: entry
                required property int index
                required property var modelData
                readonly property bool isChains: modelData.key === "proxyChains"
                width: entry.parent ? entry.parent.width : 0
                height: Math.max(labelText.implicitHeight, entry.isChains ? chipFlow.implicitHeight : valueText.implicitHeight) + 24
                Text {
                    id: labelText
                    objectName: "detailLabel"
                    y: 12
                    // The entry's label: the message of its key.
                    text: AppLocalizations.localeName.length >= 0 ? AppLocalizations.messageByKey(entry.modelData.key) : ""
                    font.pixelSize: 16 * Theme.textScale
                    color: Theme.colorScheme.onSurface
                }
                TextEdit {
                    id: valueText
                    objectName: "detailValue"
                    visible: !entry.isChains
                    y: 12
                    x: labelText.implicitWidth + 16
                    width: parent.width - x
                    readOnly: true
                    selectByMouse: true
                    text: entry.modelData.value
                    wrapMode: TextEdit.WrapAnywhere
                    horizontalAlignment: TextEdit.AlignRight
                    font.pixelSize: 14 * Theme.textScale
                    color: Theme.colorScheme.onSurfaceVariant
                }
                Flow {
                    id: chipFlow
                    visible: entry.isChains
                    y: 12
                    x: labelText.implicitWidth + 20
                    width: parent.width - x
                    spacing: 8
                    Repeater {
                        model: entry.isChains ? entry.modelData.chains : []
                        CommonChip {
                            objectName: "detailChainChip"
                            required property string modelData
                            label: modelData
                        }
                    }
                }
            }
        }
    }
}
