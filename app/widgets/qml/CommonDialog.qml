import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The frame of the app's small dialogs. It answers once, by `answered`:
// with the value given to finish(), or undefined when it was dismissed.
Dialog {
    id: dialog

    default property alias content: column.data
    property alias actions: actionRow.data
    readonly property real windowWidth: parent ? parent.width : 0
    readonly property real windowHeight: parent ? parent.height : 0
    property var _result: undefined
    property bool _answered: false
    signal answered(var result)

    function finish(result) {
        _result = result;
        close();
    }

    modal: true

    // It takes the keyboard while open, so Escape closes it and reaches

    // nothing behind it.

    focus: true
    width: Kit.dialogContentWidth(windowWidth) + leftPadding + rightPadding
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: {
        if (_answered)
            return;
        _answered = true;
        answered(_result);
    }
    background: Rectangle {
        radius: 16
        color: Theme.colorScheme.surfaceContainerLow
    }
    Overlay.modal: Rectangle {
        color: Theme.withOpacity("black", 0.38)
    }

    // Held outside the deferred contentItem so that the ids inside it bind at once.
    contentItem: _body
    property Item _body: ScrollView {
        objectName: "dialogContent"
        implicitWidth: Kit.dialogContentWidth(dialog.windowWidth)
        width: implicitWidth
        implicitHeight: Math.min(column.implicitHeight, Kit.dialogContentHeight(dialog.windowHeight))
        contentWidth: availableWidth
        Column {
            id: column
            width: Kit.dialogContentWidth(dialog.windowWidth)
            spacing: 16
        }
    }
    // The title in the theme's colours on the dialog's own surface (the
    // style's title strip keeps its light palette in dark mode); a long one
    // wraps rather than losing its end on the narrow dialog.
    header: _heading
    property Item _heading: Label {
        objectName: "dialogTitle"
        visible: dialog.title.length > 0
        text: dialog.title
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        padding: 24
        bottomPadding: 16
        font.pixelSize: 24 * Theme.textScale
        color: Theme.colorScheme.onSurface
        background: null
    }
    // The actions in the theme's accent, readable on the dialog's surface in
    // light and dark (the style's own text colour is dark in both).
    footer: Row {
        id: actionRow
        palette.windowText: Theme.colorScheme.primary
        palette.buttonText: Theme.colorScheme.primary
        layoutDirection: Qt.RightToLeft
        padding: 16
        spacing: 4
    }
}
