import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages
import Norvane.State

// One notice in a dialog with a single Confirm: its title, its content in
// a scroll view. From 900 px of window width on it keeps clear of the side
// rail; a tap outside closes it too.
Popup {
    id: dialog

    property string noticeTitle
    property var blocks: []
    readonly property var box: Notices.dialogBox(parent ? parent.width : 0, AppStore.sideWidth)
    signal confirmed()

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    width: Math.min(box.maxWidth, parent ? parent.width - box.left - 24 : box.maxWidth)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    x: parent ? box.left + (parent.width - box.left - 24 - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    background: Rectangle {
        radius: 24
        color: Theme.colorScheme.surfaceContainerHigh
    }
    Column {
        objectName: "noticeDialog"
        width: dialog.availableWidth
        spacing: 16
        Text {
            objectName: "noticeDialogTitle"
            width: parent.width
            wrapMode: Text.Wrap
            text: dialog.noticeTitle
            font.pixelSize: 20 * Theme.textScale
            color: Theme.colorScheme.onSurface
        }
        Flickable {
            width: parent.width
            height: Math.min(blocksColumn.height, (dialog.parent ? dialog.parent.height : 600) - 48 - 160)
            contentHeight: blocksColumn.height
            clip: true
            RichBlocks {
                id: blocksColumn
                objectName: "noticeContent"
                width: parent.width
                addHttpsScheme: true
                blocks: dialog.blocks
            }
        }
        CommonFilledButton {
            objectName: "noticeConfirm"
            anchors.right: parent.right
            text: AppLocalizations.confirm
            onClicked: dialog.close()
        }
    }
    onClosed: dialog.confirmed()
}
