import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// A row of a rounded group of rows in a filled card: the first row rounds
// its top corners (24), the last its bottom ones, and every row but the
// last (and the dragged copy, `isDecorator`) has a divider below it, 14 in
// from both ends. The dragged copy is a plain rectangle.
CommonCard {
    id: item

    property string title
    property string subtitle
    property Component trailing: null
    property var pressAction: null
    property bool isFirst: false
    property bool isLast: false
    property bool isDecorator: false

    filled: true
    radius: isDecorator ? 0 : 24
    topRadius: !isDecorator && isFirst ? 24 : 0
    bottomRadius: !isDecorator && isLast ? 24 : 0
    enterAnimated: false
    tapAction: tapOverride
    // The tap: `pressAction` unless a variant decides otherwise.
    property var tapOverride: pressAction
    implicitHeight: Math.max(content.implicitHeight + 28, 56)

    RowLayout {
        id: content
        width: item.width
        height: item.height
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Text {
                objectName: "itemTitle"
                Layout.fillWidth: true
                text: item.title
                elide: Text.ElideRight
                font.pixelSize: 16 * Theme.textScale
                color: item.foreground
            }
            Text {
                Layout.fillWidth: true
                visible: item.subtitle.length > 0
                text: item.subtitle
                elide: Text.ElideRight
                font.pixelSize: 14 * Theme.textScale
                color: Theme.colorScheme.onSurfaceVariant
            }
        }
        Loader {
            Layout.rightMargin: 16
            Layout.alignment: Qt.AlignVCenter
            active: item.trailing !== null
            visible: active
            sourceComponent: item.trailing
        }
    }
    Rectangle {
        objectName: "itemDivider"
        visible: !item.isDecorator && !item.isLast
        x: 14
        y: item.height - height
        width: item.width - 28
        height: 1
        color: Theme.colorScheme.outlineVariant
    }
}
