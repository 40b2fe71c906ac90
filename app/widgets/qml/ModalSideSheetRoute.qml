import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The side sheet: it hangs from the top of the window against its right
// edge, at most `maxWidth` wide (clamped to the window), over a scrim that
// closes it on a tap. It slides in by its own width over 300 ms and out
// over 200 ms on a strong deceleration, at once when reduced motion is
// asked for. A page-like content (one with a header, or without a height
// of its own) gets the full window height; other content keeps its height,
// at most the window's.
Popup {
    id: sheet

    property Component builder
    property real maxWidth: 360
    // The page behind the scrim is blurred while the sheet is open.
    property bool filter: false
    property Item behind: null
    readonly property Item content: holder.content
    // 0 closed, 1 open: the route's animation.
    property real progress: 0
    property var _result
    signal answered(var result)

    readonly property real _windowWidth: parent ? parent.width : 0
    readonly property real _windowHeight: parent ? parent.height : 0
    readonly property bool _fillsHeight: !content || content.implicitHeight <= 0 || content.header !== undefined

    modal: true

    // It takes the keyboard while open, so Escape closes it and reaches

    // nothing behind it.

    focus: true
    dim: true
    padding: 0
    clip: true
    width: Math.min(maxWidth, _windowWidth)
    height: _fillsHeight ? _windowHeight : Math.min(content.implicitHeight, _windowHeight)
    x: _windowWidth - width
    y: 0
    // Content with a CommonPopScope decides whether a tap on the scrim or
    // Escape lets it go.
    readonly property bool _guarded: holder.popScope !== null
    closePolicy: _guarded ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: answered(_result)

    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: sheet._guarded && sheet.visible
        onActivated: holder.maybePop()
    }

    enter: Transition {
        NumberAnimation {
            property: "progress"
            from: 0
            to: 1
            duration: Kit.motionDuration(300)
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "progress"
            to: 0
            duration: Kit.motionDuration(200)
        }
    }

    Overlay.modal: Item {
        BlurredBehind {
            objectName: "blurBehind"
            anchors.fill: parent
            source: sheet.behind
            active: sheet.filter && sheet.visible
        }
        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(0, 0, 0, 138 / 255 * Kit.bezier(0.25, 0.1, 0.25, 1, sheet.progress))
        }
    }

    background: null
    // Held outside the deferred contentItem so that the ids inside it bind at once.
    contentItem: _body
    property Item _body: SheetHolder {
        id: holder
        sheetType: "sideSheet"
        builder: sheet.builder
        onFinished: result => {
            sheet._result = result;
            sheet.close();
        }
        transform: Translate {
            x: (1 - Kit.bezier(0, 0, 0, 1, sheet.progress)) * holder.width
        }
        Rectangle {
            anchors.fill: parent
            z: -1
            color: Theme.colorScheme.surface
            border.width: 1
            border.color: Theme.withOpacity(Theme.colorScheme.outlineVariant, 0.32)
        }
    }
}
