import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// Sheet content that adapts its frame to how it is shown (`type`, set by
// the sheet or route): a bottom sheet gets a drag handle above a
// transparent app bar; a side sheet or page is a CommonScaffold with the
// app bar. A side sheet without actions gets a close button instead of a
// back button.
Item {
    id: sheetScaffold

    property string type: "page"
    property string title
    property list<Item> actions
    default property alias body: bodyHolder.data

    readonly property bool _isBottom: type === "bottomSheet"
    readonly property bool _isSide: type === "sideSheet"
    readonly property bool _hasActions: actions.length > 0
    readonly property bool _hasBack: !_isBottom && !(_isSide && !_hasActions) && BaseNavigator.routeOf(sheetScaffold) !== null

    // The height the body asks for in a bottom sheet: a scrolling child
    // (which has no height of its own) by its content, any other by its
    // implicit height or its place. A child that fills the body adds nothing
    // but its content.
    function _naturalHeight(items) {
        let height = 0;
        for (let i = 0; i < items.length; ++i) {
            const child = items[i];
            if (!child.visible)
                continue;
            const fills = child.anchors.fill !== null;
            const scrolls = child.contentHeight !== undefined && child.topMargin !== undefined;
            const own = scrolls ? child.contentHeight + child.topMargin + child.bottomMargin
                                : child.implicitHeight > 0 ? child.implicitHeight : fills ? 0 : child.height;
            height = Math.max(height, (fills ? 0 : child.y) + own);
        }
        return height;
    }

    // Back and close ask the content's CommonPopScope, when it has one.
    function _leave() {
        const route = BaseNavigator.routeOf(sheetScaffold);
        if (route && route.maybePop)
            route.maybePop();
        else
            BaseNavigator.pop(sheetScaffold);
    }

    implicitWidth: 360
    implicitHeight: _isBottom ? bottomColumn.implicitHeight : 0

    ToolBar {
        id: appBar
        objectName: "sheetAppBar"
        width: parent ? parent.width : 0
        implicitHeight: 56
        background: Rectangle {
            color: sheetScaffold._isBottom ? "transparent" : Theme.colorScheme.surface
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: sheetScaffold._isBottom ? 8 : 0
            anchors.rightMargin: sheetScaffold._isBottom ? 8 : 0
            spacing: 0
            CommonIconButton {
                objectName: "sheetBackButton"
                visible: sheetScaffold._hasBack
                glyph: "\ue5c4"
                Layout.leftMargin: 4
                onClicked: sheetScaffold._leave()
            }
            Label {
                objectName: "sheetTitle"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                text: sheetScaffold.title
                elide: Text.ElideRight
                font.pixelSize: 22 * Theme.textScale
                color: Theme.colorScheme.onSurface
                horizontalAlignment: sheetScaffold._isBottom && !sheetScaffold._hasActions ? Text.AlignHCenter
                                                                                          : Text.AlignLeft
            }
            ActionRow {
                objectName: "sheetActions"
                Layout.alignment: Qt.AlignVCenter
                CommonIconButton {
                    objectName: "sheetCloseButton"
                    visible: sheetScaffold._isSide && !sheetScaffold._hasActions
                    glyph: "\ue5cd"
                    onClicked: sheetScaffold._leave()
                }
                Row {
                    id: actionItems
                    spacing: 4
                    Component.onCompleted: {
                        for (let i = 0; i < sheetScaffold.actions.length; ++i)
                            sheetScaffold.actions[i].parent = actionItems;
                    }
                }
            }
        }
    }

    // The body and the app bar move into the frame of the current type.
    Item {
        id: bodyHolder
        parent: sheetScaffold._isBottom ? bottomBody : pageFrame.contentItem
        anchors.fill: parent
    }

    CommonScaffold {
        id: pageFrame
        objectName: "sheetPageFrame"
        visible: !sheetScaffold._isBottom
        anchors.fill: parent
        appBar: (sheetScaffold._isBottom ? null : appBar) as Item
        backgroundColor: Theme.colorScheme.surface
    }

    ColumnLayout {
        id: bottomColumn
        visible: sheetScaffold._isBottom
        anchors.fill: parent
        spacing: 0
        Rectangle {
            objectName: "dragHandle"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            implicitWidth: 32
            implicitHeight: 4
            radius: 2
            color: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.36)
        }
        Item {
            Layout.fillWidth: true
            implicitHeight: appBar.implicitHeight
            // Only once the page frame has let go of the bar: the frame
            // takes its header away by clearing its parent, which would
            // otherwise undo this when the type changes after creation.
            Binding {
                target: appBar
                when: sheetScaffold._isBottom && pageFrame.header !== appBar
                property: "parent"
                value: appBarSlot
            }
            // The frame sized the bar while it held it, which ended the
            // bar's own width binding.
            Binding {
                target: appBar
                when: sheetScaffold._isBottom && pageFrame.header !== appBar
                property: "width"
                value: appBarSlot.width
            }
            Item {
                id: appBarSlot
                anchors.fill: parent
            }
        }
        Item {
            id: bottomBody
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: sheetScaffold._naturalHeight(bodyHolder.children)
        }
    }
}
