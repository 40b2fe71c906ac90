import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The mobile layout's bottom bar: 76 high, flat, every destination with its
// icon (23) and label always shown, primary when selected, faded when
// disabled. `items` holds {glyph, label, enabled}; a tap reports its index.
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
            model: bar.items
            AbstractButton {
                id: destination
                required property var modelData
                required property int index
                readonly property bool _selected: index === bar.currentIndex
                readonly property color _color: Kit.navigationBarItemColor(Theme.colorScheme, !enabled, _selected)
                objectName: "navigationDestination"
                enabled: modelData.enabled !== false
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
                            glyph: destination.modelData.glyph
                            size: 23
                            color: destination._color
                        }
                    }
                    Text {
                        objectName: "navigationLabel"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(implicitWidth, destination.width - 8)
                        text: destination.modelData.label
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
