import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The mobile layout's bottom bar: 76 high, flat, every destination with its
// icon (23) and label always shown, primary when selected, faded when
// disabled. `items` holds {glyph, label, enabled, key}; a tap reports its
// index. A destination stays the same object while an item of its key (its
// position when none is given) stays listed, so a press on it outlives
// changes of the list and of the labels.
Rectangle {
    id: bar

    property var items: []
    property int currentIndex: 0
    signal selected(int index)

    implicitHeight: 76
    color: Theme.colorScheme.surfaceContainer

    Row {
        anchors.fill: parent
        Repeater {
            model: KeyedListModel {
                records: bar.items.map((item, i) => ({
                            key: item.key !== undefined ? String(item.key) : String(i),
                            glyph: item.glyph,
                            caption: item.label,
                            usable: item.enabled !== false
                        }))
                keyOf: row => row.key
            }
            AbstractButton {
                id: destination
                required property string glyph
                required property string caption
                required property bool usable
                required property int index
                readonly property bool _selected: index === bar.currentIndex
                readonly property color _color: Kit.navigationBarItemColor(Theme.colorScheme, !enabled, _selected)
                objectName: "navigationDestination"
                enabled: usable
                width: bar.width / Math.max(1, bar.items.length)
                height: bar.height
                onClicked: bar.selected(index)
                contentItem: Column {
                    spacing: 4
                    topPadding: 12
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 64
                        height: 32
                        radius: 16
                        color: destination._selected ? Theme.colorScheme.secondaryContainer : "transparent"
                        CommonIcon {
                            anchors.centerIn: parent
                            glyph: destination.glyph
                            size: 23
                            color: destination._color
                        }
                    }
                    Text {
                        objectName: "navigationLabel"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(implicitWidth, destination.width - 8)
                        text: destination.caption
                        font.pixelSize: 12 * Theme.textScale
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                        color: destination._color
                    }
                }
                background: null
            }
        }
    }
}
