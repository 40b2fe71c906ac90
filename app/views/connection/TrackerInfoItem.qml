pragma ComponentBehavior: Bound
import QtQuick
import Norvane.Theme
import Norvane.Widgets

// A connection's row: its address, then its age, process and traffic, then
// the chips of its proxy chain, with a close button at the end when
// `closable`. A tap on a chip reports its name, the close button `close`, a
// tap elsewhere `tapped`.
Item {
    id: row
    objectName: "trackerInfoItem"

    property string desc
    property string summary
    property var chains: []
    property bool closable: false
    signal keyword(string text)
    signal tapped()
    signal close()

    implicitWidth: 400
    implicitHeight: column.implicitHeight + 8

    MouseArea {
        objectName: "trackerTapArea"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.tapped()
        Rectangle {
            anchors.fill: parent
            color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.04)
            visible: parent.containsMouse
        }
    }
    Column {
        id: column
        x: 16
        y: 4
        width: row.width - 32
        Text {
            objectName: "trackerDesc"
            width: parent.width
            text: row.desc
            wrapMode: Text.Wrap
            font.pixelSize: 16 * Theme.textScale
            color: Theme.colorScheme.onSurface
        }
        Item {
            width: 1
            height: 6
        }
        Text {
            objectName: "trackerSummary"
            width: parent.width
            text: row.summary
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 14 * Theme.textScale
            color: Theme.colorScheme.onSurfaceVariant
        }
        Item {
            width: 1
            height: 8
        }
        Item {
            width: parent.width
            height: Math.ceil(16 * Theme.textScale) + 20
            Flickable {
                anchors.left: parent.left
                anchors.right: trailingSlot.left
                anchors.rightMargin: trailingSlot.width > 0 ? 8 : 0
                height: parent.height
                contentWidth: chipRow.width
                contentHeight: height
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Row {
                    id: chipRow
                    height: parent.height
                    spacing: 6
                    function chipPressed(name) {
                        row.keyword(name);
                    }
                    Repeater {
                        model: row.chains
                        CommonChip {
                            id: chainChip
                            objectName: "chainChip"
                            required property string modelData
                            y: (chipRow.height - height) / 2
                            label: modelData
                            labelFont: Qt.font({ pixelSize: 12 * Theme.textScale })
                            onPressed: row.keyword(chainChip.modelData)
                        }
                    }
                }
            }
            CommonIconButton {
                id: trailingSlot
                objectName: "closeConnectionButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: row.closable ? implicitWidth : 0
                visible: row.closable
                minIconButtonStyle: true
                glyph: "\ue14b"
                onClicked: row.close()
            }
        }
    }
}
