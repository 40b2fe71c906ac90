import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// The entries of a popup menu and, slid in from the right over 250 ms,
// the sub-menu of the entry last opened, with a back button and its title.
AnimatedCrossSlide {
    id: list

    property var items: []
    property real minWidth: 200
    property real entryPadding: 16
    property real fontSize: 15
    readonly property bool subMenuShown: _showSub
    property var _subItems: []
    property string _subTitle
    property bool _showSub: false

    duration: 250
    crossSlideState: _showSub ? "showSecond" : "showFirst"
    firstChild: entries
    secondChild: subMenu

    ColumnLayout {
        id: entries
        objectName: "menuEntries"
        width: list.width
        spacing: 0
        Repeater {
            model: list.items
            PopupMenuEntry {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                entry: modelData
                minWidth: list.minWidth
                padding: list.entryPadding
                fontSize: list.fontSize
                divided: index < list.items.length - 1
                onOpenSubMenu: {
                    list._subItems = modelData.subItems;
                    list._subTitle = modelData.label;
                    list._showSub = true;
                }
            }
        }
    }

    ColumnLayout {
        id: subMenu
        objectName: "subMenu"
        width: list.width
        spacing: 0
        RowLayout {
            spacing: 4
            Layout.leftMargin: 8
            Layout.topMargin: 6
            Layout.bottomMargin: 2
            CommonIconButton {
                objectName: "subMenuBack"
                glyph: "\ue5c4"
                iconSize: 18
                implicitWidth: 34
                implicitHeight: 34
                iconColor: Theme.opacity80(Theme.colorScheme.onSurfaceVariant)
                onClicked: list._showSub = false
            }
            Text {
                objectName: "subMenuTitle"
                visible: list._subTitle.length > 0
                text: list._subTitle
                font.pixelSize: 12 * Theme.textScale
                color: Theme.opacity80(Theme.colorScheme.onSurfaceVariant)
            }
        }
        Loader {
            Layout.fillWidth: true
            active: list._subItems.length > 0
            source: "PopupMenuItems.qml"
            onLoaded: {
                item.items = Qt.binding(() => list._subItems);
                item.minWidth = list.minWidth;
                item.entryPadding = list.entryPadding;
                item.fontSize = list.fontSize;
            }
        }
    }
}
